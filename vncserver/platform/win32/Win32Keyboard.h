#pragma once
// Keyboard injection with keybd_event; characters through VkKeyScanA under the session
// thread's keyboard layout, scan codes from MapVirtualKeyA. The interface speaks in these
// calls' terms, so nothing here translates.
#include "vncserver/platform/Keyboard.h"

namespace fernhold::platform {

// One per session; every method runs on that session's thread (keyboard layouts and desktops
// are per thread).
class Win32Keyboard final : public KeyboardDevice {
 public:
  CharacterKey KeyForCharacter(uint32_t character) override;
  void InjectKey(uint32_t key, bool down, bool extended, bool characterKey) override;
  bool KeyDown(uint32_t virtualKey) override;
  // The secure attention sequence through the system's SendSAS where it has one (sas.dll);
  // else moves the calling thread to the "Winlogon" desktop, posts the Ctrl+Alt+Del hotkey
  // there and moves back, tracing "Fail to Select Logon Desktop" when that desktop cannot be
  // reached.
  void SimulateCtrlAltDel() override;
};

// SendSAS(AsUser), as sas.dll exports it.
using SendSasFunction = void(__stdcall*)(int asUser);
// Calls sendSas when there is one: as the user from a user's session, as a service from
// session 0. False when there is none, so the caller falls back.
bool SendSecureAttention(SendSasFunction sendSas, unsigned long sessionId);

}  // namespace fernhold::platform
