// End to end: the program's service switches, its one-copy lock, and the program run as a
// systemd service (a notification socket of the test's own stands for systemd).
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "tests/e2e/ServerProcess.h"
#include "tests/support/TestViewer.h"
#include "tests/support/Xvfb.h"

namespace fernhold::test {
namespace {

namespace fs = std::filesystem;

// A plain substring search, so an empty text matches any output.
bool Says(const std::string& output, const std::string& text) {
  return output.find(text) != std::string::npos;
}

// A file that cannot be opened gives an empty string rather than an error, so a comparison with it
// simply fails.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each object makes its own fresh folder and removes it with all its contents when destroyed, so
// unit files and lock files never pass between tests.
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp fills in the X characters in place, which is why the template is a writable array
    // and not a string literal.
    char templ[] = "/tmp/fernhold-svc-XXXXXX";
    path_ = ::mkdtemp(templ);
  }
  ~TempFolder() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// What systemd would receive from a Type=notify service.
class NotifySocket {
 public:
  // Binds a datagram Unix socket at path; the program finds it through the NOTIFY_SOCKET variable
  // and sends its state lines there, as it would to systemd.
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // At most sizeof-1 characters are copied, so the zeroed address keeps its terminating zero
    // even for a long path.
    path.copy(a.sun_path, sizeof a.sun_path - 1);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~NotifySocket() { ::close(fd_); }
  const std::string& path() const { return path_; }
  // Waits for a notification holding line (such as "READY=1"); everything received so far is
  // kept in Received().
  bool WaitFor(const std::string& line, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
      // A 100 ms receive time-out makes each recv return regularly, so the loop checks the
      // deadline instead of blocking forever.
      timeval tv{0, 100000};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n > 0) {
        const std::string message(buffer, static_cast<size_t>(n));
        received_ += message + "\n";
        // Wrapping both sides in newlines matches whole lines only: "READY=1" is found in
        // "STATUS=x\nREADY=1" but not in "READY=10".
        if (("\n" + message + "\n").find("\n" + line + "\n") != std::string::npos) return true;
      }
    }
    return false;
  }
  const std::string& Received() const { return received_; }

 private:
  std::string path_;
  int fd_ = -1;
  std::string received_;
};

// Every step runs a fresh process against the same unit folder, so the steps depend on their
// order: each install or uninstall leaves the state the next one starts from.
TEST(ServiceSwitchTest, OnlyRealSwitchesInstallAndRemoveTheUnit) {
  TempFolder units;
  const std::string unit = units.path() + "/Service_F.service";
  struct Step {
    std::vector<std::string> args;
    int status;
    bool unitAfter;
    const char* says;  // nullptr: nothing at all
  };
  // After "-install /SILENT" writes the unit, "/UNINSTALL" removes it, a second "-uninstall" finds
  // nothing and exits 1, "/Install" writes it again, and the silent uninstall removes it without
  // output.
  const Step steps[] = {
      // Not switches: the option parser refuses them and nothing is written.
      {{"--install"}, 2, false, "unknown option"},
      {{"/silent"}, 2, false, "unknown option"},
      // The service path without an installation step, outside systemd: refused.
      {{"\\Install"}, 1, false, "systemctl start Service_F"},
      {{"-install", "/SILENT"}, 0, true, nullptr},
      {{"/UNINSTALL"}, 0, false, "Service uninstalled successfully"},
      {{"-uninstall"}, 1, false, "Service \"Service_F\" failed to uninstall with error: \""},
      {{"/Install"}, 0, true, "Service installed successfully"},
      {{"-uninstall", "-silent"}, 0, false, nullptr},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.args.front());
    std::vector<std::string> args = step.args;
    // The unit folder switch keeps the unit file inside the temporary folder.
    args.insert(args.end(), {"--unit-folder", units.path()});
    ServerProcess program;
    // None of these runs opens the port, so Start is expected to report false and WaitForExit then
    // gives the status.
    EXPECT_FALSE(program.Start(":0", FreeTcpPort(), "pw", {}, args));
    EXPECT_EQ(program.WaitForExit(10000), step.status);
    EXPECT_EQ(fs::exists(unit), step.unitAfter);
    if (step.says) {
      EXPECT_TRUE(Says(program.Output(), step.says)) << program.Output();
    } else {
      // A null text in the table means the run must print nothing at all.
      EXPECT_EQ(program.Output(), "");
    }
    if (step.unitAfter) {
      // The unit must start the program under test with the settings file of this run's private
      // folder.
      EXPECT_TRUE(Says(ReadFile(unit), "ExecStart=\"" + ProgramPath() +
                                           "\" --config \"" + program.Folder() + "/option.ini\""))
          << ReadFile(unit);
    }
  }
}

// All copies share one runtime folder, which is where the one-copy lock is kept.
TEST(SingleInstanceTest, ASecondCopyEndsAtOnceUntilTheFirstHasEnded) {
  Xvfb screen(320, 240, 24);
  ASSERT_TRUE(screen.Running());
  TempFolder runtime;
  // Each copy gets the shared runtime folder and a port of its own, so only the lock can keep it
  // from starting.
  auto copy = [&](ServerProcess& p, std::vector<std::string> args = {}) {
    p.SetEnvironment("XDG_RUNTIME_DIR", runtime.path());
    return p.Start(screen.Display(), FreeTcpPort(), "pw", {}, args);
  };
  ServerProcess first;
  ASSERT_TRUE(copy(first)) << first.Output();
  {
    ServerProcess second;
    EXPECT_FALSE(copy(second));
    // Exit status 3 marks a copy that found another one running; without --verbose it prints
    // nothing.
    EXPECT_EQ(second.WaitForExit(5000), 3);
    EXPECT_EQ(second.Output(), "") << "silent";
  }
  {
    ServerProcess verbose;
    EXPECT_FALSE(copy(verbose, {"--verbose"}));
    EXPECT_EQ(verbose.WaitForExit(5000), 3);
    EXPECT_TRUE(Says(verbose.Output(), "another copy is running")) << verbose.Output();
  }
  // Once the first copy has ended its lock is free, so the next copy must start normally.
  EXPECT_EQ(first.Stop(SIGTERM), 0);
  ServerProcess next;
  EXPECT_TRUE(copy(next)) << next.Output();
  EXPECT_EQ(next.Stop(SIGTERM), 0);
}

TEST(ServiceModeTest, StartedBySystemdItWaitsForTheDisplayServesAndStopsOnSigterm) {
  TempFolder units;
  passwd* me = ::getpwuid(::geteuid());
  ASSERT_NE(me, nullptr);
  // The unit runs the service as this test's own account, so this process is the service.
  std::ofstream(units.path() + "/Service_F.service")
      << "[Unit]\nDescription=Service_F\n[Service]\nType=notify\nUser=" << me->pw_name << "\n";
  NotifySocket systemd(units.path() + "/notify");

  // The display name is chosen now, but its X server only starts later on the thread, hence the
  // optional.
  const std::string display = Xvfb::FreeDisplay();
  ASSERT_FALSE(display.empty());
  std::optional<Xvfb> screen;
  // The display appears two seconds after the service has started, as at boot.
  std::thread later([&] {
    // Two seconds after Start begins, the display appears while the program is already waiting for
    // it.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    screen.emplace(400, 300, 24, display);
  });
  ServerProcess service;
  service.SetEnvironment("NOTIFY_SOCKET", systemd.path());
  // Set as systemd sets it for a started unit.
  service.SetEnvironment("INVOCATION_ID", "0123456789abcdef0123456789abcdef");
  const int port = FreeTcpPort();
  // The display argument names no real server; the Display setting names the one to wait for, and
  // DisplayWaitSeconds allows up to 30 seconds.
  const bool started = service.Start(":none", port, "pw",
                                     {{"Display", display}, {"DisplayWaitSeconds", "30"}},
                                     {"--unit-folder", units.path()});
  // Joined before any ASSERT can return, because a std::thread still joinable at destruction would
  // end the whole test program.
  later.join();
  // Another process may take the free display between FreeDisplay and emplace.
  ASSERT_TRUE(screen && screen->Running()) << "display " << display << " was taken meanwhile";
  ASSERT_TRUE(started) << service.Output();
  EXPECT_TRUE(Says(service.Output(), "waiting for display " + display)) << service.Output();
  // READY=1 is expected only after the display has appeared and the port accepts connections.
  EXPECT_TRUE(systemd.WaitFor("READY=1", 5000)) << systemd.Received();
  // Read now so that after the stop the file can be shown unchanged.
  const std::string settings = ReadFile(service.Folder() + "/option.ini");

  TestViewer viewer;
  ASSERT_TRUE(viewer.Connect("127.0.0.1", port));
  ASSERT_TRUE(viewer.Handshake("pw")) << viewer.LastError();
  EXPECT_EQ(viewer.Width(), 400);
  EXPECT_EQ(viewer.Height(), 300);
  // The first update must cover the whole 400x300 screen of the late display.
  EXPECT_TRUE(viewer.WaitForUpdateCovering({0, 0, 400, 300}));

  EXPECT_EQ(service.Stop(SIGTERM), 0) << service.Output();
  // On SIGTERM the program reports STOPPING=1 before it ends.
  EXPECT_TRUE(systemd.WaitFor("STOPPING=1", 2000)) << systemd.Received();
  // Stopping also closes the open viewer connection.
  EXPECT_TRUE(viewer.WaitForPeerClose());
  // The service leaves its settings file as the administrator wrote it.
  EXPECT_EQ(ReadFile(service.Folder() + "/option.ini"), settings);
}

}  // namespace
}  // namespace fernhold::test
