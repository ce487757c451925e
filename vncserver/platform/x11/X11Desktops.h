#pragma once
// X11 has one desktop per display, and it is always the input desktop: every thread is on it,
// and switching is a formality that succeeds for that one desktop.
#include <string>

#include "vncserver/platform/Desktop.h"

namespace fernhold::platform {

class X11Desktops final : public Desktops {
 public:
  static constexpr DesktopHandle kDesktop = 1;
  static constexpr const char* kDesktopName = "Default";

  // Every method is thread-safe (there is no state) and may run on any thread.
  DesktopHandle ThreadDesktop() override { return kDesktop; }
  DesktopHandle OpenInputDesktop() override { return kDesktop; }
  DesktopHandle OpenDesktop(const std::string& name) override;
  bool DesktopName(DesktopHandle desktop, std::string& name) override;
  bool SetThreadDesktop(DesktopHandle desktop) override { return desktop == kDesktop; }
  bool CloseDesktop(DesktopHandle desktop) override { return desktop == kDesktop; }
  // No secure-attention sequence exists to post to.
  void PostSecureAttention() override {}
};

}  // namespace fernhold::platform
