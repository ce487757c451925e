#include "vncserver/platform/x11/X11Keyboard.h"

#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "vncserver/platform/x11/X11Errors.h"
#include "vncserver/base/TraceMessage.h"

namespace fernhold::platform {
namespace {

// Spare keycodes claimed by any device of this process, so that two sessions never bind the
// same one. Keyed by display name.
std::mutex g_claimsMutex;
std::set<std::pair<std::string, KeyCode>> g_claims;

bool Claim(const std::string& display, KeyCode keycode) {
  std::lock_guard lock(g_claimsMutex);
  return g_claims.emplace(display, keycode).second;
}

void Unclaim(const std::string& display, KeyCode keycode) {
  std::lock_guard lock(g_claimsMutex);
  g_claims.erase({display, keycode});
}

// Virtual keys whose extended form is another key: the non-extended navigation keys are the
// keypad's, the extended Return is the keypad's Enter, extended Ctrl and Alt the right ones.
struct SidedKey {
  uint32_t virtualKey;
  KeySym plain;
  KeySym extended;
};
constexpr SidedKey kSidedKeys[] = {
    {0x0D, XK_Return, XK_KP_Enter},  {0x11, XK_Control_L, XK_Control_R},
    {0x12, XK_Alt_L, XK_Alt_R},      {0x21, XK_KP_Prior, XK_Prior},
    {0x22, XK_KP_Next, XK_Next},     {0x23, XK_KP_End, XK_End},
    {0x24, XK_KP_Home, XK_Home},     {0x25, XK_KP_Left, XK_Left},
    {0x26, XK_KP_Up, XK_Up},         {0x27, XK_KP_Right, XK_Right},
    {0x28, XK_KP_Down, XK_Down},     {0x2D, XK_KP_Insert, XK_Insert},
    {0x2E, XK_KP_Delete, XK_Delete},
};

struct PlainKey {
  uint32_t virtualKey;
  KeySym keysym;
};
constexpr PlainKey kPlainKeys[] = {
    {0x03, XK_Break},        {0x08, XK_BackSpace},   {0x09, XK_Tab},
    {0x0C, XK_KP_Begin},     {0x13, XK_Pause},       {0x15, XK_Kana_Shift},
    {0x19, XK_Kanji},        {0x1B, XK_Escape},      {0x20, XK_space},
    {0x29, XK_Select},       {0x2B, XK_Execute},     {0x2C, XK_Print},
    {0x2F, XK_Help},         {0x6A, XK_KP_Multiply}, {0x6B, XK_KP_Add},
    {0x6C, XK_KP_Separator}, {0x6D, XK_KP_Subtract}, {0x6E, XK_KP_Decimal},
    {0x6F, XK_KP_Divide},    {kVkShift, XK_Shift_L}, {kVkLShift, XK_Shift_L},
    {kVkRShift, XK_Shift_R}, {0xA2, XK_Control_L},   {0xA3, XK_Control_R},
    {0xA4, XK_Alt_L},        {kVkRMenu, XK_Alt_R},   {kVkLevel3Shift, XK_ISO_Level3_Shift},
};

// The key symbols a virtual key stands for, preferred first.
std::vector<KeySym> KeysymsForVirtualKey(uint32_t virtualKey, bool extended) {
  std::vector<KeySym> keysyms;
  if (virtualKey >= 0x60 && virtualKey <= 0x69) keysyms.push_back(XK_KP_0 + (virtualKey - 0x60));
  if (virtualKey >= 0x70 && virtualKey <= 0x87) keysyms.push_back(XK_F1 + (virtualKey - 0x70));
  for (const SidedKey& key : kSidedKeys) {
    if (key.virtualKey == virtualKey) keysyms.push_back(extended ? key.extended : key.plain);
  }
  for (const PlainKey& key : kPlainKeys) {
    if (key.virtualKey == virtualKey) keysyms.push_back(key.keysym);
  }
  // Layouts with AltGr put it where the right Alt was, as Windows does with VK_RMENU.
  if (!keysyms.empty() && keysyms.front() == XK_Alt_R) keysyms.push_back(XK_ISO_Level3_Shift);
  return keysyms;
}

// The keys GetAsyncKeyState would count as this virtual key.
std::vector<KeySym> KeysymsDownFor(uint32_t virtualKey) {
  switch (virtualKey) {
    case kVkShift:
      return {XK_Shift_L, XK_Shift_R};
    case kVkControl:
      return {XK_Control_L, XK_Control_R};
    case kVkMenu:
      return {XK_Alt_L, XK_Alt_R};
    default: {
      std::vector<KeySym> keysyms = KeysymsForVirtualKey(virtualKey, false);
      std::vector<KeySym> extended = KeysymsForVirtualKey(virtualKey, true);
      keysyms.insert(keysyms.end(), extended.begin(), extended.end());
      return keysyms;
    }
  }
}

bool IsModifier(KeySym keysym) { return IsModifierKey(keysym) || keysym == XK_ISO_Level3_Shift; }

}  // namespace

class X11Keyboard::Impl {
 public:
  explicit Impl(const std::string& display);
  ~Impl();

  CharacterKey KeyForCharacter(uint32_t character);
  void InjectKey(uint32_t key, bool down, bool extended, bool characterKey);
  bool KeyDown(uint32_t virtualKey);

  struct KeyLevel {
    KeyCode keycode = 0;
    unsigned heldMods = 0;  // ShiftMask and/or level3Mask_
  };

  // Re-reads the keymap when the server announced a change since the last read.
  bool Refresh();
  // The key and held modifiers that produce keysym, trying the modifier sets in order.
  KeyLevel FindKey(KeySym keysym, const std::vector<unsigned>& heldModSets);
  KeyCode KeycodeForVirtualKey(uint32_t virtualKey, bool extended);
  KeyCode BindSpareKeycode(KeySym keysym);
  void UnbindSpareKeycodes();
  bool AnyDown(const std::vector<KeySym>& keysyms);
  KeySym LevelOneKeysym(KeyCode keycode) const;

  X11Connection connection_;
  bool valid_ = false;
  int xkbEventType_ = -1;
  XkbDescPtr xkb_ = nullptr;
  bool stale_ = true;
  unsigned level3Mask_ = 0;
  // Spare keycodes bound by this device, oldest binding first.
  std::vector<std::pair<KeyCode, KeySym>> spares_;
  // Table keys down: (virtual key, extended) -> the keycode pressed, so the release matches.
  std::map<std::pair<uint32_t, bool>, KeyCode> pressedTableKeys_;
  int ctrlAltDelRequests_ = 0;
};

X11Keyboard::Impl::Impl(const std::string& display) : connection_(display) {
  if (!connection_.Valid()) return;
  ::Display* d = connection_.Get();
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(d, &event, &error, &major, &minor)) return;
  int opcode = 0;
  major = XkbMajorVersion;
  minor = XkbMinorVersion;
  if (!XkbQueryExtension(d, &opcode, &event, &error, &major, &minor)) return;
  xkbEventType_ = event;
  constexpr unsigned kKeymapChanges = XkbMapNotifyMask | XkbNewKeyboardNotifyMask;
  XkbSelectEvents(d, XkbUseCoreKbd, kKeymapChanges, kKeymapChanges);
  // Injected input must arrive even while another client grabs the server.
  XTestGrabControl(d, True);
  valid_ = true;
  valid_ = Refresh();
}

X11Keyboard::Impl::~Impl() {
  if (valid_ && !connection_.Lost()) UnbindSpareKeycodes();
  if (xkb_ != nullptr) XkbFreeKeyboard(xkb_, XkbAllComponentsMask, True);
}

bool X11Keyboard::Impl::Refresh() {
  if (!valid_ || connection_.Lost()) return false;
  ::Display* d = connection_.Get();
  while (XPending(d) > 0) {
    XEvent event;
    XNextEvent(d, &event);
    if (event.type == xkbEventType_ || event.type == MappingNotify) stale_ = true;
  }
  if (!stale_ && xkb_ != nullptr) return true;

  if (xkb_ != nullptr) XkbFreeKeyboard(xkb_, XkbAllComponentsMask, True);
  xkb_ = XkbGetMap(d, XkbKeyTypesMask | XkbKeySymsMask | XkbModifierMapMask, XkbUseCoreKbd);
  stale_ = false;
  if (xkb_ == nullptr) return false;
  level3Mask_ = 0;
  bool hasLevel3Key = false;
  for (int keycode = xkb_->min_key_code; keycode <= xkb_->max_key_code; ++keycode) {
    if (LevelOneKeysym(static_cast<KeyCode>(keycode)) == XK_ISO_Level3_Shift) {
      hasLevel3Key = true;
      level3Mask_ |= xkb_->map->modmap[keycode];
    }
  }
  // Keymaps map the level-3 modifier to Mod5 by convention.
  if (hasLevel3Key && level3Mask_ == 0) level3Mask_ = Mod5Mask;
  return true;
}

KeySym X11Keyboard::Impl::LevelOneKeysym(KeyCode keycode) const {
  if (XkbKeyNumGroups(xkb_, keycode) == 0) return NoSymbol;
  return XkbKeySymEntry(xkb_, keycode, 0, 0);
}

X11Keyboard::Impl::KeyLevel X11Keyboard::Impl::FindKey(KeySym keysym,
                                                       const std::vector<unsigned>& heldModSets) {
  XkbStateRec state{};
  if (XkbGetState(connection_.Get(), XkbUseCoreKbd, &state) != Success) return {};
  // That round trip brought in the notice of any keymap change made before it.
  if (!Refresh()) return {};
  for (unsigned held : heldModSets) {
    unsigned mods = held | state.locked_mods;
    unsigned coreState = XkbBuildCoreState(mods, state.group);
    for (int keycode = xkb_->min_key_code; keycode <= xkb_->max_key_code; ++keycode) {
      unsigned consumed = 0;
      KeySym produced = NoSymbol;
      if (!XkbTranslateKeyCode(xkb_, static_cast<KeyCode>(keycode), coreState, &consumed,
                               &produced)) {
        continue;
      }
      // What the client's lookup makes of it with the modifiers the key left unused: Caps
      // Lock capitalises some keys' symbols.
      char text[8];
      XkbTranslateKeySym(connection_.Get(), &produced, mods & ~consumed, text, sizeof text,
                         nullptr);
      if (produced == keysym) return {static_cast<KeyCode>(keycode), held};
    }
  }
  return {};
}

CharacterKey X11Keyboard::Impl::KeyForCharacter(uint32_t character) {
  CharacterKey answer;
  if (!Refresh() || character > 0xFF) return answer;
  // Latin-1 key symbols are the characters' own codes.
  auto keysym = static_cast<KeySym>(character);
  std::vector<unsigned> heldModSets = {0, ShiftMask};
  if (level3Mask_ != 0) {
    heldModSets.push_back(level3Mask_);
    heldModSets.push_back(ShiftMask | level3Mask_);
  }
  KeyLevel found = FindKey(keysym, heldModSets);
  if (found.keycode == 0 && BindSpareKeycode(keysym) != 0) found = FindKey(keysym, heldModSets);
  if (found.keycode == 0) return answer;
  answer.found = true;
  answer.key = found.keycode;
  answer.shift = (found.heldMods & ShiftMask) != 0;
  answer.altGr = (found.heldMods & level3Mask_) != 0;
  return answer;
}

KeyCode X11Keyboard::Impl::KeycodeForVirtualKey(uint32_t virtualKey, bool extended) {
  std::vector<KeySym> keysyms = KeysymsForVirtualKey(virtualKey, extended);
  for (KeySym keysym : keysyms) {
    if (KeyLevel found = FindKey(keysym, {0}); found.keycode != 0) return found.keycode;
  }
  // A spare key bound to a modifier symbol would not act as one.
  if (keysyms.empty() || IsModifier(keysyms.front())) return 0;
  return BindSpareKeycode(keysyms.front());
}

KeyCode X11Keyboard::Impl::BindSpareKeycode(KeySym keysym) {
  ::Display* d = connection_.Get();
  KeyCode keycode = 0;
  if (spares_.size() < kMaxSpareKeys) {
    for (int candidate = xkb_->min_key_code; candidate <= xkb_->max_key_code; ++candidate) {
      auto code = static_cast<KeyCode>(candidate);
      if (XkbKeyNumGroups(xkb_, code) == 0 && Claim(connection_.Name(), code)) {
        keycode = code;
        break;
      }
    }
  }
  if (keycode == 0) {
    // Rebind the oldest binding whose key is up.
    char keys[32] = {};
    XQueryKeymap(d, keys);
    auto up = std::ranges::find_if(spares_, [&keys](const auto& spare) {
      return (keys[spare.first / 8] & (1 << (spare.first % 8))) == 0;
    });
    if (up == spares_.end()) return 0;
    keycode = up->first;
    spares_.erase(up);
  }

  X11ErrorTrap trap(connection_);
  // A letter goes in with its other case, so that the key type follows Caps Lock as the
  // layout's own letters do; anything else fills both levels, so Shift cannot change it.
  KeySym keysyms[2] = {keysym, keysym};
  KeySym lower = NoSymbol, upper = NoSymbol;
  XConvertCase(keysym, &lower, &upper);
  if (lower != upper && lower <= 0xFF && upper <= 0xFF) {
    keysyms[0] = lower;
    keysyms[1] = upper;
  }
  XChangeKeyboardMapping(d, keycode, 2, keysyms, 1);
  if (!trap.Sync()) {
    Unclaim(connection_.Name(), keycode);
    return 0;
  }
  spares_.emplace_back(keycode, keysym);
  stale_ = true;
  Refresh();
  return keycode;
}

void X11Keyboard::Impl::UnbindSpareKeycodes() {
  ::Display* d = connection_.Get();
  X11ErrorTrap trap(connection_);
  for (const auto& [keycode, keysym] : spares_) {
    KeySym none = NoSymbol;
    XChangeKeyboardMapping(d, keycode, 1, &none, 1);
  }
  trap.Sync();
  for (const auto& spare : spares_) Unclaim(connection_.Name(), spare.first);
  spares_.clear();
}

void X11Keyboard::Impl::InjectKey(uint32_t key, bool down, bool extended, bool characterKey) {
  if (!Refresh()) return;
  KeyCode keycode = 0;
  if (characterKey) {
    if (key < 8 || key > 255) return;
    keycode = static_cast<KeyCode>(key);
  } else {
    auto id = std::make_pair(key, extended);
    auto pressed = pressedTableKeys_.find(id);
    if (!down && pressed != pressedTableKeys_.end()) {
      keycode = pressed->second;
      pressedTableKeys_.erase(pressed);
    } else {
      keycode = KeycodeForVirtualKey(key, extended);
      if (down && keycode != 0) pressedTableKeys_[id] = keycode;
    }
  }
  if (keycode == 0) return;
  XTestFakeKeyEvent(connection_.Get(), keycode, down ? True : False, CurrentTime);
  XFlush(connection_.Get());
}

bool X11Keyboard::Impl::AnyDown(const std::vector<KeySym>& keysyms) {
  char keys[32] = {};
  XQueryKeymap(connection_.Get(), keys);
  if (!Refresh()) return false;
  for (int keycode = xkb_->min_key_code; keycode <= xkb_->max_key_code; ++keycode) {
    if ((keys[keycode / 8] & (1 << (keycode % 8))) == 0) continue;
    KeySym keysym = LevelOneKeysym(static_cast<KeyCode>(keycode));
    if (std::ranges::find(keysyms, keysym) != keysyms.end()) return true;
  }
  return false;
}

bool X11Keyboard::Impl::KeyDown(uint32_t virtualKey) {
  if (!Refresh()) return false;
  return AnyDown(KeysymsDownFor(virtualKey));
}

X11Keyboard::X11Keyboard(const std::string& display) : impl_(std::make_unique<Impl>(display)) {}
X11Keyboard::~X11Keyboard() = default;
bool X11Keyboard::Valid() const { return impl_->valid_; }
int X11Keyboard::CtrlAltDelRequests() const { return impl_->ctrlAltDelRequests_; }

CharacterKey X11Keyboard::KeyForCharacter(uint32_t character) {
  return impl_->KeyForCharacter(character);
}

void X11Keyboard::InjectKey(uint32_t key, bool down, bool extended, bool characterKey) {
  impl_->InjectKey(key, down, extended, characterKey);
}

bool X11Keyboard::KeyDown(uint32_t virtualKey) { return impl_->KeyDown(virtualKey); }

void X11Keyboard::SimulateCtrlAltDel() {
  ++impl_->ctrlAltDelRequests_;
  TraceMessage("Ctrl+Alt+Del: X11 has no secure-attention sequence");
}

std::unique_ptr<KeyboardDevice> CreateX11Keyboard(const std::string& display) {
  auto keyboard = std::make_unique<X11Keyboard>(display);
  if (!keyboard->Valid()) return nullptr;
  return keyboard;
}

}  // namespace fernhold::platform
