#pragma once
// An in-memory keyboard and pointer that record what is injected. The keyboard answers like
// Windows with a US layout (VkKeyScanA) and keeps the key state that the injections leave, as
// GetAsyncKeyState would report it.
#include <cstdint>
#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <vector>

#include "vncserver/platform/Keyboard.h"

namespace fernhold::platform {

// One injected call: keybd_event (key, flags), mouse_event (flags, dx, dy, wheel) or a request
// for the secure-attention sequence.
struct RecordedInput {
  enum class Kind { Key, Mouse, CtrlAltDel };
  Kind kind = Kind::Key;
  uint32_t key = 0;    // virtual key
  uint32_t flags = 0;  // keybd_event flags (1 extended, 2 up) or mouse_event flags
  int dx = 0;
  int dy = 0;
  int wheelData = 0;
  bool operator==(const RecordedInput&) const = default;
};
RecordedInput KeyInput(uint32_t virtualKey, uint32_t flags);
RecordedInput MouseInput(uint32_t flags, int dx, int dy, int wheelData = 0);
RecordedInput CtrlAltDelInput();
std::ostream& operator<<(std::ostream& out, const RecordedInput& input);

// Thread-safe: the session thread adds, a test reads.
class RecordingInputLog {
 public:
  void Add(const RecordedInput& input);
  std::vector<RecordedInput> Events() const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedInput> events_;
};

// Used on one session thread; the setters are for the test before or between events.
class RecordingKeyboard final : public KeyboardDevice {
 public:
  explicit RecordingKeyboard(RecordingInputLog& log);

  CharacterKey KeyForCharacter(uint32_t character) override;
  void InjectKey(uint32_t key, bool down, bool extended, bool characterKey) override;
  bool KeyDown(uint32_t virtualKey) override;
  void SimulateCtrlAltDel() override;

  // Overrides the layout for one character with a VkKeyScanA answer (low byte the virtual
  // key, high byte bit 0 Shift, bit 1 Ctrl, bit 2 Alt; 0xFFFF for none).
  void SetKeyScan(uint8_t character, uint16_t scan);
  // A key held or released by someone else (the local user), without a record.
  void SetKeyState(uint32_t virtualKey, bool extended, bool down);
  // The physical keys down, as side-specific virtual keys (VK_LSHIFT rather than VK_SHIFT).
  std::set<uint32_t> KeysDown() const;

 private:
  static uint32_t PhysicalKey(uint32_t virtualKey, bool extended);

  RecordingInputLog& log_;
  mutable std::mutex mutex_;
  std::map<uint8_t, uint16_t> keyScan_;
  std::set<uint32_t> down_;
};

class RecordingPointer final : public PointerDevice {
 public:
  RecordingPointer(RecordingInputLog& log, int width, int height);

  int ScreenWidth() override;
  int ScreenHeight() override;
  bool ButtonsSwapped() override;
  void MouseEvent(uint32_t flags, int dx, int dy, int wheelData) override;

  void SetScreenSize(int width, int height);
  void SetButtonsSwapped(bool swapped);

 private:
  RecordingInputLog& log_;
  mutable std::mutex mutex_;
  int width_;
  int height_;
  bool swapped_ = false;
};

}  // namespace fernhold::platform
