#pragma once
// Keyboard injection through XTEST, with characters looked up in the XKB keymap.
//
// Characters: the key and shift level that produce the character in the current group are
// found by translating every key under no modifiers, Shift, the level-3 key (AltGr) and both,
// with the locked modifiers (Caps Lock, Num Lock) as they are, exactly as a client will
// translate the event. A character the layout has no key for is bound to a spare keycode (one
// with no symbols) for as long as this device lives: the binding must outlast the press,
// because clients translate a key event with the keymap they fetch after the mapping change,
// which may be later than the release. At most kMaxSpareKeys are bound per device, reused
// oldest first; all are unbound when the device is destroyed.
//
// Table keys: the Windows virtual key maps to the key symbol of the key Windows would press
// (a non-extended Home is the keypad's Home) and then to the key that produces it without
// modifiers; symbols no key produces are bound to a spare keycode as well, except modifiers.
// No X header here: Xlib's macros (None, CursorShape, ...) would break headers included after it.
#include <memory>
#include <string>

#include "vncserver/platform/Keyboard.h"

namespace fernhold::platform {

// One per session. Not thread-safe: every method runs on that session's thread, over a Display
// connection of its own.
class X11Keyboard final : public KeyboardDevice {
 public:
  static constexpr size_t kMaxSpareKeys = 8;

  // display: the X display name; $DISPLAY when empty. Check Valid() afterwards.
  explicit X11Keyboard(const std::string& display);
  // Unbinds the spare keycodes this device bound.
  ~X11Keyboard() override;
  X11Keyboard(const X11Keyboard&) = delete;
  X11Keyboard& operator=(const X11Keyboard&) = delete;

  // True when the display is open and has the XTEST and XKB extensions.
  bool Valid() const;

  CharacterKey KeyForCharacter(uint32_t character) override;
  void InjectKey(uint32_t key, bool down, bool extended, bool characterKey) override;
  bool KeyDown(uint32_t virtualKey) override;
  // X has no secure-attention sequence to raise: only counted (the Delete press itself is
  // still injected by the caller).
  void SimulateCtrlAltDel() override;
  int CtrlAltDelRequests() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// The session's keyboard on `display`; nullptr when the display cannot be opened or lacks
// XTEST or XKB.
std::unique_ptr<KeyboardDevice> CreateX11Keyboard(const std::string& display);

}  // namespace fernhold::platform
