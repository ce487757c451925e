#include "vncserver/input/Keymapper.h"

#include <algorithm>

namespace fernhold {
namespace {

using namespace platform;

// Key symbols (X Window System) to Windows virtual keys. A row covers a run of key symbols
// that map element by element onto a run of virtual keys.
struct KeysymRange {
  uint32_t first;
  uint32_t last;
  uint8_t virtualKey;  // of `first`
  bool extended;
};

constexpr KeysymRange kKeysymRanges[] = {
    {0xFF08, 0xFF08, 0x08, false},  // BackSpace
    {0xFF09, 0xFF09, 0x09, false},  // Tab
    {0xFF0B, 0xFF0B, 0x0C, false},  // Clear
    {0xFF0D, 0xFF0D, 0x0D, false},  // Return
    {0xFF13, 0xFF13, 0x13, false},  // Pause
    {0xFF1B, 0xFF1B, 0x1B, false},  // Escape
    {0xFFFF, 0xFFFF, 0x2E, true},   // Delete
    {0xFF21, 0xFF21, 0x19, false},  // Kanji
    {0xFF2E, 0xFF2E, 0x15, false},  // Kana_Shift
    {0xFF50, 0xFF50, 0x24, true},   // Home
    {0xFF51, 0xFF51, 0x25, true},   // Left
    {0xFF52, 0xFF52, 0x26, true},   // Up
    {0xFF53, 0xFF53, 0x27, true},   // Right
    {0xFF54, 0xFF54, 0x28, true},   // Down
    {0xFF55, 0xFF55, 0x21, true},   // Prior
    {0xFF56, 0xFF56, 0x22, true},   // Next
    {0xFF57, 0xFF57, 0x23, true},   // End
    {0xFF60, 0xFF60, 0x29, false},  // Select
    {0xFF61, 0xFF61, 0x2C, false},  // Print
    {0xFF62, 0xFF62, 0x2B, false},  // Execute
    {0xFF63, 0xFF63, 0x2D, true},   // Insert
    {0xFF6A, 0xFF6A, 0x2F, false},  // Help
    {0xFF6B, 0xFF6B, 0x03, true},   // Break
    {0xFF80, 0xFF80, 0x20, false},  // KP_Space
    {0xFF89, 0xFF89, 0x09, false},  // KP_Tab
    {0xFF8D, 0xFF8D, 0x0D, true},   // KP_Enter
    {0xFF91, 0xFF94, 0x70, false},  // KP_F1..KP_F4
    {0xFF95, 0xFF95, 0x24, false},  // KP_Home
    {0xFF96, 0xFF96, 0x25, false},  // KP_Left
    {0xFF97, 0xFF97, 0x26, false},  // KP_Up
    {0xFF98, 0xFF98, 0x27, false},  // KP_Right
    {0xFF99, 0xFF99, 0x28, false},  // KP_Down
    {0xFF9C, 0xFF9C, 0x23, false},  // KP_End
    {0xFF9A, 0xFF9A, 0x21, false},  // KP_Prior
    {0xFF9B, 0xFF9B, 0x22, false},  // KP_Next
    {0xFF9D, 0xFF9D, 0x0C, false},  // KP_Begin
    {0xFF9E, 0xFF9E, 0x2D, false},  // KP_Insert
    {0xFF9F, 0xFF9F, 0x2E, false},  // KP_Delete
    {0xFFAA, 0xFFAA, 0x6A, false},  // KP_Multiply
    {0xFFAB, 0xFFAB, 0x6B, false},  // KP_Add
    {0xFFAC, 0xFFAC, 0x6C, false},  // KP_Separator
    {0xFFAD, 0xFFAD, 0x6D, false},  // KP_Subtract
    {0xFFAE, 0xFFAE, 0x6E, false},  // KP_Decimal
    {0xFFAF, 0xFFAF, 0x6F, true},   // KP_Divide
    {0xFFB0, 0xFFB9, 0x60, false},  // KP_0..KP_9
    {0xFFBE, 0xFFD5, 0x70, false},  // F1..F24
    {0xFFE1, 0xFFE1, 0x10, false},  // Shift_L
    {0xFFE2, 0xFFE2, 0xA1, false},  // Shift_R
    {0xFFE3, 0xFFE3, 0x11, false},  // Control_L
    {0xFFE4, 0xFFE4, 0x11, true},   // Control_R
    {0xFFE9, 0xFFE9, 0x12, false},  // Alt_L
    {0xFFEA, 0xFFEA, 0xA5, true},   // Alt_R
};

bool IsCharacter(uint32_t key) {
  return (key >= 0x20 && key <= 0x7E) || (key >= 0xA0 && key <= 0xFF);
}

}  // namespace

TKeyStateModifier::TKeyStateModifier(TKeymapper& owner, uint32_t VirtualKey, uint32_t BaseFlags)
    : owner_(owner), VirtualKey(VirtualKey), BaseFlags(BaseFlags) {}

void TKeyStateModifier::Press() {
  if (!owner_.device_.KeyDown(VirtualKey)) {
    owner_.InjectKey(VirtualKey, BaseFlags, false, false);
    PressedByUs = true;
  }
}

void TKeyStateModifier::Release() {
  if (owner_.device_.KeyDown(VirtualKey)) {
    owner_.InjectKey(VirtualKey, BaseFlags | TKeymapper::kKeyUp, false, false);
    ReleasedByUs = true;
  }
}

TKeyStateModifier::~TKeyStateModifier() {
  if (PressedByUs) {
    owner_.InjectKey(VirtualKey, BaseFlags | TKeymapper::kKeyUp, false, false);
  } else if (ReleasedByUs) {
    owner_.InjectKey(VirtualKey, BaseFlags, false, false);
  }
}

TKeymapper::TKeymapper(platform::KeyboardDevice& device, std::function<void()> simulateCtrlAltDel)
    : device_(device), simulateCtrlAltDel_(std::move(simulateCtrlAltDel)) {
  for (const KeysymRange& range : kKeysymRanges) {
    for (uint32_t keysym = range.first; keysym <= range.last; ++keysym) {
      auto virtualKey = static_cast<uint8_t>(range.virtualKey + (keysym - range.first));
      KeysymTable[keysym] = {virtualKey, range.extended};
    }
  }
}

TKeymapper::~TKeymapper() { ReleaseAll(); }

void TKeymapper::KeyEvent(uint32_t Key, int32_t Down) {
  bool down = Down != 0;
  Modifiers modifiers;
  modifiers[kCtrl].emplace(*this, kVkControl, 0);
  modifiers[kAlt].emplace(*this, kVkMenu, 0);
  modifiers[kShift].emplace(*this, kVkShift, 0);
  modifiers[kLeftShift].emplace(*this, kVkLShift, 0);
  modifiers[kRightShift].emplace(*this, kVkRShift, 0);
  modifiers[kLevel3].emplace(*this, kVkLevel3Shift, 0);

  if (IsCharacter(Key)) {
    CharacterPath(Key, down, modifiers);
  } else {
    TablePath(Key, down);
  }
  // Restore in creation order, right after the press and before the next message.
  for (auto& modifier : modifiers) modifier.reset();
}

void TKeymapper::CharacterPath(uint32_t Key, bool Down, Modifiers& modifiers) {
  if (!Down) {
    // Lift the key the press went down on, even if the layout has changed since.
    uint32_t key;
    if (auto pressed = characterPresses_.find(Key); pressed != characterPresses_.end()) {
      key = pressed->second;
    } else {
      platform::CharacterKey scan = device_.KeyForCharacter(Key);
      if (!scan.found) return;
      key = scan.key;
    }
    InjectKey(key, kKeyUp, true);
    return;
  }

  platform::CharacterKey scan = device_.KeyForCharacter(Key);
  if (!scan.found) return;
  if (scan.control) modifiers[kCtrl]->Press();
  if (scan.alt) modifiers[kAlt]->Press();
  if (scan.altGr) modifiers[kLevel3]->Press();
  if (scan.shift) {
    modifiers[kShift]->Press();
  } else {
    modifiers[kLeftShift]->Release();
    modifiers[kRightShift]->Release();
  }
  InjectKey(scan.key, 0, true);
  characterPresses_[Key] = scan.key;
}

void TKeymapper::TablePath(uint32_t Key, bool Down) {
  auto entry = KeysymTable.find(Key);
  if (entry == KeysymTable.end() || entry->second.virtualKey == 0) return;
  uint32_t virtualKey = entry->second.virtualKey;
  uint32_t flags = entry->second.extended ? kExtended : 0;
  if (!Down) flags |= kKeyUp;

  if (Down && virtualKey == kVkDelete && device_.KeyDown(kVkControl) && device_.KeyDown(kVkMenu)) {
    if (simulateCtrlAltDel_) {
      simulateCtrlAltDel_();
    } else {
      device_.SimulateCtrlAltDel();
    }
  }
  InjectKey(virtualKey, flags, false);
}

void TKeymapper::InjectKey(uint32_t key, uint32_t flags, bool characterKey, bool track) {
  bool down = (flags & kKeyUp) == 0;
  bool extended = (flags & kExtended) != 0;
  device_.InjectKey(key, down, extended, characterKey);
  if (!track) return;

  HeldKey held{key, extended, characterKey};
  auto found = std::ranges::find(held_, held);
  if (down) {
    if (found == held_.end()) held_.push_back(held);
    return;
  }
  if (found != held_.end()) held_.erase(found);
  if (characterKey) {
    std::erase_if(characterPresses_, [key](const auto& press) { return press.second == key; });
  }
}

void TKeymapper::ReleaseAll() {
  for (auto held = held_.rbegin(); held != held_.rend(); ++held) {
    device_.InjectKey(held->key, false, held->extended, held->characterKey);
  }
  held_.clear();
  characterPresses_.clear();
}

}  // namespace fernhold
