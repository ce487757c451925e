#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "vncserver/platform/win32/Win32SessionActions.h"

namespace fernhold::platform {
namespace {

// Answers each call from a script (success unless the script says otherwise) and writes down
// the calls in order. The shared state outlives the actions that own the calls.
struct Script {
  std::map<std::string, bool> fails;  // call name -> fails
  bool activeDesktopOn = false;
  unsigned long privilegeError = 0;
  unsigned powerOffTimeout = 600;
  std::vector<std::string> log;
};

class ScriptedCalls final : public SessionSystemCalls {
 public:
  explicit ScriptedCalls(Script& script) : s_(script) {}

  bool CreateActiveDesktop() override { return Call("CreateActiveDesktop"); }
  bool GetActiveDesktop(bool& on) override {
    on = s_.activeDesktopOn;
    return Call("GetActiveDesktop");
  }
  bool SetActiveDesktop(bool on) override {
    if (!Call(on ? "SetActiveDesktop(on)" : "SetActiveDesktop(off)")) return false;
    s_.activeDesktopOn = on;
    return true;
  }
  bool ApplyActiveDesktop() override { return Call("ApplyActiveDesktop"); }
  void ReleaseActiveDesktop() override { Call("ReleaseActiveDesktop"); }
  bool SetDeskWallpaper(const char* wallpaper) override {
    return Call(wallpaper == nullptr ? "SetDeskWallpaper(null)"
                                     : "SetDeskWallpaper(\"" + std::string(wallpaper) + "\")");
  }
  bool LockWorkStation() override { return Call("LockWorkStation"); }
  bool OpenProcessToken() override { return Call("OpenProcessToken"); }
  bool LookupShutdownPrivilege() override { return Call("LookupShutdownPrivilege"); }
  unsigned long EnableShutdownPrivilege() override {
    Call("EnableShutdownPrivilege");
    return s_.privilegeError;
  }
  void CloseProcessToken() override { Call("CloseProcessToken"); }
  bool ExitWindowsLogoff() override { return Call("ExitWindowsLogoff"); }
  bool KeyboardFilterHook(bool enabled) override {
    return Call(enabled ? "KeyboardFilterHook(on)" : "KeyboardFilterHook(off)");
  }
  bool MouseFilterHook(bool enabled) override {
    return Call(enabled ? "MouseFilterHook(on)" : "MouseFilterHook(off)");
  }
  void LastToShutDown() override { Call("LastToShutDown"); }
  unsigned GetPowerOffTimeout() override {
    Call("GetPowerOffTimeout");
    return s_.powerOffTimeout;
  }
  void SetPowerOffTimeout(unsigned seconds) override {
    Call("SetPowerOffTimeout(" + std::to_string(seconds) + ")");
  }
  void SetPowerOffActive(bool active) override {
    Call(active ? "SetPowerOffActive(1)" : "SetPowerOffActive(0)");
  }
  void MonitorPower(int state) override { Call("MonitorPower(" + std::to_string(state) + ")"); }

 private:
  bool Call(const std::string& name) {
    s_.log.push_back(name);
    auto fail = s_.fails.find(name);
    return fail == s_.fails.end() || !fail->second;
  }
  Script& s_;
};

using Log = std::vector<std::string>;

struct WallpaperCase {
  const char* name;
  bool activeDesktopOn;
  std::map<std::string, bool> fails;
  Log remove;
  Log restore;
  bool activeDesktopAfter;
};

// Removal and the restore that follows it, for every way the shell object can fail. The object
// is released on every path that created it, and the wallpaper step always runs.
TEST(Win32SessionActions, WallpaperRemovalAndRestore) {
  const std::vector<WallpaperCase> cases = {
      {"active desktop on",
       true,
       {},
       {"CreateActiveDesktop", "GetActiveDesktop", "SetActiveDesktop(off)", "ApplyActiveDesktop",
        "ReleaseActiveDesktop", "SetDeskWallpaper(\"\")"},
       {"CreateActiveDesktop", "GetActiveDesktop", "SetActiveDesktop(on)", "ApplyActiveDesktop",
        "ReleaseActiveDesktop", "SetDeskWallpaper(null)"},
       true},
      {"active desktop off",
       false,
       {},
       {"CreateActiveDesktop", "GetActiveDesktop", "ApplyActiveDesktop", "ReleaseActiveDesktop",
        "SetDeskWallpaper(\"\")"},
       {"CreateActiveDesktop", "GetActiveDesktop", "ApplyActiveDesktop", "ReleaseActiveDesktop",
        "SetDeskWallpaper(null)"},
       false},
      {"no shell object",
       true,
       {{"CreateActiveDesktop", true}},
       {"CreateActiveDesktop", "SetDeskWallpaper(\"\")"},
       {"CreateActiveDesktop", "SetDeskWallpaper(null)"},
       true},
      {"options unreadable",
       true,
       {{"GetActiveDesktop", true}},
       {"CreateActiveDesktop", "GetActiveDesktop", "ReleaseActiveDesktop", "SetDeskWallpaper(\"\")"},
       {"CreateActiveDesktop", "GetActiveDesktop", "ReleaseActiveDesktop",
        "SetDeskWallpaper(null)"},
       true},
      {"options not writable",
       true,
       {{"SetActiveDesktop(off)", true}, {"SetActiveDesktop(on)", true}},
       {"CreateActiveDesktop", "GetActiveDesktop", "SetActiveDesktop(off)", "ReleaseActiveDesktop",
        "SetDeskWallpaper(\"\")"},
       {"CreateActiveDesktop", "GetActiveDesktop", "SetActiveDesktop(on)", "ReleaseActiveDesktop",
        "SetDeskWallpaper(null)"},
       true},
  };
  for (const WallpaperCase& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.activeDesktopOn = c.activeDesktopOn;
    script.fails = c.fails;
    Win32SessionActions actions(std::make_unique<ScriptedCalls>(script));
    actions.RemoveWallpaper();
    EXPECT_EQ(script.log, c.remove);
    script.log.clear();
    actions.RestoreWallpaper();
    EXPECT_EQ(script.log, c.restore);
    EXPECT_EQ(script.activeDesktopOn, c.activeDesktopAfter);
  }
}

// The note that the active desktop was on survives a restore that could not turn it back on and
// a second removal before any restore: the user's setting comes back in the end.
TEST(Win32SessionActions, TheActiveDesktopComesBackAfterAFailedRestore) {
  Script script;
  script.activeDesktopOn = true;
  Win32SessionActions actions(std::make_unique<ScriptedCalls>(script));
  actions.RemoveWallpaper();
  actions.RemoveWallpaper();
  ASSERT_FALSE(script.activeDesktopOn);
  script.fails["SetActiveDesktop(on)"] = true;
  actions.RestoreWallpaper();
  EXPECT_FALSE(script.activeDesktopOn);
  script.fails.clear();
  actions.RestoreWallpaper();
  EXPECT_TRUE(script.activeDesktopOn);
  // Once back on, a later restore leaves it alone.
  script.log.clear();
  actions.RestoreWallpaper();
  EXPECT_EQ(std::count(script.log.begin(), script.log.end(), "SetActiveDesktop(on)"), 0);
}

struct LogoffCase {
  const char* name;
  std::map<std::string, bool> fails;
  unsigned long privilegeError;
  Log calls;
};

// The log-off asks the system only with the shutdown privilege enabled, and never leaves the
// process token open.
TEST(Win32SessionActions, LogoffOnlyWithTheShutdownPrivilege) {
  const std::vector<LogoffCase> cases = {
      {"privilege assigned",
       {},
       0,
       {"OpenProcessToken", "LookupShutdownPrivilege", "EnableShutdownPrivilege",
        "ExitWindowsLogoff", "CloseProcessToken"}},
      {"privilege not held (ERROR_NOT_ALL_ASSIGNED)",
       {},
       ERROR_NOT_ALL_ASSIGNED,
       {"OpenProcessToken", "LookupShutdownPrivilege", "EnableShutdownPrivilege",
        "CloseProcessToken"}},
      {"privilege unknown",
       {{"LookupShutdownPrivilege", true}},
       0,
       {"OpenProcessToken", "LookupShutdownPrivilege", "CloseProcessToken"}},
      {"token not opened", {{"OpenProcessToken", true}}, 0, {"OpenProcessToken"}},
  };
  for (const LogoffCase& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.fails = c.fails;
    script.privilegeError = c.privilegeError;
    {
      Win32SessionActions actions(std::make_unique<ScriptedCalls>(script));
      actions.LogoffUser();
      EXPECT_EQ(script.log, c.calls);
    }
  }
}

TEST(Win32SessionActions, LockAndFiltersPassStraightThrough) {
  Script script;
  script.fails["MouseFilterHook(off)"] = true;
  Win32SessionActions actions(std::make_unique<ScriptedCalls>(script));
  actions.LockWorkStation();
  EXPECT_TRUE(actions.SetKeyboardFilter(false));
  EXPECT_FALSE(actions.SetMouseFilter(false));
  EXPECT_EQ(script.log,
            (Log{"LockWorkStation", "KeyboardFilterHook(off)", "MouseFilterHook(off)"}));
}

// The user's power-off timeout is saved once, however often the monitor is blanked, and put
// back when it wakes (also when the actions end with the monitor dark).
TEST(Win32SessionActions, MonitorPowerKeepsTheUsersTimeout) {
  Script script;
  script.powerOffTimeout = 0;  // "never": still a setting to put back
  {
    Win32SessionActions actions(std::make_unique<ScriptedCalls>(script));
    actions.SetMonitorPower(false);  // nothing blanked: nothing to do
    EXPECT_TRUE(script.log.empty());
    actions.SetMonitorPower(true);
    script.powerOffTimeout = 100;  // what the first blanking set
    actions.SetMonitorPower(true);
    actions.SetMonitorPower(false);
    EXPECT_EQ(script.log,
              (Log{"LastToShutDown", "GetPowerOffTimeout", "SetPowerOffTimeout(100)",
                   "SetPowerOffActive(1)", "MonitorPower(2)", "LastToShutDown",
                   "SetPowerOffTimeout(100)", "SetPowerOffActive(1)", "MonitorPower(2)",
                   "SetPowerOffTimeout(0)", "SetPowerOffActive(0)", "MonitorPower(-1)"}));
    script.log.clear();
    actions.SetMonitorPower(true);
  }
  EXPECT_EQ(script.log.back(), "MonitorPower(-1)");
}

// On the real system: the wallpaper call itself (the shell object's options are a stub under
// Wine, and the actions go on without them), and filters that report the missing hook library.
TEST(Win32SessionActions, WallpaperIsRemovedOnTheRealSystem) {
  char original[MAX_PATH] = {};
  ASSERT_TRUE(SystemParametersInfoA(SPI_GETDESKWALLPAPER, sizeof original, original, 0));
  // A wallpaper of the user's own for the run: a 1 x 1 bitmap in the temporary folder.
  char folder[MAX_PATH] = {};
  ASSERT_GT(GetTempPathA(sizeof folder, folder), 0u);
  const std::string picture = std::string(folder) + "fernhold-wallpaper-test.bmp";
  {
    const unsigned char bmp[58] = {'B', 'M', 58, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0,
                                   1,   0,   0,  0, 1, 0, 0, 0, 1, 0, 24, 0};
    std::ofstream(picture, std::ios::binary).write(reinterpret_cast<const char*>(bmp), sizeof bmp);
  }
  ASSERT_TRUE(SystemParametersInfoA(SPI_SETDESKWALLPAPER, 0, const_cast<char*>(picture.c_str()),
                                    SPIF_UPDATEINIFILE));
  char before[MAX_PATH] = {};
  ASSERT_TRUE(SystemParametersInfoA(SPI_GETDESKWALLPAPER, sizeof before, before, 0));
  ASSERT_STRNE(before, "");

  Win32SessionActions actions(CreateWin32SessionSystemCalls("fernhold-no-such-hook.dll"));
  actions.RemoveWallpaper();
  char during[MAX_PATH] = {};
  ASSERT_TRUE(SystemParametersInfoA(SPI_GETDESKWALLPAPER, sizeof during, during, 0));
  EXPECT_STREQ(during, "");
  // Restoring asks the system to reload the user's setting (a null path). Wine clears the
  // wallpaper instead, so what the restore leads to is not checked here.
  actions.RestoreWallpaper();
  EXPECT_FALSE(actions.SetKeyboardFilter(false));
  EXPECT_FALSE(actions.SetMouseFilter(false));

  SystemParametersInfoA(SPI_SETDESKWALLPAPER, 0, original, SPIF_UPDATEINIFILE);
  DeleteFileA(picture.c_str());
}

}  // namespace
}  // namespace fernhold::platform
