#include "vncserver/platform/win32/Win32Keyboard.h"

#include <windows.h>

#include "vncserver/base/TraceMessage.h"

namespace fernhold::platform {
namespace {

// Generic write plus read objects, create window and menu, hook control, enumerate, write
// objects and switch desktop.
constexpr ACCESS_MASK kDesktopAccess = 0x400001CF;

}  // namespace

CharacterKey Win32Keyboard::KeyForCharacter(uint32_t character) {
  CharacterKey answer;
  const auto scan = static_cast<uint16_t>(VkKeyScanA(static_cast<CHAR>(character & 0xFF)));
  if (scan == 0xFFFF) return answer;
  answer.found = true;
  answer.key = scan & 0xFF;
  answer.shift = (scan & 0x100) != 0;
  answer.control = (scan & 0x200) != 0;
  answer.alt = (scan & 0x400) != 0;
  return answer;
}

void Win32Keyboard::InjectKey(uint32_t key, bool down, bool extended, bool /*characterKey*/) {
  // Windows answers AltGr as Control + Alt, so the level-3 key is never asked for; nor is any
  // other code beyond the virtual-key range.
  if (key == 0 || key > 0xFF) return;
  DWORD flags = 0;
  if (extended) flags |= KEYEVENTF_EXTENDEDKEY;
  if (!down) flags |= KEYEVENTF_KEYUP;
  keybd_event(static_cast<BYTE>(key), static_cast<BYTE>(MapVirtualKeyA(key, MAPVK_VK_TO_VSC)),
              flags, 0);
}

bool Win32Keyboard::KeyDown(uint32_t virtualKey) {
  if (virtualKey > 0xFF) return false;
  return GetAsyncKeyState(static_cast<int>(virtualKey)) < 0;
}

bool SendSecureAttention(SendSasFunction sendSas, unsigned long sessionId) {
  if (sendSas == nullptr) return false;
  sendSas(sessionId != 0 ? TRUE : FALSE);
  return true;
}

void Win32Keyboard::SimulateCtrlAltDel() {
  // Since Windows Vista the hotkey broadcast below reaches nothing: the sequence is SendSAS's
  // (Windows 7 on, subject to the SoftwareSASGeneration policy). Only from the system's own
  // folder, so no file beside the program can stand in for it.
  // Wine's sas.dll exports SendSAS as an unimplemented stub that ends the process.
  const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  const bool wine = ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
  HMODULE sas = wine ? nullptr : LoadLibraryExA("sas.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (sas != nullptr) {
    const auto sendSas = reinterpret_cast<SendSasFunction>(
        reinterpret_cast<void*>(GetProcAddress(sas, "SendSAS")));
    DWORD session = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    const bool sent = SendSecureAttention(sendSas, session);
    FreeLibrary(sas);
    if (sent) return;
  }
  HDESK previous = GetThreadDesktop(GetCurrentThreadId());
  HDESK logon = OpenDesktopA("Winlogon", 0, FALSE, kDesktopAccess);
  if (logon == nullptr || !SetThreadDesktop(logon)) {
    if (logon != nullptr) CloseDesktop(logon);
    TraceMessage("Fail to Select Logon Desktop");
    return;
  }
  PostMessageA(HWND_BROADCAST, WM_HOTKEY, 0, MAKELPARAM(MOD_CONTROL | MOD_ALT, VK_DELETE));
  // Back to where the thread was; the handle of a thread's own desktop is not ours to close.
  if (previous != nullptr) SetThreadDesktop(previous);
  CloseDesktop(logon);
}

}  // namespace fernhold::platform
