#pragma once
// Keyboard and pointer devices a session injects into. One of each per session; used only on
// that session's thread.
#include <cstdint>

namespace fernhold::platform {

// Which key, and which modifier keys must be held, to type one character.
struct CharacterKey {
  bool found = false;
  uint32_t key = 0;  // the device's key id (a virtual key on Windows, a keycode on X11)
  bool shift = false;
  bool control = false;
  bool alt = false;
  bool altGr = false;  // the layout's level-3 key; Windows answers it as control + alt
};

class KeyboardDevice {
 public:
  virtual ~KeyboardDevice() = default;
  virtual CharacterKey KeyForCharacter(uint32_t character) = 0;
  // Injects a key press or release; virtualKey is a Windows virtual-key code from the key
  // table, or a device key id from KeyForCharacter when fromCharacter is true.
  virtual void InjectKey(uint32_t virtualKey, bool down, bool extended, bool fromCharacter) = 0;
  // Is the key (a Windows virtual-key code, generic Shift/Ctrl/Alt meaning either side) down?
  virtual bool KeyDown(uint32_t virtualKey) = 0;
  virtual void SimulateCtrlAltDel() = 0;
};

class PointerDevice {
 public:
  virtual ~PointerDevice() = default;
  virtual int ScreenWidth() = 0;
  virtual int ScreenHeight() = 0;
  virtual bool ButtonsSwapped() = 0;
  // Absolute move to the normalised position 0..65535 on each axis.
  virtual void MoveTo(int normalisedX, int normalisedY) = 0;
  // button 1 left, 2 middle, 3 right.
  virtual void Button(int button, bool down) = 0;
  // One wheel step; positive is away from the user.
  virtual void Wheel(int steps) = 0;
};

}  // namespace fernhold::platform
