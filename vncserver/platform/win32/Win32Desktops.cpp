#include "vncserver/platform/win32/Win32Desktops.h"

#include <windows.h>
// The interface's method, not the system's ANSI/wide macro of the same name.
#undef OpenDesktop

#include <cstdint>

namespace fernhold::platform {

namespace {

DesktopHandle FromHandle(HDESK desktop) {
  return static_cast<DesktopHandle>(reinterpret_cast<intptr_t>(desktop));
}

// Sign-extended back, as the system does with handle values that crossed 32 bits.
HDESK ToHandle(DesktopHandle desktop) {
  return reinterpret_cast<HDESK>(static_cast<intptr_t>(static_cast<int32_t>(desktop)));
}

}  // namespace

DesktopHandle Win32Desktops::ThreadDesktop() {
  return FromHandle(GetThreadDesktop(GetCurrentThreadId()));
}

DesktopHandle Win32Desktops::OpenInputDesktop() {
  return FromHandle(::OpenInputDesktop(0, FALSE, kAccess));
}

DesktopHandle Win32Desktops::OpenDesktop(const std::string& name) {
  return FromHandle(OpenDesktopA(name.c_str(), 0, FALSE, kAccess));
}

bool Win32Desktops::DesktopName(DesktopHandle desktop, std::string& name) {
  // Names of 256 bytes or more are not supported: the call fails for them.
  char buffer[256] = {};
  DWORD needed = 0;
  if (desktop == kNoDesktop ||
      !GetUserObjectInformationA(ToHandle(desktop), UOI_NAME, buffer, sizeof buffer, &needed)) {
    return false;
  }
  buffer[sizeof buffer - 1] = '\0';
  name = buffer;
  return true;
}

bool Win32Desktops::SetThreadDesktop(DesktopHandle desktop) {
  return desktop != kNoDesktop && ::SetThreadDesktop(ToHandle(desktop)) != FALSE;
}

bool Win32Desktops::CloseDesktop(DesktopHandle desktop) {
  return desktop != kNoDesktop && ::CloseDesktop(ToHandle(desktop)) != FALSE;
}

void Win32Desktops::PostSecureAttention() {
  PostMessageA(HWND_BROADCAST, WM_HOTKEY, 0, MAKELPARAM(MOD_CONTROL | MOD_ALT, VK_DELETE));
}

}  // namespace fernhold::platform
