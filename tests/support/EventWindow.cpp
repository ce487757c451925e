#include "tests/support/EventWindow.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <thread>

namespace fernhold::test {
namespace {

constexpr auto kTail = std::chrono::milliseconds(150);
constexpr auto kPollStep = std::chrono::milliseconds(5);

}  // namespace

std::string EventWindow::KeyboardState::ToString() const {
  std::string s = "keys down:";
  for (int keycode = 0; keycode < 256; ++keycode) {
    if (keys[keycode / 8] & (1u << (keycode % 8))) s += " " + std::to_string(keycode);
  }
  char mods[32];
  std::snprintf(mods, sizeof mods, "; modifiers 0x%02x", modifiers);
  return s + mods;
}

EventWindow::EventWindow(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
  if (display_ == nullptr) return;
  Window root = DefaultRootWindow(display_);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.event_mask =
      KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask;
  const int screen = DefaultScreen(display_);
  window_ =
      XCreateWindow(display_, root, 0, 0, static_cast<unsigned>(DisplayWidth(display_, screen)),
                    static_cast<unsigned>(DisplayHeight(display_, screen)), 0, CopyFromParent,
                    InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
  XMapRaised(display_, window_);
  XEvent event;
  do {
    XNextEvent(display_, &event);
  } while (event.type != MapNotify);
  XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
  XSync(display_, False);
}

EventWindow::~EventWindow() {
  if (display_ != nullptr) XCloseDisplay(display_);
}

std::string EventWindow::Text(size_t length, Clock::duration timeout) {
  Collect([&] { return text_.size() >= length; }, timeout);
  Collect([] { return false; }, kTail);
  std::string text = text_;
  text_.clear();
  keysyms_.clear();
  return text;
}

std::optional<std::string> EventWindow::TextUntil(char end, Clock::duration timeout) {
  Collect([&] { return text_.find(end) != std::string::npos; }, timeout);
  const size_t at = text_.find(end);
  if (at == std::string::npos) return std::nullopt;
  std::string text = text_.substr(0, at);
  text_.erase(0, at + 1);
  keysyms_.clear();
  return text;
}

std::vector<unsigned long> EventWindow::Keysyms(size_t count, Clock::duration timeout) {
  Collect([&] { return keysyms_.size() >= count; }, timeout);
  Collect([] { return false; }, kTail);
  std::vector<unsigned long> keysyms = keysyms_;
  keysyms_.clear();
  text_.clear();
  return keysyms;
}

std::vector<EventWindow::ButtonEvent> EventWindow::Buttons(size_t count, Clock::duration timeout) {
  Collect([&] { return buttons_.size() >= count; }, timeout);
  Collect([] { return false; }, kTail);
  std::vector<ButtonEvent> buttons = buttons_;
  buttons_.clear();
  return buttons;
}

bool EventWindow::WaitForKey(int type, Clock::duration timeout) {
  bool seen = false;
  Collect([&] { return seen; }, timeout,
          [&](const XEvent& event) { seen = seen || event.type == type; });
  return seen;
}

void EventWindow::Settle(Clock::duration duration) {
  Collect([] { return false; }, duration);
}

bool EventWindow::AllKeysUp(Clock::duration timeout) {
  for (auto deadline = Clock::now() + timeout; Clock::now() < deadline;) {
    if (!AnyKeyDown()) return true;
    std::this_thread::sleep_for(kPollStep);
  }
  return false;
}

bool EventWindow::AnyKeyDown() {
  char keys[32] = {};
  XQueryKeymap(display_, keys);
  return std::any_of(std::begin(keys), std::end(keys), [](char c) { return c != 0; });
}

EventWindow::KeyboardState EventWindow::Keyboard() {
  KeyboardState state;
  char keys[32] = {};
  XQueryKeymap(display_, keys);
  std::copy(std::begin(keys), std::end(keys), state.keys.begin());
  XkbStateRec xkb{};
  XkbGetState(display_, XkbUseCoreKbd, &xkb);
  state.modifiers = xkb.mods;
  return state;
}

EventWindow::KeyboardState EventWindow::WaitForKeyboard(const KeyboardState& expected,
                                                        Clock::duration timeout) {
  KeyboardState state = Keyboard();
  for (auto deadline = Clock::now() + timeout; state != expected && Clock::now() < deadline;) {
    std::this_thread::sleep_for(kPollStep);
    state = Keyboard();
  }
  return state;
}

unsigned EventWindow::PointerState(int& x, int& y) {
  Window root = 0, child = 0;
  int windowX = 0, windowY = 0;
  unsigned mask = 0;
  XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &x, &y, &windowX, &windowY,
                &mask);
  return mask;
}

unsigned EventWindow::WaitForButtonsUp(Clock::duration timeout) {
  constexpr unsigned kButtons = Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask;
  int x = 0, y = 0;
  unsigned held = PointerState(x, y) & kButtons;
  for (auto deadline = Clock::now() + timeout; held != 0 && Clock::now() < deadline;) {
    std::this_thread::sleep_for(kPollStep);
    held = PointerState(x, y) & kButtons;
  }
  return held;
}

bool EventWindow::WaitForPointerAt(int x, int y, Clock::duration timeout) {
  for (auto deadline = Clock::now() + timeout;;) {
    int atX = -1, atY = -1;
    PointerState(atX, atY);
    if (atX == x && atY == y) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollStep);
  }
}

std::string EventWindow::LayoutLatin1Characters() {
  XkbDescPtr xkb = XkbGetMap(display_, XkbKeySymsMask | XkbKeyTypesMask, XkbUseCoreKbd);
  if (xkb == nullptr) return {};
  bool present[256] = {};
  for (int keycode = xkb->min_key_code; keycode <= xkb->max_key_code; ++keycode) {
    if (XkbKeyNumGroups(xkb, keycode) == 0) continue;
    const int levels = XkbKeyGroupWidth(xkb, keycode, 0);
    for (int level = 0; level < levels; ++level) {
      const KeySym keysym = XkbKeySymEntry(xkb, keycode, level, 0);
      if (keysym >= 0xA0 && keysym <= 0xFF) present[keysym] = true;
    }
  }
  XkbFreeKeyboard(xkb, XkbAllComponentsMask, True);
  std::string characters;
  for (int c = 0xA0; c <= 0xFF; ++c) {
    if (present[c]) characters += static_cast<char>(c);
  }
  return characters;
}

void EventWindow::Collect(const std::function<bool()>& done, Clock::duration timeout,
                          const std::function<void(const XEvent&)>& observe) {
  auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (XPending(display_) == 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return;
      pollfd descriptor{ConnectionNumber(display_), POLLIN, 0};
      ::poll(&descriptor, 1, static_cast<int>(std::min<int64_t>(left.count(), 50)));
      continue;
    }
    XEvent event;
    XNextEvent(display_, &event);
    if (observe) observe(event);
    switch (event.type) {
      case MappingNotify:
        // Spare keys bound for characters outside the layout change the mapping under us.
        XRefreshKeyboardMapping(&event.xmapping);
        break;
      case KeyPress: {
        ++inputEvents_;
        char buffer[16];
        KeySym keysym = NoSymbol;
        int length = XLookupString(&event.xkey, buffer, sizeof buffer, &keysym, nullptr);
        text_.append(buffer, static_cast<size_t>(std::max(length, 0)));
        keysyms_.push_back(keysym);
        break;
      }
      case KeyRelease:
        ++inputEvents_;
        break;
      case ButtonPress:
      case ButtonRelease:
        ++inputEvents_;
        buttons_.push_back({event.xbutton.button, event.type == ButtonPress});
        break;
      default:
        break;
    }
  }
}

}  // namespace fernhold::test
