// What a peer that has not logged on can learn and try: where the challenge comes from, how
// often an address may guess, and where account logon is offered at all.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/MSLogonViewer.h"
#include "vncserver/server/tests/ServerFixture.h"

namespace fernhold::test {
namespace {

constexpr char kTooMany[] = "Too many authentication failures";
constexpr char kUnsafeAccountLogon[] = "Account logon needs a local or encrypted connection";
constexpr char kAccountUser[] = "alice";
constexpr char kAccountPassword[] = "wonderland";

class LogonGuardTest : public ServerTest {
 protected:
  // A viewer from source up to the security word; nullopt when it does not arrive.
  std::optional<int32_t> Open(TestViewer& v, const std::string& source) {
    v.BindSource(source);
    if (!v.Connect("127.0.0.1", port_) || !v.ReadServerVersion() || !v.SendClientVersion())
      return std::nullopt;
    return v.ReadSecurityType();
  }
  // The security word is the refusal with reason, and nothing else arrives before the close.
  static void ExpectRefused(TestViewer& v, std::optional<int32_t> security,
                            const std::string& reason) {
    ASSERT_EQ(security, 0) << v.LastError();
    EXPECT_EQ(v.ReadFailureReason(), reason);
    size_t more = 0;
    EXPECT_TRUE(v.WaitForPeerClose(TestViewer::kTimeoutMs, &more));
    EXPECT_EQ(more, 0u) << "a refused peer gets no challenge";
  }
  // One logon attempt from source with the server's current security type; the result word.
  std::optional<uint32_t> TryLogOn(const std::string& source, const std::string& password) {
    TestViewer v;
    const auto security = Open(v, source);
    if (security == 2) return v.AuthenticateVnc(password);
    if (security == -6) return AuthenticateMSLogon(v, kAccountUser, password);
    ADD_FAILURE() << "security word " << security.value_or(-999) << " " << v.LastError();
    return std::nullopt;
  }
};

TEST_F(LogonGuardTest, ChallengeComesFromThePlatformRandomSource) {
  Start();
  const std::vector<uint8_t> scripted = {0x00, 0xFF, 0x13, 0x37, 0x00, 0x00, 0xA5, 0x5A,
                                         0x01, 0x02, 0x03, 0x04, 0xFE, 0xDC, 0xBA, 0x98};
  random_.Queue(scripted);
  TestViewer v;
  ASSERT_EQ(Open(v, "127.0.0.1"), 2);
  ASSERT_EQ(v.AuthenticateVnc(kPassword), 0u) << v.LastError();
  EXPECT_EQ(std::vector<uint8_t>(v.LastChallenge().begin(), v.LastChallenge().end()), scripted);
  EXPECT_EQ(random_.QueuedLeft(), 0u);

  // Without the system's generator there is no challenge at all, rather than a guessable one.
  random_.SetFailing(true);
  TestViewer unlucky;
  ASSERT_EQ(Open(unlucky, "127.0.0.1"), 2);
  size_t challengeBytes = 0;
  EXPECT_TRUE(unlucky.WaitForPeerClose(TestViewer::kTimeoutMs, &challengeBytes));
  EXPECT_EQ(challengeBytes, 0u);
}

// Both logon kinds count against the address they come from.
class LogonThrottleWireTest : public LogonGuardTest,
                              public ::testing::WithParamInterface<bool /*account logon*/> {};

TEST_P(LogonThrottleWireTest, FailuresRefuseTheAddressForAWhileAndNobodyElse) {
  const bool accountLogon = GetParam();
  const std::string password = accountLogon ? kAccountPassword : kPassword;
  validator_.AddAccount(kAccountUser, kAccountPassword);
  server_->RequireMSLogon = accountLogon;
  server_->AuthFailureLimit = 5;
  // Long enough that the refused attempts below fall inside the period on a loaded machine,
  // short enough to wait out.
  server_->AuthFailureDelay = 3;
  server_->AuthFailureMaxDelay = 6;
  std::mutex blockedMutex;
  std::vector<std::pair<std::string, int>> blocked;
  server_->OnLogonBlocked = [&](TVNCServer&, const std::string& ip, int seconds) {
    std::lock_guard lock(blockedMutex);
    blocked.emplace_back(ip, seconds);
  };
  auto blockedSoFar = [&] {
    std::lock_guard lock(blockedMutex);
    return blocked;
  };
  Start();

  // Peers that leave at the prompt guessed nothing.
  for (int i = 0; i < 5; ++i) {
    TestViewer v;
    ASSERT_EQ(Open(v, "127.0.0.2"), accountLogon ? -6 : 2);
  }
  ASSERT_TRUE(Eventually([&] { return events_.Disconnected() == 5; }));
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(TryLogOn("127.0.0.2", "guess" + std::to_string(i)), 1u);
  }
  for (int i = 0; i < 2; ++i) {
    TestViewer sixth;
    ExpectRefused(sixth, Open(sixth, "127.0.0.2"), kTooMany);
  }
  EXPECT_EQ(blockedSoFar(), (std::vector<std::pair<std::string, int>>{{"127.0.0.2", 3}}))
      << "one notice per refusal period, not per refused connection";
  EXPECT_EQ(TryLogOn("127.0.0.1", password), 0u) << "another address is not refused";

  // Once the period is over the address may try again; the right password clears its count.
  LogonThrottle& failures = server_->LogonFailures();
  ASSERT_TRUE(Eventually(
      [&] { return failures.RefusedFor("127.0.0.2", LogonThrottle::Clock::now()).count() == 0; },
      10000));
  EXPECT_EQ(TryLogOn("127.0.0.2", password), 0u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(TryLogOn("127.0.0.2", "again"), 1u) << i;
  TestViewer fifth;
  EXPECT_EQ(Open(fifth, "127.0.0.2"), accountLogon ? -6 : 2);
}

INSTANTIATE_TEST_SUITE_P(LogonKinds, LogonThrottleWireTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Account" : "Password"; });

TEST_F(LogonGuardTest, AccountLogonOnlyFromTrustedAddressesUnlessAllowed) {
  validator_.AddAccount(kAccountUser, kAccountPassword);
  server_->RequireMSLogon = true;
  struct Case {
    const char* trusted;
    bool allowPlain;
    const char* source;
    bool offered;
  } cases[] = {
      {"127.0.0.1/32", false, "127.0.0.2", false},
      {"127.0.0.1/32", false, "127.0.0.1", true},
      {"127.0.0.1/32", true, "127.0.0.2", true},
      {"127.0.0.0/8,::1", false, "127.0.0.2", true},  // the default: all of loopback
      {"", false, "127.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.trusted) + (c.allowPlain ? " plain allowed, from " : ", from ") +
                 c.source);
    server_->MSLogonTrustedAddresses = c.trusted;
    server_->AllowPlainMSLogon = c.allowPlain;
    Start();
    TestViewer v;
    const auto security = Open(v, c.source);
    if (c.offered) {
      ASSERT_EQ(security, -6) << v.LastError();
      EXPECT_EQ(AuthenticateMSLogon(v, kAccountUser, kAccountPassword), 0u);
    } else {
      ExpectRefused(v, security, kUnsafeAccountLogon);
    }
    server_->StopServer();
  }
  // Refused peers never reached the system's check.
  EXPECT_EQ(validator_.Attempts().size(), 3u);
}

TEST_F(LogonGuardTest, TrustedAddressEntryThatIsNoRangeFailsTheStart) {
  server_->MSLogonTrustedAddresses = "127.0.0.0/8, 10.0.0.0/33";
  EXPECT_FALSE(server_->StartServer());
  const auto messages = notifier_.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find("MSLogonTrustedAddresses: \"10.0.0.0/33\""), std::string::npos)
      << messages[0];
}

}  // namespace
}  // namespace fernhold::test
