#include "vncserver/platform/recording/RecordingInput.h"

namespace fernhold::platform {
namespace {

constexpr uint32_t kKeyExtended = 1;
constexpr uint32_t kKeyUp = 2;

// VkKeyScanA under the US layout: every printable ASCII character, nothing else.
std::map<uint8_t, uint16_t> UsLayout() {
  std::map<uint8_t, uint16_t> layout;
  constexpr uint16_t kShift = 0x100;
  for (char c = 'a'; c <= 'z'; ++c) {
    auto virtualKey = static_cast<uint16_t>(c - 'a' + 'A');
    layout[static_cast<uint8_t>(c)] = virtualKey;
    layout[static_cast<uint8_t>(virtualKey)] = kShift | virtualKey;
  }
  const char* shiftedDigits = ")!@#$%^&*(";
  for (int digit = 0; digit < 10; ++digit) {
    auto virtualKey = static_cast<uint16_t>('0' + digit);
    layout[static_cast<uint8_t>(virtualKey)] = virtualKey;
    layout[static_cast<uint8_t>(shiftedDigits[digit])] = kShift | virtualKey;
  }
  layout[' '] = 0x20;
  struct OemKey {
    char plain;
    char shifted;
    uint16_t virtualKey;
  };
  constexpr OemKey kOemKeys[] = {{';', ':', 0xBA}, {'=', '+', 0xBB}, {',', '<', 0xBC},
                                 {'-', '_', 0xBD}, {'.', '>', 0xBE}, {'/', '?', 0xBF},
                                 {'`', '~', 0xC0}, {'[', '{', 0xDB}, {'\\', '|', 0xDC},
                                 {']', '}', 0xDD}, {'\'', '"', 0xDE}};
  for (const OemKey& key : kOemKeys) {
    layout[static_cast<uint8_t>(key.plain)] = key.virtualKey;
    layout[static_cast<uint8_t>(key.shifted)] = kShift | key.virtualKey;
  }
  return layout;
}

}  // namespace

RecordedInput KeyInput(uint32_t virtualKey, uint32_t flags) {
  RecordedInput input;
  input.kind = RecordedInput::Kind::Key;
  input.key = virtualKey;
  input.flags = flags;
  return input;
}

RecordedInput MouseInput(uint32_t flags, int dx, int dy, int wheelData) {
  RecordedInput input;
  input.kind = RecordedInput::Kind::Mouse;
  input.flags = flags;
  input.dx = dx;
  input.dy = dy;
  input.wheelData = wheelData;
  return input;
}

RecordedInput CtrlAltDelInput() {
  RecordedInput input;
  input.kind = RecordedInput::Kind::CtrlAltDel;
  return input;
}

std::ostream& operator<<(std::ostream& out, const RecordedInput& input) {
  std::ios_base::fmtflags saved = out.flags();
  switch (input.kind) {
    case RecordedInput::Kind::Key:
      out << "key(0x" << std::hex << input.key << ", " << std::dec << input.flags << ")";
      break;
    case RecordedInput::Kind::Mouse:
      out << "mouse(0x" << std::hex << input.flags << std::dec << ", " << input.dx << ", "
          << input.dy << ", " << input.wheelData << ")";
      break;
    case RecordedInput::Kind::CtrlAltDel:
      out << "ctrl-alt-del";
      break;
  }
  out.flags(saved);
  return out;
}

void RecordingInputLog::Add(const RecordedInput& input) {
  std::lock_guard lock(mutex_);
  events_.push_back(input);
}

std::vector<RecordedInput> RecordingInputLog::Events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void RecordingInputLog::Clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

RecordingKeyboard::RecordingKeyboard(RecordingInputLog& log) : log_(log), keyScan_(UsLayout()) {}

CharacterKey RecordingKeyboard::KeyForCharacter(uint32_t character) {
  std::lock_guard lock(mutex_);
  CharacterKey answer;
  auto scan = keyScan_.find(static_cast<uint8_t>(character));
  if (character > 0xFF || scan == keyScan_.end() || scan->second == 0xFFFF) return answer;
  answer.found = true;
  answer.key = scan->second & 0xFF;
  answer.shift = (scan->second & 0x100) != 0;
  answer.control = (scan->second & 0x200) != 0;
  answer.alt = (scan->second & 0x400) != 0;
  return answer;
}

uint32_t RecordingKeyboard::PhysicalKey(uint32_t virtualKey, bool extended) {
  // Windows injects the left key for the generic codes, the right one for extended Ctrl/Alt.
  switch (virtualKey) {
    case kVkShift:
      return kVkLShift;
    case kVkControl:
      return extended ? 0xA3 : 0xA2;
    case kVkMenu:
      return extended ? kVkRMenu : 0xA4;
    default:
      return virtualKey;
  }
}

void RecordingKeyboard::InjectKey(uint32_t key, bool down, bool extended, bool) {
  log_.Add(KeyInput(key, (extended ? kKeyExtended : 0) | (down ? 0 : kKeyUp)));
  SetKeyState(key, extended, down);
}

void RecordingKeyboard::SetKeyState(uint32_t virtualKey, bool extended, bool down) {
  std::lock_guard lock(mutex_);
  uint32_t physical = PhysicalKey(virtualKey, extended);
  if (down) {
    down_.insert(physical);
  } else {
    down_.erase(physical);
  }
}

bool RecordingKeyboard::KeyDown(uint32_t virtualKey) {
  std::lock_guard lock(mutex_);
  auto either = [this](uint32_t left, uint32_t right) {
    return down_.contains(left) || down_.contains(right);
  };
  switch (virtualKey) {
    case kVkShift:
      return either(kVkLShift, kVkRShift);
    case kVkControl:
      return either(0xA2, 0xA3);
    case kVkMenu:
      return either(0xA4, kVkRMenu);
    default:
      return down_.contains(virtualKey);
  }
}

void RecordingKeyboard::SimulateCtrlAltDel() { log_.Add(CtrlAltDelInput()); }

void RecordingKeyboard::SetKeyScan(uint8_t character, uint16_t scan) {
  std::lock_guard lock(mutex_);
  keyScan_[character] = scan;
}

std::set<uint32_t> RecordingKeyboard::KeysDown() const {
  std::lock_guard lock(mutex_);
  return down_;
}

RecordingPointer::RecordingPointer(RecordingInputLog& log, int width, int height)
    : log_(log), width_(width), height_(height) {}

int RecordingPointer::ScreenWidth() {
  std::lock_guard lock(mutex_);
  return width_;
}

int RecordingPointer::ScreenHeight() {
  std::lock_guard lock(mutex_);
  return height_;
}

bool RecordingPointer::ButtonsSwapped() {
  std::lock_guard lock(mutex_);
  return swapped_;
}

void RecordingPointer::MouseEvent(uint32_t flags, int dx, int dy, int wheelData) {
  log_.Add(MouseInput(flags, dx, dy, wheelData));
}

void RecordingPointer::SetScreenSize(int width, int height) {
  std::lock_guard lock(mutex_);
  width_ = width;
  height_ = height;
}

void RecordingPointer::SetButtonsSwapped(bool swapped) {
  std::lock_guard lock(mutex_);
  swapped_ = swapped;
}

}  // namespace fernhold::platform
