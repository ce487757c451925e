#pragma once
// Keyboard and pointer devices a session injects into. One of each per session; used only on
// that session's thread.
//
// Both speak in the terms of the Windows calls they stand for (keybd_event, VkKeyScanA,
// GetAsyncKeyState, mouse_event), so a Windows backend passes them straight through and every
// other backend translates.
#include <cstdint>

namespace fernhold::platform {

// Windows virtual-key codes the core names itself. (Not VK_*: those are macros on Windows.)
constexpr uint32_t kVkShift = 0x10;
constexpr uint32_t kVkControl = 0x11;
constexpr uint32_t kVkMenu = 0x12;  // Alt
constexpr uint32_t kVkDelete = 0x2E;
constexpr uint32_t kVkLShift = 0xA0;
constexpr uint32_t kVkRShift = 0xA1;
constexpr uint32_t kVkRMenu = 0xA5;
// The layout's level-3 key (AltGr) on devices that have one of its own; no Windows code, since
// Windows answers AltGr as Control + Alt.
constexpr uint32_t kVkLevel3Shift = 0x100;

// Which key, and which modifier keys must be held, to type one character (VkKeyScanA).
struct CharacterKey {
  bool found = false;
  uint32_t key = 0;  // the device's key id (a virtual key on Windows, a keycode on X11)
  bool shift = false;
  bool control = false;
  bool alt = false;
  bool altGr = false;  // hold kVkLevel3Shift
};

class KeyboardDevice {
 public:
  virtual ~KeyboardDevice() = default;
  // character: a Latin-1 code (0x20..0x7E, 0xA0..0xFF), which is also its X key symbol.
  virtual CharacterKey KeyForCharacter(uint32_t character) = 0;
  // keybd_event: a key press or release. `key` is a virtual-key code from the key table (or one
  // of the constants above), or a key id from KeyForCharacter when characterKey is true.
  virtual void InjectKey(uint32_t key, bool down, bool extended, bool characterKey) = 0;
  // GetAsyncKeyState: is the key down? kVkShift, kVkControl and kVkMenu mean either side.
  virtual bool KeyDown(uint32_t virtualKey) = 0;
  // The secure-attention sequence, where the platform has one.
  virtual void SimulateCtrlAltDel() = 0;
};

// mouse_event flags.
constexpr uint32_t kMouseMove = 0x0001;
constexpr uint32_t kMouseLeftDown = 0x0002;
constexpr uint32_t kMouseLeftUp = 0x0004;
constexpr uint32_t kMouseRightDown = 0x0008;
constexpr uint32_t kMouseRightUp = 0x0010;
constexpr uint32_t kMouseMiddleDown = 0x0020;
constexpr uint32_t kMouseMiddleUp = 0x0040;
constexpr uint32_t kMouseWheel = 0x0800;
constexpr uint32_t kMouseAbsolute = 0x8000;
// One wheel step in mouse_event's wheel data.
constexpr int kWheelDelta = 120;

class PointerDevice {
 public:
  virtual ~PointerDevice() = default;
  // Screen size in pixels, read at the moment of the call.
  virtual int ScreenWidth() = 0;
  virtual int ScreenHeight() = 0;
  // True when the user swapped the left and right buttons.
  virtual bool ButtonsSwapped() = 0;
  // mouse_event with kMouseAbsolute: dx, dy are 0..65535 across the screen and only count
  // with kMouseMove; the button flags name physical buttons; wheelData counts with kMouseWheel
  // in multiples of kWheelDelta, positive away from the user.
  virtual void MouseEvent(uint32_t flags, int dx, int dy, int wheelData) = 0;
};

}  // namespace fernhold::platform
