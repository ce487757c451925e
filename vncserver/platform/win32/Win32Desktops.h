#pragma once
// The window-station's desktops: the input desktop (the one the user sees: Default, Winlogon, a
// screen saver's) and the calling thread's attachment, with the system's own handles.
#include <string>

#include "vncserver/platform/Desktop.h"

namespace fernhold::platform {

class Win32Desktops final : public Desktops {
 public:
  // Generic write plus read objects, create window, create menu, hook control, enumerate,
  // write objects and switch desktop: what a thread that injects input and captures needs.
  static constexpr unsigned long kAccess = 0x400001CF;

  // Thread-safe: each call acts on the calling thread alone. Handles are the system's (HDESK);
  // they fit a DesktopHandle because 64-bit Windows keeps handle values within 32 bits.
  DesktopHandle ThreadDesktop() override;
  DesktopHandle OpenInputDesktop() override;
  DesktopHandle OpenDesktop(const std::string& name) override;
  bool DesktopName(DesktopHandle desktop, std::string& name) override;
  bool SetThreadDesktop(DesktopHandle desktop) override;
  bool CloseDesktop(DesktopHandle desktop) override;
  // The WM_HOTKEY broadcast of Ctrl+Alt+Del on the calling thread's desktop.
  void PostSecureAttention() override;
};

}  // namespace fernhold::platform
