/*
 * Tests AuthMSLogon by running it against a scripted viewer, a validator that records each logon
 * attempt it is asked to check, and a recording random source. RunExchange bundles one such run
 * into the boolean result, the bytes written after the offer, and the recorded attempts. The tests
 * check the offer's field layout, the 4-byte result word, and how user, password and computer name
 * are trimmed and cut before the validator sees them. They also cover a viewer number at 2^31, a
 * connection that drops mid-field, and parallel exchanges that share one random source.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/MSLogonViewer.h"
#include "vncserver/auth/DH.h"
#include "vncserver/auth/MSLogon.h"
#include "vncserver/platform/recording/RecordingRandom.h"
#include "vncserver/platform/recording/RecordingValidator.h"

namespace fernhold {
namespace platform {
// Lets gtest print a LogonAttempt in failure messages as its three quoted strings, found by
// argument-dependent lookup in the type's namespace.
void PrintTo(const LogonAttempt& a, std::ostream* os) {
  *os << ::testing::PrintToString(a.Domain) << " " << ::testing::PrintToString(a.User) << " "
      << ::testing::PrintToString(a.Password);
}
}  // namespace platform

namespace {

using platform::LogonAttempt;
using test::AnsweringViewer;
using test::MSLogonOffer;
using test::MSLogonViewer;
using test::ScriptedViewerIO;

// 2^31: the viewer number that must be rejected, while one less must still pass the range check.
constexpr int64_t kMaxNum = int64_t{1} << 31;
// Result words the server writes after the offer, big-endian: 0 means accepted, 1 means refused.
const std::vector<uint8_t> kAccepted = {0, 0, 0, 0};
const std::vector<uint8_t> kRefused = {0, 0, 0, 1};

// Everything one exchange leaves behind, so tests can compare it after the run.
struct Exchange {
  bool result = false;
  std::vector<uint8_t> afterOffer;
  std::vector<LogonAttempt> attempts;
};

// Each call builds its own validator, holding the single account alice/s3cret, so the attempts it
// returns come only from this exchange.
Exchange RunExchange(ScriptedViewerIO::Viewer viewer,
                     const std::string& computerName = "OFFICE-PC") {
  platform::RecordingValidator validator("OFFICE-PC");
  validator.AddAccount("alice", "s3cret");
  // One source for every exchange, concurrent ones included, as the server has.
  static platform::RecordingRandom random;
  ScriptedViewerIO io(std::move(viewer));
  Exchange exchange;
  exchange.result = AuthMSLogon(io, validator, random, computerName);
  exchange.afterOffer = io.AfterOffer();
  exchange.attempts = validator.Attempts();
  return exchange;
}

TEST(MSLogonTest, OfferIsThreeSmallNumbersGeneratorFirst) {
  ScriptedViewerIO io(AnsweringViewer("alice", "s3cret"));
  platform::RecordingValidator validator;
  platform::RecordingRandom random;
  validator.AddAccount("alice", "s3cret");
  // The viewer takes the numbers in this order: any other gives it another key.
  EXPECT_TRUE(AuthMSLogon(io, validator, random, "OFFICE-PC"));
  // The offer plus one 4-byte result word, and nothing more.
  ASSERT_EQ(io.Written().size(), MSLogonOffer::kSize + 4);
  // Each of the three 8-byte fields starts with four zero bytes, so every number fits in 32 bits.
  for (size_t field = 0; field < 3; ++field) {
    const uint8_t* p = io.Written().data() + field * 8;
    EXPECT_EQ(p[0] | p[1] | p[2] | p[3], 0) << "field " << field;
  }
  const auto offer = MSLogonOffer::Parse(io.Written().data());
  EXPECT_GT(offer.Generator, 1);
  EXPECT_LE(offer.Generator, offer.Modulus);
  EXPECT_LT(offer.ServerPublic, offer.Modulus);
}

// Each case runs one exchange and expects exactly one validator call. The cases show that leading
// and trailing bytes up to 0x20 are trimmed, 0x7f and interior bytes are kept, the user field
// keeps 255 bytes and the password 63.
TEST(MSLogonTest, ResultWordAndWhatTheSystemIsAsked) {
  struct Case {
    const char* name;
    std::string user, password;
    bool accepted;
    std::string seenUser, seenPassword;
  } cases[] = {
      {"right password", "alice", "s3cret", true, "alice", "s3cret"},
      {"wrong password", "alice", "guess", false, "alice", "guess"},
      {"unknown user", "mallory", "s3cret", false, "mallory", "s3cret"},
      {"blanks and controls trimmed", " \t alice\r\n", "\x01 s3cret \x1f", true, "alice", "s3cret"},
      {"space padding trimmed", "alice" + std::string(251, ' '), "s3cret" + std::string(58, ' '),
       true, "alice", "s3cret"},
      {"interior blanks stay", "al ice", std::string("s3\0cret", 7), false, "al ice",
       std::string("s3\0cret", 7)},
      {"byte 0x7f is not blank", "alice\x7f", "s3cret", false, "alice\x7f", "s3cret"},
      {"255-byte user name fills the field", std::string(255, 'u'), "pw", false,
       std::string(255, 'u'), "pw"},
      {"byte 256 is a terminator", std::string(256, 'u'), "pw", false, std::string(255, 'u'), "pw"},
      {"password holds 63 bytes", "alice", std::string(64, 'p'), false, "alice",
       std::string(63, 'p')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh RunExchange per case, so attempts from earlier cases never count here.
    const Exchange exchange = RunExchange(AnsweringViewer(c.user, c.password));
    EXPECT_EQ(exchange.result, c.accepted);
    EXPECT_EQ(exchange.afterOffer, c.accepted ? kAccepted : kRefused);
    ASSERT_EQ(exchange.attempts.size(), 1u);
    EXPECT_EQ(exchange.attempts[0], (LogonAttempt{"OFFICE-PC", c.seenUser, c.seenPassword}));
  }
}

TEST(MSLogonTest, ViewerValueAtTheBound) {
  // 2^31 ends the session by an error before any result word, and the system is not asked.
  ScriptedViewerIO io(
      AnsweringViewer("alice", "s3cret", [](const MSLogonViewer&) { return kMaxNum; }));
  platform::RecordingValidator validator;
  platform::RecordingRandom random;
  EXPECT_THROW(AuthMSLogon(io, validator, random, "OFFICE-PC"), EDHError);
  EXPECT_EQ(io.Written().size(), MSLogonOffer::kSize);
  EXPECT_TRUE(validator.Attempts().empty());

  // 2^31 - 1 and values with the top bit set pass the range check: the keys no longer match,
  // so the credentials decrypt to noise and are refused, with a result word.
  for (int64_t value : {kMaxNum - 1, int64_t{-1}, std::numeric_limits<int64_t>::min()}) {
    SCOPED_TRACE(value);
    const Exchange exchange = RunExchange(
        AnsweringViewer("alice", "s3cret", [=](const MSLogonViewer&) { return value; }));
    EXPECT_FALSE(exchange.result);
    EXPECT_EQ(exchange.afterOffer, kRefused);
    // Even with mismatched keys the validator is asked once, with whatever the credentials decrypt
    // to.
    EXPECT_EQ(exchange.attempts.size(), 1u);
  }
}

// The domain given to the validator is the computer name, trimmed like the user name. An empty
// name, or one of 255 bytes or more, gives a fixed fallback string instead.
TEST(MSLogonTest, DomainIsTheComputerName) {
  // Expected fallback domain, compared byte for byte.
  const std::string unknown = "\xB2\xBB\xD6\xAA\xB5\xC0\x21";
  struct Case {
    std::string computerName, domain;
  } cases[] = {
      {"OFFICE-PC", "OFFICE-PC"},
      {" office-pc\n", "office-pc"},
      {"", unknown},
      {std::string(254, 'n'), std::string(254, 'n')},
      {std::string(255, 'n'), unknown},  // does not fit the name buffer
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.computerName);
    const Exchange exchange = RunExchange(AnsweringViewer("alice", "s3cret"), c.computerName);
    ASSERT_EQ(exchange.attempts.size(), 1u);
    EXPECT_EQ(exchange.attempts[0].Domain, c.domain);
  }
}

TEST(MSLogonTest, ConnectionLostBeforeTheFieldsAsksNobody) {
  // The viewer sends its value and half the user field, then the connection fails.
  const Exchange exchange = RunExchange([](const std::vector<uint8_t>& written) {
    auto bytes = AnsweringViewer("alice", "s3cret")(written);
    // 8 bytes of viewer number plus 128 bytes of the 256-byte user field; the server's read of the
    // rest fails.
    bytes.resize(8 + 128);
    return bytes;
  });
  EXPECT_FALSE(exchange.result);
  // No result word at all, not even a refusal.
  EXPECT_TRUE(exchange.afterOffer.empty());
  EXPECT_TRUE(exchange.attempts.empty());
}

// 8 threads each run 20 exchanges through the static random source in RunExchange. All 160 must
// accept, so no exchange may pick up another's key.
TEST(MSLogonTest, ConcurrentExchangesKeepTheirOwnKeys) {
  constexpr int kThreads = 8, kRounds = 20;
  std::vector<int> accepted(kThreads, 0);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &accepted] {
        for (int round = 0; round < kRounds; ++round)
          accepted[static_cast<size_t>(t)] +=
              RunExchange(AnsweringViewer("alice", "s3cret")).result ? 1 : 0;
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(accepted[static_cast<size_t>(t)], kRounds) << t;
}

}  // namespace
}  // namespace fernhold
