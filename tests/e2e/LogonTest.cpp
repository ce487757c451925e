// End to end: the fernhold program checks a real account of this machine through PAM while
// another viewer keeps being served.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "tests/e2e/ServerProcess.h"
#include "tests/support/MSLogonViewer.h"
#include "tests/support/TestViewer.h"
#include "tests/support/ViewerHarness.h"
#include "tests/support/Xvfb.h"

namespace fernhold::test {
namespace {

// A local account made for this test and removed after it.
class TestAccount {
 public:
  explicit TestAccount(std::string password)
      : name_("fhe2e" + std::to_string(::getpid() % 100000)), password_(std::move(password)) {
    if (::geteuid() != 0) return;
    made_ = std::system(("useradd -M -N -s /usr/sbin/nologin " + name_ + " >/dev/null 2>&1")
                            .c_str()) == 0;
    if (!made_) return;
    if (FILE* pipe = ::popen("chpasswd", "w")) {
      std::fprintf(pipe, "%s:%s\n", name_.c_str(), password_.c_str());
      made_ = ::pclose(pipe) == 0;
    }
  }
  ~TestAccount() {
    if (made_) std::system(("userdel " + name_ + " >/dev/null 2>&1").c_str());
  }
  bool Made() const { return made_; }
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
  std::string password_;
  bool made_ = false;
};

std::optional<uint32_t> LogOn(int port, const std::string& user, const std::string& password,
                              TestViewer& v) {
  if (!v.Connect("127.0.0.1", port) || !v.ReadServerVersion() || !v.SendClientVersion()) {
    return std::nullopt;
  }
  if (v.ReadSecurityType() != -6) return std::nullopt;
  return AuthenticateMSLogon(v, user, password, 20000);
}

TEST(LogonTest, SystemAccountIsCheckedWhileAnotherViewerIsServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "checking other accounts with PAM needs root";
  TestAccount account("Corr3ct-horse");
  ASSERT_TRUE(account.Made());
  Xvfb served(640, 480, 24);
  ASSERT_TRUE(served.Running());
  const int port = FreeTcpPort();
  ServerProcess server;
  ASSERT_TRUE(server.Start(served.Display(), port, "unused", {{"RequireMSLogon", "1"}}))
      << server.Output();

  TestViewer watcher;
  ASSERT_EQ(LogOn(port, account.Name(), "Corr3ct-horse", watcher), 0u) << watcher.LastError();
  ASSERT_TRUE(watcher.SendClientInit(true));
  ASSERT_TRUE(watcher.ReadServerInit());
  ASSERT_TRUE(watcher.WaitForUpdateCovering({0, 0, 640, 480}));

  std::optional<uint32_t> right, wrong, unknown;
  std::thread a([&] {
    TestViewer v;
    right = LogOn(port, account.Name(), "Corr3ct-horse", v);
  });
  std::thread b([&] {
    TestViewer v;
    wrong = LogOn(port, account.Name(), "wrong-horse", v);
  });
  std::thread c([&] {
    TestViewer v;
    unknown = LogOn(port, "nobody-" + account.Name(), "Corr3ct-horse", v);
  });
  // PAM delays refusals by design; meanwhile the logged-on viewer keeps getting changes.
  for (int i = 0; i < 4; ++i) {
    const uint32_t colour = 0x203040u * static_cast<uint32_t>(i + 1);
    FillRectangle(served.Display(), {0, 0, 100, 100}, colour);
    EXPECT_TRUE(watcher.WaitUntil([&](const TestViewer& v) { return v.Rgb(50, 50) == colour; },
                                  10000))
        << watcher.LastError();
  }
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(right, 0u);
  EXPECT_EQ(wrong, 1u);
  EXPECT_EQ(unknown, 1u);
  EXPECT_EQ(server.Stop(SIGTERM), 0) << server.Output();
}

}  // namespace
}  // namespace fernhold::test
