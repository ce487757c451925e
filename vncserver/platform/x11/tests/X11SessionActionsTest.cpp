#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/Xvfb.h"
#include "vncserver/platform/x11/X11SessionActions.h"

// After gtest: Xlib's None macro breaks its headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include "vncserver/platform/x11/tests/TestClient.h"

namespace fernhold::platform {
namespace {

using test::TestClient;
using test::Xvfb;

// ---- Wallpaper: the root background -------------------------------------------------------

class X11Wallpaper : public ::testing::Test {
 protected:
  // What a wallpaper setter does: a pixmap as root background, named by _XROOTPMAP_ID.
  Pixmap SetWallpaper(unsigned long pixel) {
    ::Display* d = client_.Get();
    Pixmap pixmap = XCreatePixmap(d, client_.Root(), 320, 240, 24);
    GC gc = XCreateGC(d, pixmap, 0, nullptr);
    XSetForeground(d, gc, pixel);
    XFillRectangle(d, pixmap, gc, 0, 0, 320, 240);
    XFreeGC(d, gc);
    Atom property = XInternAtom(d, "_XROOTPMAP_ID", False);
    XChangeProperty(d, client_.Root(), property, XA_PIXMAP, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pixmap), 1);
    XSetWindowBackgroundPixmap(d, client_.Root(), pixmap);
    XClearWindow(d, client_.Root());
    XSync(d, False);
    return pixmap;
  }
  void SetPlainBackground(unsigned long pixel) {
    XSetWindowBackground(client_.Get(), client_.Root(), pixel);
    XClearWindow(client_.Get(), client_.Root());
    XSync(client_.Get(), False);
  }

  Xvfb server_{320, 240, 24};
  TestClient client_{server_.Display()};
  X11SessionActions actions_{server_.Display()};
};

TEST_F(X11Wallpaper, BlackWhileViewersAreConnectedThenTheSavedPixmapAgain) {
  SetWallpaper(0xC04020);
  ASSERT_EQ(client_.Pixel(100, 100), 0xC04020u);
  actions_.RemoveWallpaper();
  EXPECT_EQ(client_.Pixel(100, 100), 0u);
  actions_.RemoveWallpaper();  // again, as after a viewer left while another stayed
  actions_.RestoreWallpaper();
  EXPECT_EQ(client_.Pixel(100, 100), 0xC04020u);
}

TEST_F(X11Wallpaper, RestoreWithoutRemoveLeavesTheBackgroundAlone) {
  // The last viewer leaving always restores, removal or not: a plain background (which X cannot
  // read back) must survive that.
  SetPlainBackground(0x00A000);
  actions_.RestoreWallpaper();
  EXPECT_EQ(client_.Pixel(5, 5), 0x00A000u);
}

TEST_F(X11Wallpaper, WallpaperFreedMeanwhileIsNotFatal) {
  Pixmap pixmap = SetWallpaper(0x123456);
  actions_.RemoveWallpaper();
  XDeleteProperty(client_.Get(), client_.Root(),
                  XInternAtom(client_.Get(), "_XROOTPMAP_ID", False));
  XFreePixmap(client_.Get(), pixmap);
  XSync(client_.Get(), False);
  actions_.RestoreWallpaper();  // BadPixmap inside; the process goes on

  SetWallpaper(0x654321);
  actions_.RemoveWallpaper();
  EXPECT_EQ(client_.Pixel(1, 1), 0u);
  actions_.RestoreWallpaper();
  EXPECT_EQ(client_.Pixel(1, 1), 0x654321u);
}

// ---- Local input: the XInput "Device Enabled" property ------------------------------------

// Xvfb has, besides the XTEST slaves, one keyboard and one mouse of its own: they play the
// physical devices.
class X11InputFilter : public ::testing::Test {
 protected:
  void SetUp() override {
    int major = 2, minor = 0;
    ASSERT_EQ(XIQueryVersion(client_.Get(), &major, &minor), Success);
  }
  std::optional<bool> Enabled(const std::string& name) {
    int count = 0;
    XIDeviceInfo* info = XIQueryDevice(client_.Get(), XIAllDevices, &count);
    std::optional<bool> enabled;
    for (int i = 0; i < count; ++i) {
      if (name == info[i].name) enabled = info[i].enabled != 0;
    }
    XIFreeDeviceInfo(info);
    return enabled;
  }
  void SetEnabled(const std::string& name, bool on) {
    int count = 0;
    XIDeviceInfo* info = XIQueryDevice(client_.Get(), XIAllDevices, &count);
    for (int i = 0; i < count; ++i) {
      if (name != info[i].name) continue;
      unsigned char value = on ? 1 : 0;
      XIChangeProperty(client_.Get(), info[i].deviceid,
                       XInternAtom(client_.Get(), "Device Enabled", False), XA_INTEGER, 8,
                       PropModeReplace, &value, 1);
    }
    XIFreeDeviceInfo(info);
    XSync(client_.Get(), False);
  }
  // keyboard, mouse, XTEST keyboard, XTEST pointer
  std::vector<bool> States() {
    std::vector<bool> states;
    for (const char* name : {kKeyboard, kMouse, kXTestKeyboard, kXTestPointer}) {
      std::optional<bool> on = Enabled(name);
      EXPECT_TRUE(on.has_value()) << name;
      states.push_back(on.value_or(false));
    }
    return states;
  }

  static constexpr const char* kKeyboard = "Xvfb keyboard";
  static constexpr const char* kMouse = "Xvfb mouse";
  static constexpr const char* kXTestKeyboard = "Virtual core XTEST keyboard";
  static constexpr const char* kXTestPointer = "Virtual core XTEST pointer";

  Xvfb server_{320, 240, 24};
  TestClient client_{server_.Display()};
};

TEST_F(X11InputFilter, DisablesPhysicalDevicesOnlyAndReenablesThem) {
  X11SessionActions actions(server_.Display());
  using Flags = std::vector<bool>;
  ASSERT_EQ(States(), (Flags{true, true, true, true}));
  EXPECT_TRUE(actions.SetKeyboardFilter(true));
  EXPECT_EQ(States(), (Flags{false, true, true, true}));
  EXPECT_TRUE(actions.SetMouseFilter(true));
  EXPECT_EQ(States(), (Flags{false, false, true, true}));

  // Injected input still arrives, through the XTEST devices.
  XTestFakeMotionEvent(client_.Get(), 0, 123, 45, CurrentTime);
  XSync(client_.Get(), False);
  Window root, child;
  int x = 0, y = 0, wx, wy;
  unsigned int mask;
  XQueryPointer(client_.Get(), client_.Root(), &root, &child, &x, &y, &wx, &wy, &mask);
  EXPECT_EQ(x, 123);
  EXPECT_EQ(y, 45);

  EXPECT_TRUE(actions.SetKeyboardFilter(false));
  EXPECT_EQ(States(), (Flags{true, false, true, true}));
  EXPECT_TRUE(actions.SetMouseFilter(false));
  EXPECT_EQ(States(), (Flags{true, true, true, true}));
}

TEST_F(X11InputFilter, ADeviceOffBeforehandStaysOff) {
  SetEnabled(kMouse, false);
  X11SessionActions actions(server_.Display());
  EXPECT_TRUE(actions.SetMouseFilter(true));
  EXPECT_TRUE(actions.SetMouseFilter(true));  // twice: still only what we turned off
  EXPECT_TRUE(actions.SetKeyboardFilter(true));
  EXPECT_TRUE(actions.SetMouseFilter(false));
  EXPECT_TRUE(actions.SetKeyboardFilter(false));
  EXPECT_EQ(Enabled(kMouse), false);
  EXPECT_EQ(Enabled(kKeyboard), true);
}

TEST_F(X11InputFilter, EndingTheActionsReenablesWhatTheyDisabled) {
  {
    X11SessionActions actions(server_.Display());
    ASSERT_TRUE(actions.SetKeyboardFilter(true));
    ASSERT_TRUE(actions.SetMouseFilter(true));
  }
  EXPECT_EQ(States(), (std::vector<bool>{true, true, true, true}));
}

TEST_F(X11InputFilter, RecoveryCommandReenablesEveryDisabledPhysicalDevice) {
  // What a process that died while filtering leaves behind.
  SetEnabled(kKeyboard, false);
  SetEnabled(kMouse, false);
  int restored = -1;
  EXPECT_TRUE(RestoreLocalInput(server_.Display(), &restored));
  EXPECT_EQ(restored, 2);
  EXPECT_EQ(States(), (std::vector<bool>{true, true, true, true}));
  EXPECT_TRUE(RestoreLocalInput(server_.Display(), &restored));
  EXPECT_EQ(restored, 0);
  EXPECT_FALSE(RestoreLocalInput(":64998", &restored));
}

TEST(X11MonitorPower, SilentWithoutDpms) {
  // Xvfb has no DPMS: nothing to do, and no X error may end the process.
  Xvfb server(320, 240, 24);
  X11SessionActions actions(server.Display());
  actions.SetMonitorPower(true);
  actions.SetMonitorPower(false);
  TestClient client(server.Display());
  EXPECT_NE(client.Get(), nullptr);
}

// ---- Lock and logoff: loginctl, then xdg-screensaver ---------------------------------------

class X11SessionCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* id = std::getenv("XDG_SESSION_ID")) savedSessionId_ = id;
    ::unsetenv("XDG_SESSION_ID");
  }
  void TearDown() override {
    if (savedSessionId_)
      ::setenv("XDG_SESSION_ID", savedSessionId_->c_str(), 1);
    else
      ::unsetenv("XDG_SESSION_ID");
  }
  // Answers by the joined command line; anything unknown "is not installed" (-1).
  X11SessionActions Actions(std::map<std::string, std::pair<int, std::string>> answers) {
    return X11SessionActions(
        ":5", [this, answers](const std::vector<std::string>& argv, std::string* output) {
          std::string line;
          for (const auto& arg : argv) line += (line.empty() ? "" : " ") + arg;
          calls_.push_back(line);
          auto it = answers.find(line);
          if (it == answers.end()) return -1;
          if (output != nullptr) *output = it->second.second;
          return it->second.first;
        });
  }

  std::vector<std::string> calls_;
  std::optional<std::string> savedSessionId_;
};

const std::pair<int, std::string> kSessions = {0,
                                               "      3 1000 alice seat0 tty2\n      7 0 root\n"};

TEST_F(X11SessionCommands, LockFindsTheSessionOfTheDisplayAndFallsBack) {
  struct Case {
    const char* name;
    std::map<std::string, std::pair<int, std::string>> answers;
    const char* sessionId;  // $XDG_SESSION_ID, or null
    std::vector<std::string> lockCalls;
  };
  const std::string list = "loginctl list-sessions --no-legend";
  const std::string show3 = "loginctl show-session 3 -p Display --value";
  const std::string show7 = "loginctl show-session 7 -p Display --value";
  const std::vector<Case> cases = {
      {"display matches session 3",
       {{list, kSessions},
        {show3, {0, ":5.0\n"}},
        {show7, {0, "\n"}},
        {"loginctl lock-session 3", {0, ""}}},
       nullptr,
       {"loginctl lock-session 3"}},
      {"lock refused: screensaver",
       {{list, kSessions}, {show3, {0, ":5\n"}}, {"loginctl lock-session 3", {1, ""}}},
       nullptr,
       {"loginctl lock-session 3", "env DISPLAY=:5 xdg-screensaver lock"}},
      {"no loginctl, no session: screensaver",
       {},
       nullptr,
       {"env DISPLAY=:5 xdg-screensaver lock"}},
      {"other display: own session",
       {{list, kSessions},
        {show3, {0, ":0\n"}},
        {show7, {0, ""}},
        {"loginctl lock-session c9", {0, ""}}},
       "c9",
       {"loginctl lock-session c9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.sessionId != nullptr)
      ::setenv("XDG_SESSION_ID", c.sessionId, 1);
    else
      ::unsetenv("XDG_SESSION_ID");
    calls_.clear();
    Actions(c.answers).LockWorkStation();
    std::vector<std::string> actions;
    for (const auto& call : calls_) {
      if (call.find("show-session") == std::string::npos && call != list) actions.push_back(call);
    }
    EXPECT_EQ(actions, c.lockCalls);
  }
}

TEST_F(X11SessionCommands, LogoffEndsTheSessionOfTheDisplayOrNothing) {
  const std::string list = "loginctl list-sessions --no-legend";
  Actions({{list, kSessions},
           {"loginctl show-session 3 -p Display --value", {0, "unix:5.0\n"}},
           {"loginctl terminate-session 3", {0, ""}}})
      .LogoffUser();
  EXPECT_EQ(calls_.back(), "loginctl terminate-session 3");

  calls_.clear();
  Actions({{list, kSessions}}).LogoffUser();
  for (const auto& call : calls_) EXPECT_EQ(call.find("terminate"), std::string::npos) << call;
}

TEST(X11RunCommand, ReportsExitStatusAndOutputAndMissingPrograms) {
  std::string output;
  EXPECT_EQ(RunCommand({"sh", "-c", "echo hello; echo noise >&2; exit 3"}, &output), 3);
  EXPECT_EQ(output, "hello\n");
  EXPECT_EQ(RunCommand({"true"}, nullptr), 0);
  EXPECT_EQ(RunCommand({"fernhold-no-such-program"}, nullptr), -1);
  EXPECT_EQ(RunCommand({"sh", "-c", "kill -9 $$"}, nullptr), -1);
  EXPECT_EQ(RunCommand({}, nullptr), -1);
}

}  // namespace
}  // namespace fernhold::platform
