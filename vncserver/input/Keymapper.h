#pragma once
// Viewer key events to local key presses: characters through the keyboard layout with the
// modifiers they need forced for the press, everything else through a fixed key table.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include "vncserver/platform/Keyboard.h"

namespace fernhold {

class TKeymapper;

// Forces one modifier for the length of one key press and puts it back when destroyed.
// Receives at most one of Press and Release. Lives on the session thread.
class TKeyStateModifier {
 public:
  TKeyStateModifier(TKeymapper& owner, uint32_t VirtualKey, uint32_t BaseFlags);
  ~TKeyStateModifier();
  TKeyStateModifier(const TKeyStateModifier&) = delete;
  TKeyStateModifier& operator=(const TKeyStateModifier&) = delete;

  // Presses the modifier when it is up.
  void Press();
  // Releases the modifier when it is down.
  void Release();

 private:
  TKeymapper& owner_;
  uint32_t VirtualKey;
  uint32_t BaseFlags;
  bool PressedByUs = false;
  bool ReleasedByUs = false;
};

// One per session, used only on the session thread; the device must outlive it.
class TKeymapper {
 public:
  // simulateCtrlAltDel: the session's secure-attention handling; the device's when empty.
  explicit TKeymapper(platform::KeyboardDevice& device,
                      std::function<void()> simulateCtrlAltDel = {});
  // Releases what the session still holds.
  ~TKeymapper();
  TKeymapper(const TKeymapper&) = delete;
  TKeymapper& operator=(const TKeymapper&) = delete;

  // Session thread. One viewer KeyEvent: Key is the key symbol in host order, Down a BOOL
  // (non-zero: pressed).
  void KeyEvent(uint32_t Key, int32_t Down);
  // Session thread. Releases every key this session pressed and has not released, latest
  // first. Called when the session ends, so a viewer that vanishes mid-press leaves no key
  // stuck down.
  void ReleaseAll();

 private:
  friend class TKeyStateModifier;

  // keybd_event flags.
  static constexpr uint32_t kExtended = 1;
  static constexpr uint32_t kKeyUp = 2;

  struct KeysymEntry {
    uint8_t virtualKey = 0;
    bool extended = false;
  };
  struct HeldKey {
    uint32_t key;
    bool extended;
    bool characterKey;
    bool operator==(const HeldKey&) const = default;
  };
  // The helpers of one key event, in the order they are created and destroyed.
  enum Modifier { kCtrl, kAlt, kShift, kLeftShift, kRightShift, kLevel3, kModifierCount };
  using Modifiers = std::array<std::optional<TKeyStateModifier>, kModifierCount>;

  void CharacterPath(uint32_t Key, bool Down, Modifiers& modifiers);
  void TablePath(uint32_t Key, bool Down);
  // Injects and, when `track`, keeps the record of held keys. The modifier helpers do not
  // track: each change they make is undone within the same key event.
  void InjectKey(uint32_t key, uint32_t flags, bool characterKey, bool track = true);

  platform::KeyboardDevice& device_;
  std::function<void()> simulateCtrlAltDel_;
  std::unordered_map<uint32_t, KeysymEntry> KeysymTable;
  // Keys pressed by this session and not yet released, in press order.
  std::vector<HeldKey> held_;
  // Character key symbol -> the key its press used, so the release lifts the same key.
  std::unordered_map<uint32_t, uint32_t> characterPresses_;
};

}  // namespace fernhold
