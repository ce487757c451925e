#pragma once
// Pointer injection with mouse_event; the screen size and the button swap from
// GetSystemMetrics, read at every call.
#include "vncserver/platform/Keyboard.h"

namespace fernhold::platform {

// One per session; every method runs on that session's thread.
class Win32Pointer final : public PointerDevice {
 public:
  int ScreenWidth() override;
  int ScreenHeight() override;
  bool ButtonsSwapped() override;
  void MouseEvent(uint32_t flags, int dx, int dy, int wheelData) override;
};

}  // namespace fernhold::platform
