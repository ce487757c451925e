#include "vncserver/platform/x11/X11Desktops.h"

namespace fernhold::platform {

DesktopHandle X11Desktops::OpenDesktop(const std::string& name) {
  // Names compare exactly, as desktop names do elsewhere; "Winlogon" and the like do not exist.
  return name == kDesktopName ? kDesktop : kNoDesktop;
}

bool X11Desktops::DesktopName(DesktopHandle desktop, std::string& name) {
  if (desktop != kDesktop) return false;
  name = kDesktopName;
  return true;
}

}  // namespace fernhold::platform
