// Keyboard and pointer input end to end: TKeymapper / TPointerInput over the X11 devices on a
// private Xvfb, checked by a real X client window that records the events it receives.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/EventWindow.h"
#include "tests/support/Xvfb.h"
#include "vncserver/input/Keymapper.h"
#include "vncserver/input/PointerInput.h"
#include "vncserver/platform/x11/X11Keyboard.h"
#include "vncserver/platform/x11/X11Pointer.h"
#include "vncserver/base/ByteOrder.h"

// Last: Xlib's macros (None, Bool) would break the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace fernhold {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 1024;

using test::EventWindow;

class X11InputTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { xvfb_ = new test::Xvfb(kScreenWidth, kScreenHeight, 24); }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(xvfb_->Running());
    window_ = std::make_unique<EventWindow>(xvfb_->Display());
    ASSERT_NE(window_->Get(), nullptr);
  }

  static bool SetLayout(const std::string& arguments) {
    return xvfb_->Run("setxkbmap " + arguments + " >/dev/null 2>&1") == 0;
  }
  static bool HaveSetxkbmap() { return std::system("command -v setxkbmap >/dev/null") == 0; }

  // Each character pressed and released back to back, as a fast typist's viewer sends them.
  static void Type(TKeymapper& mapper, const std::string& latin1) {
    for (char c : latin1) {
      mapper.KeyEvent(static_cast<uint8_t>(c), -1);
      mapper.KeyEvent(static_cast<uint8_t>(c), 0);
    }
  }

  static std::string PrintableAscii() {
    std::string text;
    for (char c = 0x20; c <= 0x7E; ++c) text += c;
    return text;
  }

  static test::Xvfb* xvfb_;
  std::unique_ptr<EventWindow> window_;
};

test::Xvfb* X11InputTest::xvfb_ = nullptr;

TEST_F(X11InputTest, EveryPrintableAsciiCharacterArrivesUnderAUsLayout) {
  if (!HaveSetxkbmap()) GTEST_SKIP() << "setxkbmap (x11-xkb-utils) is not installed";
  ASSERT_TRUE(SetLayout("us"));
  auto keyboard = platform::CreateX11Keyboard(xvfb_->Display());
  ASSERT_NE(keyboard, nullptr);
  TKeymapper mapper(*keyboard);
  std::string text = PrintableAscii();
  Type(mapper, text);
  EXPECT_EQ(window_->Text(text.size()), text);
  EXPECT_TRUE(window_->AllKeysUp()) << "a modifier was left down";
}

TEST_F(X11InputTest, AsciiAndTheLayoutsLatin1ArriveUnderAGermanLayout) {
  if (!HaveSetxkbmap()) GTEST_SKIP() << "setxkbmap (x11-xkb-utils) is not installed";
  ASSERT_TRUE(SetLayout("us"));
  auto keyboard = platform::CreateX11Keyboard(xvfb_->Display());
  ASSERT_NE(keyboard, nullptr);
  TKeymapper mapper(*keyboard);
  // Switched after the device read the keymap: it must follow the change.
  ASSERT_TRUE(SetLayout("de nodeadkeys"));
  std::string text = PrintableAscii() + "\xE4\xF6\xFC\xC4\xD6\xDC\xDF\xA7\xB0\xB4\xB5\xB2\xB3";
  Type(mapper, text);
  EXPECT_EQ(window_->Text(text.size()), text);
  EXPECT_TRUE(window_->AllKeysUp());
  ASSERT_TRUE(SetLayout("us"));
}

TEST_F(X11InputTest, CapsLockDoesNotChangeTheCharacterTyped) {
  if (!HaveSetxkbmap()) GTEST_SKIP() << "setxkbmap (x11-xkb-utils) is not installed";
  ASSERT_TRUE(SetLayout("de nodeadkeys"));
  auto keyboard = platform::CreateX11Keyboard(xvfb_->Display());
  ASSERT_NE(keyboard, nullptr);
  TKeymapper mapper(*keyboard);
  XkbLockModifiers(window_->Get(), XkbUseCoreKbd, LockMask, LockMask);
  XSync(window_->Get(), False);
  std::string text = "aAzZ1!\xE4\xC4\xDF@\xE9\xC9";
  Type(mapper, text);
  EXPECT_EQ(window_->Text(text.size()), text);
  XkbLockModifiers(window_->Get(), XkbUseCoreKbd, LockMask, 0);
  XSync(window_->Get(), False);
  ASSERT_TRUE(SetLayout("us"));
}

TEST_F(X11InputTest, CharactersWithoutAKeyAreTypedThroughABoundSpareKey) {
  if (!HaveSetxkbmap()) GTEST_SKIP() << "setxkbmap (x11-xkb-utils) is not installed";
  ASSERT_TRUE(SetLayout("us"));
  auto countSymbolKeys = [this] {
    XkbDescPtr xkb = XkbGetMap(window_->Get(), XkbKeySymsMask, XkbUseCoreKbd);
    int count = 0;
    for (int keycode = xkb->min_key_code; keycode <= xkb->max_key_code; ++keycode) {
      if (XkbKeyNumGroups(xkb, keycode) > 0) ++count;
    }
    XkbFreeKeyboard(xkb, XkbAllComponentsMask, True);
    return count;
  };
  int keysBefore = countSymbolKeys();
  {
    auto keyboard = platform::CreateX11Keyboard(xvfb_->Display());
    ASSERT_NE(keyboard, nullptr);
    TKeymapper mapper(*keyboard);
    std::string text = "\xE9\xF1\xBF\xE9\xC9\xA9";  // é ñ ¿ é É ©
    Type(mapper, text);
    EXPECT_EQ(window_->Text(text.size()), text);
    EXPECT_TRUE(window_->AllKeysUp());
  }
  EXPECT_EQ(countSymbolKeys(), keysBefore) << "spare keys stayed bound";
}

TEST_F(X11InputTest, TableKeysArriveAsTheirKeySymbols) {
  if (!HaveSetxkbmap()) GTEST_SKIP() << "setxkbmap (x11-xkb-utils) is not installed";
  ASSERT_TRUE(SetLayout("us"));
  auto keyboard = platform::CreateX11Keyboard(xvfb_->Display());
  ASSERT_NE(keyboard, nullptr);
  TKeymapper mapper(*keyboard);
  // Keypad digits and Break sit on shifted levels of their keys, so they come from spare keys.
  const std::vector<KeySym> keysyms = {
      XK_Return, XK_BackSpace, XK_Tab,       XK_Escape, XK_F1,        XK_F12,      XK_Left,
      XK_Home,   XK_KP_Home,   XK_KP_Enter,  XK_Delete, XK_KP_Delete, XK_KP_Begin, XK_KP_5,
      XK_Break,  XK_Shift_R,   XK_Control_R, XK_Alt_L,  XK_KP_Divide, XK_Insert,   XK_Pause};
  for (KeySym keysym : keysyms) {
    mapper.KeyEvent(static_cast<uint32_t>(keysym), -1);
    mapper.KeyEvent(static_cast<uint32_t>(keysym), 0);
  }
  std::vector<KeySym> received = window_->Keysyms(keysyms.size());
  EXPECT_EQ(received, keysyms);
  EXPECT_TRUE(window_->AllKeysUp());
}

TEST_F(X11InputTest, DeleteWithCtrlAndAltIsStillInjectedWithoutASecureAttentionSequence) {
  platform::X11Keyboard keyboard(xvfb_->Display());
  ASSERT_TRUE(keyboard.Valid());
  TKeymapper mapper(keyboard);
  for (uint32_t keysym : {XK_Control_L, XK_Alt_L, XK_Delete}) mapper.KeyEvent(keysym, -1);
  for (uint32_t keysym : {XK_Delete, XK_Alt_L, XK_Control_L}) mapper.KeyEvent(keysym, 0);
  EXPECT_EQ(window_->Keysyms(3), (std::vector<KeySym>{XK_Control_L, XK_Alt_L, XK_Delete}));
  EXPECT_EQ(keyboard.CtrlAltDelRequests(), 1);
}

TEST_F(X11InputTest, ReleaseAllLiftsKeysAndButtonsTheViewerLeftDown) {
  auto keyboard = platform::CreateX11Keyboard(xvfb_->Display());
  auto pointerDevice = platform::CreateX11Pointer(xvfb_->Display());
  ASSERT_NE(keyboard, nullptr);
  ASSERT_NE(pointerDevice, nullptr);
  TKeymapper mapper(*keyboard);
  TPointerInput pointer(*pointerDevice, {});
  mapper.KeyEvent(XK_Control_L, -1);
  mapper.KeyEvent('x', -1);
  uint8_t message[6] = {5, 0x05};  // left and right held
  pointer.HandlePointerEvent(message, 1);
  ASSERT_TRUE(window_->WaitForKey(KeyPress));
  window_->Buttons(2);
  EXPECT_TRUE(window_->AnyKeyDown());

  mapper.ReleaseAll();
  pointer.ReleaseAll();
  window_->Buttons(2);
  EXPECT_TRUE(window_->AllKeysUp());
  int x = 0, y = 0;
  EXPECT_EQ(window_->PointerState(x, y) & (Button1Mask | Button2Mask | Button3Mask), 0u);
}

class X11PointerTest : public X11InputTest {
 protected:
  void SetUp() override {
    X11InputTest::SetUp();
    device_ = platform::CreateX11Pointer(xvfb_->Display());
    ASSERT_NE(device_, nullptr);
    pointer_ = std::make_unique<TPointerInput>(*device_, [this] { ++notices_; });
  }
  void Send(uint8_t mask, uint16_t x, uint16_t y, int scale = 1) {
    uint8_t message[6] = {5, mask};
    WriteBE16(message + 2, x);
    WriteBE16(message + 4, y);
    pointer_->HandlePointerEvent(message, scale);
  }
  // Waits for the X pointer to reach (x, y); returns where it is.
  std::pair<int, int> PointerAt(int x, int y) {
    int atX = -1, atY = -1;
    for (auto deadline = Clock::now() + std::chrono::seconds(2); Clock::now() < deadline;) {
      window_->PointerState(atX, atY);
      if (atX == x && atY == y) break;
    }
    return {atX, atY};
  }

  std::unique_ptr<platform::PointerDevice> device_;
  std::unique_ptr<TPointerInput> pointer_;
  int notices_ = 0;
};

TEST(DenormalisedPositionTest, RecoversEveryPixelWithoutDrift) {
  for (int extent : {1, 2, 3, 768, 1024, 1080, 1280, 1366, 1920, 2560, 3840, 7680, 65534}) {
    for (int x = 0; x < extent; ++x) {
      ASSERT_EQ(platform::DenormalisedPosition(NormalisedPosition(x, extent), extent), x)
          << x << " of " << extent;
    }
  }
  EXPECT_EQ(platform::DenormalisedPosition(NormalisedPosition(2000, 1280), 1280), 1279);
}

TEST_F(X11PointerTest, PointerLandsOnTheViewersPixel) {
  std::mt19937 rng(3);
  std::vector<std::pair<int, int>> points = {
      {384, 767}, {0, 0}, {kScreenWidth - 1, kScreenHeight - 1}, {1, 1}, {640, 512}};
  for (int i = 0; i < 40; ++i) {
    points.emplace_back(rng() % kScreenWidth, rng() % kScreenHeight);
  }
  for (auto [x, y] : points) {
    Send(0, static_cast<uint16_t>(x), static_cast<uint16_t>(y));
    EXPECT_EQ(PointerAt(x, y), std::make_pair(x, y));
  }
  EXPECT_EQ(notices_, static_cast<int>(points.size()));
}

TEST_F(X11PointerTest, ServerScaleTwoDoublesThePosition) {
  Send(0, 100, 50, 2);
  EXPECT_EQ(PointerAt(200, 100), std::make_pair(200, 100));
  Send(0, 639, 511, 2);
  EXPECT_EQ(PointerAt(1278, 1022), std::make_pair(1278, 1022));
}

TEST_F(X11PointerTest, ClicksAndWheelStepsArriveAsButtonEvents) {
  using B = EventWindow::ButtonEvent;
  for (uint8_t mask : {1, 0, 2, 0, 4, 0, 8, 0, 16, 16, 0}) Send(mask, 300, 300);
  EXPECT_EQ(window_->Buttons(12), (std::vector<B>{{1, true},
                                                  {1, false},
                                                  {2, true},
                                                  {2, false},
                                                  {3, true},
                                                  {3, false},
                                                  {4, true},
                                                  {4, false},
                                                  {5, true},
                                                  {5, false},
                                                  {5, true},
                                                  {5, false}}));
}

TEST_F(X11PointerTest, SwappedButtonsKeepTheViewersPrimaryButtonPrimary) {
  using B = EventWindow::ButtonEvent;
  int count = XGetPointerMapping(window_->Get(), nullptr, 0);
  ASSERT_GE(count, 5);
  std::vector<unsigned char> normal(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) normal[i] = static_cast<unsigned char>(i + 1);
  std::vector<unsigned char> swapped = normal;
  std::swap(swapped[0], swapped[2]);
  ASSERT_EQ(XSetPointerMapping(window_->Get(), swapped.data(), count), MappingSuccess);
  XSync(window_->Get(), False);
  ASSERT_TRUE(device_->ButtonsSwapped());
  for (uint8_t mask : {1, 0, 4, 0}) Send(mask, 10, 10);
  std::vector<B> buttons = window_->Buttons(4);
  XSetPointerMapping(window_->Get(), normal.data(), count);
  XSync(window_->Get(), False);
  EXPECT_EQ(buttons, (std::vector<B>{{1, true}, {1, false}, {3, true}, {3, false}}));
}

// A reported figure, not a check: how long a key takes from the keymapper to an X client.
TEST_F(X11InputTest, KeystrokeLatencyFromKeymapperToClient) {
  auto keyboard = platform::CreateX11Keyboard(xvfb_->Display());
  ASSERT_NE(keyboard, nullptr);
  TKeymapper mapper(*keyboard);
  std::vector<double> micros;
  for (int i = 0; i < 1000; ++i) {
    auto start = Clock::now();
    mapper.KeyEvent('k', -1);
    ASSERT_TRUE(window_->WaitForKey(KeyPress));
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    mapper.KeyEvent('k', 0);
    ASSERT_TRUE(window_->WaitForKey(KeyRelease));
  }
  window_->Text(0);
  std::sort(micros.begin(), micros.end());
  double median = micros[micros.size() / 2];
  double p95 = micros[micros.size() * 95 / 100];
  std::cout << "keystroke latency over 1000 keys: median " << median << " us, 95th percentile "
            << p95 << " us\n";
  RecordProperty("median_us", static_cast<int>(median));
  RecordProperty("p95_us", static_cast<int>(p95));
}

}  // namespace
}  // namespace fernhold
