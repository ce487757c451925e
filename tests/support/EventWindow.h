#pragma once
// A real X client for input tests: a window over the whole screen that holds the keyboard focus
// and records the key and button events the X server delivers to it, read as an application
// reads them (XLookupString).
//
// Not thread-safe: one test thread owns an EventWindow and makes every call. Every wait has a
// timeout, so input that never arrives fails the test instead of hanging it.
//
// No Xlib header here: its macros (None, Bool, Status) break headers included after it.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

struct _XDisplay;  // Xlib's Display
union _XEvent;     // Xlib's XEvent

namespace fernhold::test {

class EventWindow {
 public:
  using Clock = std::chrono::steady_clock;

  struct ButtonEvent {
    unsigned button;
    bool press;
    bool operator==(const ButtonEvent&) const = default;
  };

  // What the X server reports as held: the 256 key bits of XQueryKeymap and the XKB modifier
  // state (base, latched and locked together).
  struct KeyboardState {
    std::array<uint8_t, 32> keys{};
    unsigned modifiers = 0;
    bool operator==(const KeyboardState&) const = default;
    std::string ToString() const;
    friend void PrintTo(const KeyboardState& state, std::ostream* out) { *out << state.ToString(); }
  };

  explicit EventWindow(const std::string& display);
  ~EventWindow();
  EventWindow(const EventWindow&) = delete;
  EventWindow& operator=(const EventWindow&) = delete;

  // The connection (nullptr when the display could not be opened), for XKB calls of the test's own.
  _XDisplay* Get() const { return display_; }

  // The text of the key presses (Latin-1) once `length` bytes arrived or the wait timed out,
  // plus anything arriving soon after. Clears the recorded keys.
  std::string Text(size_t length, Clock::duration timeout = std::chrono::seconds(5));
  // The text of the key presses before the first `end` character, once `end` arrived or the
  // wait timed out (nullopt then). Keys pressed after `end` stay recorded. Input sent through
  // one connection arrives in order, so a final key proves everything before it was delivered.
  std::optional<std::string> TextUntil(char end, Clock::duration timeout = std::chrono::seconds(5));
  // The key symbols of the key presses, as XLookupString reads them. Clears the recorded keys.
  std::vector<unsigned long> Keysyms(size_t count,
                                     Clock::duration timeout = std::chrono::seconds(5));
  // Button presses and releases once `count` arrived or the wait timed out, plus anything
  // arriving soon after. Clears the recorded buttons.
  std::vector<ButtonEvent> Buttons(size_t count, Clock::duration timeout = std::chrono::seconds(5));
  // Blocks until the next key event of the X type (KeyPress, KeyRelease) arrives; false on timeout.
  bool WaitForKey(int type, Clock::duration timeout = std::chrono::seconds(2));
  // Records whatever arrives during `duration`.
  void Settle(Clock::duration duration);
  // Key and button events (presses and releases) received since the window was made.
  int InputEventsReceived() const { return inputEvents_; }

  // Waits for every key to be up: the injecting connection is not ours to sync.
  bool AllKeysUp(Clock::duration timeout = std::chrono::seconds(2));
  bool AnyKeyDown();
  KeyboardState Keyboard();
  // Polls until the keyboard state equals `expected`; returns the last state seen.
  KeyboardState WaitForKeyboard(const KeyboardState& expected, Clock::duration timeout);

  // The pointer position on the screen; returns the button and modifier mask.
  unsigned PointerState(int& x, int& y);
  // Polls until no pointer button is held; returns the buttons still held (an X state mask).
  unsigned WaitForButtonsUp(Clock::duration timeout);
  // Polls until the pointer is at (x, y); false when it did not get there in time.
  bool WaitForPointerAt(int x, int y, Clock::duration timeout);

  // Every Latin-1 character (0xA0..0xFF) that some key of the current layout's first group
  // produces on one of its levels.
  std::string LayoutLatin1Characters();

 private:
  void Collect(const std::function<bool()>& done, Clock::duration timeout,
               const std::function<void(const _XEvent&)>& observe = {});

  _XDisplay* display_ = nullptr;
  unsigned long window_ = 0;
  std::string text_;
  std::vector<unsigned long> keysyms_;
  std::vector<ButtonEvent> buttons_;
  int inputEvents_ = 0;
};

}  // namespace fernhold::test
