#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/Xvfb.h"
#include "vncserver/platform/x11/X11Desktops.h"
#include "vncserver/platform/x11/X11Platform.h"

namespace fernhold::platform {
namespace {

TEST(X11Desktops, OneDesktopThatIsAlwaysTheInputDesktop) {
  X11Desktops desktops;
  DesktopHandle input = desktops.OpenInputDesktop();
  ASSERT_NE(input, kNoDesktop);
  EXPECT_EQ(desktops.ThreadDesktop(), input);
  EXPECT_EQ(desktops.OpenDesktop("Default"), input);
  std::string name;
  ASSERT_TRUE(desktops.DesktopName(desktops.ThreadDesktop(), name));
  EXPECT_EQ(name, "Default");
  EXPECT_TRUE(desktops.SetThreadDesktop(input));
  EXPECT_TRUE(desktops.CloseDesktop(input));
  // Still the same desktop after a close: the handle names the display, not an open object.
  EXPECT_EQ(desktops.ThreadDesktop(), input);

  for (const char* missing : {"Winlogon", "default", ""}) {
    EXPECT_EQ(desktops.OpenDesktop(missing), kNoDesktop) << missing;
  }
  std::string untouched = "x";
  EXPECT_FALSE(desktops.DesktopName(kNoDesktop, untouched));
  EXPECT_EQ(untouched, "x");
  EXPECT_FALSE(desktops.SetThreadDesktop(kNoDesktop));
  EXPECT_FALSE(desktops.CloseDesktop(kNoDesktop));
  desktops.PostSecureAttention();
}

class NullNotifier : public Notifier {
 public:
  void ShowMessage(const std::string&, const std::string&) override {}
};

TEST(X11Backend, FillsThePlatformTable) {
  test::Xvfb server(320, 200, 16);
  ASSERT_TRUE(server.Running());
  NullNotifier notifier;
  QueueInvoker invoker;
  std::string error;
  auto backend = CreateX11Backend(server.Display(), notifier, invoker, error);
  ASSERT_NE(backend, nullptr) << error;
  const Platform& platform = backend->platform;
  EXPECT_EQ(platform.network, &backend->network);
  EXPECT_EQ(platform.desktops, &backend->desktops);
  EXPECT_EQ(platform.actions, &backend->actions);
  EXPECT_EQ(platform.notifier, &notifier);
  EXPECT_EQ(platform.invoker, &invoker);

  // Each call makes a fresh screen on the backend's display.
  ASSERT_TRUE(platform.createScreen);
  auto first = platform.createScreen();
  auto second = platform.createScreen();
  ASSERT_NE(first.get(), second.get());
  ASSERT_TRUE(first->Open(error)) << error;
  EXPECT_EQ(first->Width(), 320);
  EXPECT_EQ(first->Format().bitsPerPixel, 16);

  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  ASSERT_TRUE(platform.computerName);
  EXPECT_EQ(platform.computerName(), host);
}

// Before anything is bound: a display that is not there, or one that cannot be served, is one
// clear error from the factory.
TEST(X11Backend, FactoryRefusesADisplayItCannotServe) {
  test::Xvfb eightBit(320, 200, 8);
  ASSERT_TRUE(eightBit.Running());
  struct Case {
    std::string display;
    std::string says;
  } cases[] = {{":9876", "Cannot open the X display"}, {eightBit.Display(), "TrueColor"}};
  for (const Case& c : cases) {
    NullNotifier notifier;
    QueueInvoker invoker;
    std::string error;
    EXPECT_EQ(CreateX11Backend(c.display, notifier, invoker, error), nullptr) << c.display;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace fernhold::platform
