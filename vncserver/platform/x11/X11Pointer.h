#pragma once
// Pointer injection through XTEST: absolute motion, buttons 1 to 3, wheel as buttons 4 and 5.
// No X header here: Xlib's macros (None, CursorShape, ...) would break headers included after it.
#include <memory>
#include <string>

#include "vncserver/platform/Keyboard.h"

namespace fernhold::platform {

// One per session. Not thread-safe: every method runs on that session's thread, over a Display
// connection of its own.
class X11Pointer final : public PointerDevice {
 public:
  // display: the X display name; $DISPLAY when empty. Check Valid() afterwards.
  explicit X11Pointer(const std::string& display);
  ~X11Pointer() override;
  X11Pointer(const X11Pointer&) = delete;
  X11Pointer& operator=(const X11Pointer&) = delete;

  // True when the display is open and has the XTEST extension.
  bool Valid() const;

  int ScreenWidth() override;
  int ScreenHeight() override;
  // The X pointer mapping swaps buttons 1 and 3 (a left-handed setup).
  bool ButtonsSwapped() override;
  // Buttons are physical: the server applies the pointer mapping to them.
  void MouseEvent(uint32_t flags, int dx, int dy, int wheelData) override;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// Back from mouse_event's 0..65535 to the pixel that NormalisedPosition came from, for any
// extent below 65535; clamped to the screen.
int DenormalisedPosition(int normalised, int extent);

// The session's pointer on `display`; nullptr when the display cannot be opened or lacks XTEST.
std::unique_ptr<PointerDevice> CreateX11Pointer(const std::string& display);

}  // namespace fernhold::platform
