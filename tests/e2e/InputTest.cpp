// End to end: key and pointer events from a viewer, through the fernhold program, arriving at a
// real X client on the served display.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/ServerProcess.h"
#include "tests/support/EventWindow.h"
#include "tests/support/TestViewer.h"
#include "tests/support/ViewerHarness.h"
#include "tests/support/Xvfb.h"

// Last: Xlib's macros (None, Bool) would break the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace fernhold::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using B = EventWindow::ButtonEvent;

constexpr char kPassword[] = "input-pass";
constexpr int kScreenWidth = 1024;
constexpr int kScreenHeight = 768;
// Waits end as soon as what they wait for happens; the limit only has to outlast a busy machine.
constexpr auto kPatience = 30s;
constexpr int kPatienceMs = 30000;
constexpr unsigned kAnyButtonMask =
    Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask;

std::string PrintableAscii() {
  std::string text;
  for (char c = 0x20; c <= 0x7E; ++c) text += c;
  return text;
}

class InputTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { xvfb_ = new Xvfb(kScreenWidth, kScreenHeight, 24); }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(xvfb_->Running());
    window_ = std::make_unique<EventWindow>(xvfb_->Display());
    ASSERT_NE(window_->Get(), nullptr);
    ASSERT_TRUE(window_->AllKeysUp()) << "a key was left down before this test";
  }
  void TearDown() override {
    // A test that failed midway must not leave its keys down for the next: a session that ends
    // releases them, a killed program would not.
    viewer_.Close();
    server_.Stop(SIGTERM);
    if (window_ && window_->Get()) {
      XkbLockModifiers(window_->Get(), XkbUseCoreKbd, Mod2Mask | LockMask, 0);
      XSync(window_->Get(), False);
    }
    if (HaveSetxkbmap()) SetLayout("us");
  }

  // Starts the program with settings and connects viewer to it.
  ::testing::AssertionResult Serve(ServerProcess& server, TestViewer& viewer,
                                   const std::map<std::string, std::string>& settings = {}) {
    const int port = FreeTcpPort();
    port_ = port;
    if (!server.Start(xvfb_->Display(), port, kPassword, settings)) {
      return ::testing::AssertionFailure() << "the program did not start: " << server.Output();
    }
    if (!viewer.Connect("127.0.0.1", port) || !viewer.Handshake(kPassword)) {
      return ::testing::AssertionFailure() << viewer.LastError() << "\n" << server.Output();
    }
    return ::testing::AssertionSuccess();
  }

  static bool SetLayout(const std::string& arguments) {
    return xvfb_->Run("setxkbmap " + arguments + " >/dev/null 2>&1") == 0;
  }
  static bool HaveSetxkbmap() { return std::system("command -v setxkbmap >/dev/null") == 0; }

  // Every character down and up back to back, as a fast typist's viewer sends them, then Return
  // as the end mark: it comes through the same connection, so once it arrived everything typed
  // before it has.
  static bool Type(TestViewer& viewer, const std::string& latin1) {
    for (char c : latin1) {
      const auto keysym = static_cast<uint8_t>(c);
      if (!viewer.SendKeyEvent(true, keysym) || !viewer.SendKeyEvent(false, keysym)) return false;
    }
    return viewer.SendKeyEvent(true, XK_Return) && viewer.SendKeyEvent(false, XK_Return);
  }

  // Exactly text arrives, and the keyboard ends as it started.
  void ExpectTypedExactly(const std::string& text) {
    const EventWindow::KeyboardState before = window_->Keyboard();
    ASSERT_TRUE(Type(viewer_, text)) << viewer_.LastError();
    EXPECT_EQ(window_->TextUntil('\r', kPatience), text);
    EXPECT_EQ(window_->WaitForKeyboard(before, kPatience), before);
  }

  static Xvfb* xvfb_;
  std::unique_ptr<EventWindow> window_;
  ServerProcess server_;
  TestViewer viewer_;
  int port_ = 0;  // the last Serve's
};

Xvfb* InputTest::xvfb_ = nullptr;

TEST_F(InputTest, EveryPrintableAsciiCharacterArrivesUnderAUsLayout) {
  if (!HaveSetxkbmap()) GTEST_SKIP() << "setxkbmap (x11-xkb-utils) is not installed";
  ASSERT_TRUE(SetLayout("us"));
  ASSERT_TRUE(Serve(server_, viewer_));
  ExpectTypedExactly(PrintableAscii());
}

TEST_F(InputTest, AsciiAndTheLayoutsLatin1ArriveUnderAGermanLayout) {
  if (!HaveSetxkbmap()) GTEST_SKIP() << "setxkbmap (x11-xkb-utils) is not installed";
  ASSERT_TRUE(SetLayout("de nodeadkeys"));
  const std::string latin1 = window_->LayoutLatin1Characters();
  // ä ö ü Ä Ö Ü ß § ° ´ µ ² ³: a layout without them was not switched to.
  for (char c : std::string("\xE4\xF6\xFC\xC4\xD6\xDC\xDF\xA7\xB0\xB4\xB5\xB2\xB3")) {
    ASSERT_NE(latin1.find(c), std::string::npos) << "0x" << std::hex << (c & 0xFF);
  }
  ASSERT_TRUE(Serve(server_, viewer_));
  ExpectTypedExactly(PrintableAscii() + latin1);
}

// The viewer's own Shift is let go for characters that need none and pressed again after them;
// a lock the local user set stays set.
TEST_F(InputTest, ModifiersEndAsTheyStarted) {
  if (!HaveSetxkbmap()) GTEST_SKIP() << "setxkbmap (x11-xkb-utils) is not installed";
  ASSERT_TRUE(SetLayout("us"));
  ASSERT_TRUE(XkbLockModifiers(window_->Get(), XkbUseCoreKbd, Mod2Mask, Mod2Mask));  // NumLock
  XSync(window_->Get(), False);
  ASSERT_TRUE(Serve(server_, viewer_));
  const EventWindow::KeyboardState before = window_->Keyboard();
  ASSERT_EQ(before.modifiers, static_cast<unsigned>(Mod2Mask));

  ASSERT_TRUE(viewer_.SendKeyEvent(true, XK_Shift_L));
  ASSERT_TRUE(Type(viewer_, "a1A!b"));
  EXPECT_EQ(window_->TextUntil('\r', kPatience), "a1A!b");
  // Held by the viewer, so held again once its last character is through.
  EXPECT_NE(window_->Keyboard().modifiers & ShiftMask, 0u);
  ASSERT_TRUE(viewer_.SendKeyEvent(false, XK_Shift_L));
  // A shortcut: Control and Alt held around a character, then let go.
  for (uint32_t keysym : {XK_Control_L, XK_Alt_L}) ASSERT_TRUE(viewer_.SendKeyEvent(true, keysym));
  ASSERT_TRUE(viewer_.SendKeyEvent(true, 'q') && viewer_.SendKeyEvent(false, 'q'));
  for (uint32_t keysym : {XK_Alt_L, XK_Control_L}) ASSERT_TRUE(viewer_.SendKeyEvent(false, keysym));

  EXPECT_EQ(window_->WaitForKeyboard(before, kPatience), before);
}

TEST_F(InputTest, PointerLandsWhereTheViewerPointsScaledByServerScale) {
  for (int scale : {1, 2}) {
    SCOPED_TRACE("ServerScale " + std::to_string(scale));
    ServerProcess server;
    TestViewer viewer;
    ASSERT_TRUE(Serve(server, viewer, {{"ServerScale", std::to_string(scale)}}));
    const int width = kScreenWidth / scale, height = kScreenHeight / scale;
    ASSERT_EQ(viewer.Width(), width);
    ASSERT_EQ(viewer.Height(), height);
    const std::vector<std::pair<int, int>> points = {
        {384, 300},     {0, 0},          {width - 1, height - 1}, {1, 1},
        {width - 1, 0}, {0, height - 1}, {width / 2, height / 2}, {123, 321}};
    for (auto [x, y] : points) {
      ASSERT_TRUE(viewer.SendPointerEvent(0, x, y));
      EXPECT_TRUE(window_->WaitForPointerAt(scale * x, scale * y, kPatience))
          << "viewer (" << x << ", " << y << ")";
    }
  }
}

TEST_F(InputTest, ClicksAndWheelStepsArriveAsButtonEvents) {
  ASSERT_TRUE(Serve(server_, viewer_));
  struct Step {
    uint8_t mask;
    int x;
    std::vector<B> events;
  };
  // clang-format off
  const std::vector<Step> steps = {
      {1, 300, {{1, true}}},  {0, 300, {{1, false}}},                            // left click
      {2, 300, {{2, true}}},  {0, 300, {{2, false}}},                            // middle click
      {4, 300, {{3, true}}},  {0, 300, {{3, false}}},                            // right click
      {8, 300, {{4, true}, {4, false}}},  {0, 300, {}},                          // wheel step up
      {16, 300, {{5, true}, {5, false}}}, {16, 300, {{5, true}, {5, false}}},    // two down
      {0, 300, {}},
      {1, 300, {{1, true}}}, {1, 400, {}}, {1, 500, {}}, {0, 500, {{1, false}}},  // a drag
  };
  // clang-format on
  std::vector<B> expected;
  for (const Step& step : steps) {
    ASSERT_TRUE(viewer_.SendPointerEvent(step.mask, step.x, 300)) << viewer_.LastError();
    expected.insert(expected.end(), step.events.begin(), step.events.end());
  }
  EXPECT_EQ(window_->Buttons(expected.size(), kPatience), expected);
  EXPECT_TRUE(window_->WaitForPointerAt(500, 300, kPatience));
  EXPECT_EQ(window_->WaitForButtonsUp(kPatience), 0u);
}

TEST_F(InputTest, DisableViewerInputDropsEveryEventAndKeepsTheStreamInStep) {
  ASSERT_TRUE(WarpPointer(xvfb_->Display(), 10, 20));
  ASSERT_TRUE(Serve(server_, viewer_, {{"DisableViewerInput", "1"}}));
  const EventWindow::KeyboardState before = window_->Keyboard();
  ASSERT_TRUE(Type(viewer_, "typed while input is off"));
  ASSERT_TRUE(viewer_.SendKeyEvent(true, XK_Control_L));
  for (uint8_t mask : {1, 0, 4, 0, 8, 0, 16, 0, 1}) {
    ASSERT_TRUE(viewer_.SendPointerEvent(mask, 500, 400));
  }
  // Read in step, the request after the dropped events is still a request.
  ASSERT_TRUE(viewer_.SendUpdateRequest(false, 0, 0, 64, 64));
  ASSERT_TRUE(viewer_.ReadUpdate(kPatienceMs)) << viewer_.LastError();

  // Anything injected was on its way to the X server before the update was sent; a moment
  // more lets it reach this client too.
  window_->Settle(500ms);
  EXPECT_EQ(window_->InputEventsReceived(), 0);
  EXPECT_EQ(window_->Keyboard(), before);
  int x = 0, y = 0;
  EXPECT_EQ(window_->PointerState(x, y) & kAnyButtonMask, 0u);
  EXPECT_EQ(std::make_pair(x, y), std::make_pair(10, 20));
}

// Whether the viewer goes or the program stops, the session ends holding Control, a forced Shift,
// a character key and two buttons.
TEST_F(InputTest, SessionThatEndsHoldingKeysAndButtonsLeavesNothingDown) {
  for (bool viewerLeaves : {true, false}) {
    SCOPED_TRACE(viewerLeaves ? "the viewer disconnects" : "the program stops");
    ServerProcess server;
    TestViewer viewer;
    ASSERT_TRUE(Serve(server, viewer));
    const EventWindow::KeyboardState before = window_->Keyboard();
    ASSERT_TRUE(viewer.SendKeyEvent(true, XK_Control_L));
    ASSERT_TRUE(viewer.SendKeyEvent(true, 'X'));
    ASSERT_TRUE(viewer.SendPointerEvent(1 | 4, 200, 200));
    ASSERT_EQ(window_->Keysyms(3, kPatience),
              (std::vector<unsigned long>{XK_Control_L, XK_Shift_L, XK_X}));
    ASSERT_EQ(window_->Buttons(2, kPatience), (std::vector<B>{{1, true}, {3, true}}));
    int x = 0, y = 0;
    ASSERT_EQ(window_->PointerState(x, y) & kAnyButtonMask,
              static_cast<unsigned>(Button1Mask | Button3Mask));

    if (viewerLeaves) {
      viewer.Close();
    } else {
      EXPECT_EQ(server.Stop(SIGTERM), 0) << server.Output();
    }
    EXPECT_EQ(window_->WaitForKeyboard(before, kPatience), before);
    EXPECT_EQ(window_->WaitForButtonsUp(kPatience), 0u);
    std::vector<B> released = window_->Buttons(2, kPatience);
    std::sort(released.begin(), released.end(),
              [](const B& a, const B& b) { return a.button < b.button; });
    EXPECT_EQ(released, (std::vector<B>{{1, false}, {3, false}}));
  }
}

// A reported figure, not a check: from a viewer's KeyEvent leaving its socket to an X client
// seeing the key press, through the program.
//   build/tests/test_e2e --gtest_filter=InputTest.KeystrokeLatencyThroughTheServer
// Connections the X server holds for clients (its ends of them, on its path or abstract socket).
int XClientCount(const std::string& display) {
  const std::string socket = "/tmp/.X11-unix/X" + display.substr(display.find(':') + 1);
  const std::string command = "ss -xH state connected | grep -c '" + socket + " '";
  FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) return -1;
  int count = -1;
  if (std::fscanf(out, "%d", &count) != 1) count = -1;
  pclose(out);
  return count;
}

// A flood of connections that never log on takes nothing of the X server: a viewer that is
// already there keeps being served, and a new one from another address logs on and types.
TEST_F(InputTest, PeersThatNeverLogOnLeaveTheXServerToViewers) {
  ASSERT_TRUE(Serve(server_, viewer_));
  const int xClients = XClientCount(xvfb_->Display());
  ASSERT_GT(xClients, 0);
  // Past the bound per address the program closes new sockets at once, which can reset a
  // connect before it completes: those count as refused, the rest stay open.
  std::vector<std::unique_ptr<TestViewer>> flood;
  for (int i = 0; i < 200; ++i) {
    auto peer = std::make_unique<TestViewer>();
    if (!peer->Connect("127.0.0.1", port_)) continue;
    const std::string version = "RFB 003.003\n";
    peer->SendBytes(version.data(), version.size());
    flood.push_back(std::move(peer));
  }
  ASSERT_TRUE(viewer_.SendUpdateRequest(false));
  EXPECT_TRUE(viewer_.ReadUpdate()) << viewer_.LastError();
  // A little slack for a passing client of the test's own; a connection that never logged on
  // would hold two (keyboard and pointer), hundreds in all.
  EXPECT_LE(XClientCount(xvfb_->Display()), xClients + 2)
      << "connections that never logged on hold X connections";

  TestViewer other;
  other.BindSource("127.0.0.2");
  ASSERT_TRUE(other.Connect("127.0.0.1", port_)) << other.LastError();
  ASSERT_TRUE(other.Handshake(kPassword)) << other.LastError() << server_.Output();
  const EventWindow::KeyboardState before = window_->Keyboard();
  ASSERT_TRUE(Type(other, "flood"));
  EXPECT_EQ(window_->TextUntil('\r', kPatience), "flood");
  EXPECT_EQ(window_->WaitForKeyboard(before, kPatience), before);
}

TEST_F(InputTest, KeystrokeLatencyThroughTheServer) {
  ASSERT_TRUE(Serve(server_, viewer_));
  constexpr int kKeys = 1000;
  std::vector<double> micros;
  micros.reserve(kKeys);
  for (int i = 0; i < kKeys; ++i) {
    const auto start = Clock::now();
    ASSERT_TRUE(viewer_.SendKeyEvent(true, 'k'));
    ASSERT_TRUE(window_->WaitForKey(KeyPress, kPatience));
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    ASSERT_TRUE(viewer_.SendKeyEvent(false, 'k'));
    ASSERT_TRUE(window_->WaitForKey(KeyRelease, kPatience));
  }
  window_->Text(0);
  std::sort(micros.begin(), micros.end());
  const double median = micros[micros.size() / 2];
  const double p95 = micros[micros.size() * 95 / 100];
  std::cout << "viewer-to-client keystroke latency over " << kKeys << " keys: median " << median
            << " us, 95th percentile " << p95 << " us\n";
  RecordProperty("median_us", static_cast<int>(median));
  RecordProperty("p95_us", static_cast<int>(p95));
}

}  // namespace
}  // namespace fernhold::test
