/*
 * Tests PamValidator against real local accounts and against the PAM service file in the sources.
 * Suite setup runs only as root and creates a usable, a locked and an expired account with one
 * password. Each parameterised test runs once with the system's service and once with the shipped
 * directory. Logons are checked directly from many threads, through AuthMSLogon with a scripted
 * viewer, and through AuthMSLogon over loopback TCP. Two further tests check how the service name
 * is chosen and that the shipped file has no nullok.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/MSLogonViewer.h"
#include "vncserver/auth/MSLogon.h"
#include "vncserver/platform/posix/PamValidator.h"
#include "vncserver/platform/posix/PosixRandom.h"
#include "vncserver/platform/posix/PosixSocket.h"

namespace fernhold::platform {
namespace {

namespace fs = std::filesystem;

// The service file shipped with the sources.
const std::string kShippedConfigDir =
    (fs::path(__FILE__).parent_path() / "../../../../config/pam.d").lexically_normal().string();

// gethostname may leave a truncated name unterminated; the zeroed buffer and the size minus one
// keep the last byte at 0.
std::string HostName() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

// Upper-cases ASCII letters only; the test uses it to show that the domain match ignores case.
std::string Upper(std::string text) {
  for (char& c : text) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return text;
}

bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// chpasswd reads user:password lines on standard input; pclose returns its exit status, which is 0
// on success.
bool SetPassword(const std::string& user, const std::string& password) {
  FILE* pipe = ::popen("chpasswd", "w");
  if (pipe == nullptr) return false;
  std::fprintf(pipe, "%s:%s\n", user.c_str(), password.c_str());
  return ::pclose(pipe) == 0;
}

// Local accounts made for this run and removed afterwards: a usable one, a locked one and an
// expired one, all with the same known password.
class PamValidatorTest : public ::testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    // The process id is appended to each name so that runs do not collide: fhpam becomes fhpam4321
    // for pid 4321.
    const std::string suffix = std::to_string(::getpid());
    for (std::string* user : {&user_, &locked_, &expired_}) {
      *user += suffix;
      // made_ is and-ed in last, so every account is still created after one fails, and any
      // failure leaves made_ false.
      made_ = Shell("useradd -M -N -s /usr/sbin/nologin " + *user + " >/dev/null 2>&1") &&
              SetPassword(*user, kPassword) && made_;
    }
    // usermod -L locks the password, and chage -E 0 puts the account's expiry at day 0 of the
    // epoch, long past.
    made_ = made_ && Shell("usermod -L " + locked_ + " >/dev/null 2>&1") &&
            Shell("chage -E 0 " + expired_ + " >/dev/null 2>&1");
  }
  static void TearDownTestSuite() {
    if (::geteuid() != 0) return;
    for (const std::string* user : {&user_, &locked_, &expired_})
      Shell("userdel " + *user + " >/dev/null 2>&1");
  }
  // Non-root runs are skipped before made_ is checked, because setup did nothing and made_ is
  // still true.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "checking other accounts with PAM needs root";
    ASSERT_TRUE(made_) << "could not create the test accounts";
  }

  static constexpr const char* kPassword = "Fh-pam.test 7";
  static inline std::string user_ = "fhpam", locked_ = "fhlock", expired_ = "fhexp";
  static inline bool made_ = true;
};

struct Check {
  const char* name;
  std::string domain, user, password;
  bool accepted;
};

TEST_P(PamValidatorTest, AccountsCheckedConcurrently) {
  PamValidator validator(GetParam());
  const std::string pw = kPassword;
  const std::vector<Check> checks = {
      {"right password", "", user_, pw, true},
      {"this machine as domain, any case", Upper(HostName()), user_, pw, true},
      {"wrong password", "", user_, pw + "x", false},
      {"unknown user", "", user_ + "x", pw, false},
      {"locked account", "", locked_, pw, false},
      {"expired account", "", expired_, pw, false},
      {"other domain", "ELSEWHERE", user_, pw, false},
      {"empty password", "", user_, "", false},
      {"empty user", "", "", pw, false},
      // PAM reads C strings: these would otherwise be checked as the bytes before the zero.
      {"zero byte in user name", "", user_ + std::string(1, '\0') + "x", pw, false},
      {"zero byte in password", "", user_, pw + std::string(1, '\0') + "x", false},
  };
  // Every check three times, all at once, as sessions logging on together would.
  constexpr int kRepeats = 3;
  // -1 marks a result that was never written, which fails against both 0 and 1.
  std::vector<int> results(checks.size() * kRepeats, -1);
  {
    // jthreads join when this block ends, so every result is written before the checks below read
    // it.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < results.size(); ++i) {
      threads.emplace_back([&, i] {
        // Thread i runs check i mod 11, so each of the 11 checks runs in 3 threads, 33 threads at
        // once.
        const Check& c = checks[i % checks.size()];
        results[i] = validator.ValidateWindowsLogon(c.domain, c.user, c.password) ? 1 : 0;
      });
    }
  }
  for (size_t i = 0; i < results.size(); ++i) {
    const Check& c = checks[i % checks.size()];
    EXPECT_EQ(results[i], c.accepted ? 1 : 0) << c.name;
  }
}

// The whole logon exchange, as a viewer sends it, checked by PAM.
TEST_P(PamValidatorTest, LogonExchangeWithASystemAccount) {
  PamValidator validator(GetParam());
  PosixRandom random;
  test::ScriptedViewerIO right(test::AnsweringViewer(user_, kPassword));
  test::ScriptedViewerIO wrong(test::AnsweringViewer(user_, "nope"));
  EXPECT_TRUE(AuthMSLogon(right, validator, random, HostName()));
  // The bytes after the offer differ only in the last one: 0 for the right password, 1 for the
  // wrong one.
  EXPECT_EQ(right.AfterOffer(), (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_FALSE(AuthMSLogon(wrong, validator, random, HostName()));
  EXPECT_EQ(wrong.AfterOffer(), (std::vector<uint8_t>{0, 0, 0, 1}));
}

// The server's side over a real connection, one read or write at a time as a session does it.
class SocketIO : public SessionIO {
 public:
  explicit SocketIO(Socket& socket) : socket_(socket) {}
  void ReadExact(void* buffer, size_t n) override {
    auto* p = static_cast<uint8_t*>(buffer);
    // A Receive returning 0 marks failure and ends the loop, leaving the rest of the buffer
    // unread.
    for (size_t got = 0; got < n && !failed_;) {
      const size_t r = socket_.Receive(p + got, n - got);
      failed_ = r == 0;
      got += r;
    }
  }
  void WriteBuffer(const void* buffer, size_t n) override {
    const auto* p = static_cast<const uint8_t*>(buffer);
    for (size_t sent = 0; sent < n && !failed_;) {
      const size_t w = socket_.Send(p + sent, n - sent);
      failed_ = w == 0;
      sent += w;
    }
  }
  bool SocketFailed() const override { return failed_; }
  bool DSMActive() const override { return false; }
  void SkipBytes(uint64_t) override {}
  void QueueMessage(OutMessage) override {}
  void CloseSession() override { socket_.Shutdown(); }

 private:
  Socket& socket_;
  bool failed_ = false;
};

// The test viewer's side of the exchange against the server's over TCP.
TEST_P(PamValidatorTest, LogonOverTcpWithTheTestViewer) {
  PosixListenSocket listener;
  // Port 0 lets the kernel pick a free port, which LocalPort then gives to the viewer.
  ASSERT_TRUE(listener.Listen(0)) << listener.ErrorText();
  PamValidator validator(GetParam());
  PosixRandom random;
  // Each pair is a password and the result the viewer should get back: 0 for accepted, 1 for
  // refused.
  for (const auto& [password, expected] : {std::pair<std::string, uint32_t>{kPassword, 0},
                                           std::pair<std::string, uint32_t>{"nope", 1}}) {
    // Runs one server thread per attempt, joined at the end of the iteration. If the viewer never
    // connects within 5000 ms, the thread returns without serving.
    std::jthread server([&] {
      if (!listener.WaitForConnection(5000)) return;
      auto socket = listener.Accept();
      SocketIO io(*socket);
      AuthMSLogon(io, validator, random, HostName());
      // Shutting down after the exchange lets WaitForPeerClose on the viewer's side see the end.
      socket->Shutdown();
    });
    test::TestViewer viewer;
    ASSERT_TRUE(viewer.Connect("127.0.0.1", listener.LocalPort()));
    EXPECT_EQ(test::AuthenticateMSLogon(viewer, user_, password, 10000), expected) << password;
    EXPECT_TRUE(viewer.WaitForPeerClose());
  }
}

// The system's configuration ("fernhold" when installed, else "login"), and the shipped file.
INSTANTIATE_TEST_SUITE_P(Services, PamValidatorTest, ::testing::Values("", kShippedConfigDir),
                         [](const auto& info) {
                           // Names the cases System for the empty directory and Shipped for the
                           // sources' directory.
                           return info.param.empty() ? "System" : "Shipped";
                         });

TEST(PamServiceTest, OwnServiceOnlyWhenItsFileIsThere) {
  const fs::path dir = fs::temp_directory_path() / ("fernhold-pam-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // A directory without a fernhold file gives login; adding that file switches the service to
  // fernhold.
  EXPECT_EQ(PamValidator(dir.string()).ServiceName(), "login");
  std::ofstream(dir / "fernhold") << "auth required pam_deny.so\n";
  EXPECT_EQ(PamValidator(dir.string()).ServiceName(), "fernhold");
  fs::remove_all(dir);
  EXPECT_EQ(PamValidator(kShippedConfigDir).ServiceName(), "fernhold");
  // The expected value depends on the machine, so it is computed from whether the installed file
  // exists.
  EXPECT_EQ(PamValidator().ServiceName(), fs::exists("/etc/pam.d/fernhold") ? "fernhold" : "login");
}

TEST(PamServiceTest, ShippedFileRefusesEmptyPasswords) {
  std::ifstream file(kShippedConfigDir + "/fernhold");
  ASSERT_TRUE(file);
  std::string line;
  bool unixAuth = false;
  while (std::getline(file, line)) {
    // Blank lines and comment lines are skipped, so nullok inside a comment does not count.
    if (line.empty() || line[0] == '#') continue;
    EXPECT_EQ(line.find("nullok"), std::string::npos) << line;
    // rfind("auth", 0) == 0 is a prefix test: the line must start with auth and name pam_unix.so.
    unixAuth =
        unixAuth || (line.rfind("auth", 0) == 0 && line.find("pam_unix.so") != std::string::npos);
  }
  EXPECT_TRUE(unixAuth);
}

}  // namespace
}  // namespace fernhold::platform
