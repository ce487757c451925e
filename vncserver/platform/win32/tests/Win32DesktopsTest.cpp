#include <gtest/gtest.h>

#include <windows.h>
// The interface's method, not the system's ANSI/wide macro of the same name.
#undef OpenDesktop

#include <string>
#include <thread>

#include "vncserver/platform/win32/Win32Desktops.h"

namespace fernhold::platform {
namespace {

// The session threads' sequence: note the thread's desktop, open the input desktop, read its
// name, attach to it, close what was opened. Wine has one desktop, "Default", and it is the
// input desktop; switching between desktops is not something Wine can show.
TEST(Win32Desktops, TheInputDesktopIsFoundNamedAndAttached) {
  Win32Desktops desktops;
  std::thread([&] {
    const DesktopHandle own = desktops.ThreadDesktop();
    ASSERT_NE(own, kNoDesktop);
    std::string ownName;
    ASSERT_TRUE(desktops.DesktopName(own, ownName));
    EXPECT_EQ(ownName, "Default");

    const DesktopHandle input = desktops.OpenInputDesktop();
    ASSERT_NE(input, kNoDesktop);
    std::string inputName;
    ASSERT_TRUE(desktops.DesktopName(input, inputName));
    EXPECT_EQ(inputName, ownName);
    EXPECT_TRUE(desktops.SetThreadDesktop(input));
    EXPECT_TRUE(desktops.SetThreadDesktop(own));
    EXPECT_TRUE(desktops.CloseDesktop(input));

    const DesktopHandle byName = desktops.OpenDesktop("Default");
    ASSERT_NE(byName, kNoDesktop);
    EXPECT_TRUE(desktops.CloseDesktop(byName));
  }).join();
}

TEST(Win32Desktops, MissingDesktopsAndHandlesFailCleanly) {
  Win32Desktops desktops;
  EXPECT_EQ(desktops.OpenDesktop("NoSuchDesktop-fernhold"), kNoDesktop);
  std::string name = "unchanged";
  EXPECT_FALSE(desktops.DesktopName(kNoDesktop, name));
  EXPECT_EQ(name, "unchanged");
  EXPECT_FALSE(desktops.SetThreadDesktop(kNoDesktop));
  EXPECT_FALSE(desktops.CloseDesktop(kNoDesktop));
}

}  // namespace
}  // namespace fernhold::platform
