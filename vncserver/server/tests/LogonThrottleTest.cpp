#include <gtest/gtest.h>

#include <string>

#include "vncserver/server/LogonThrottle.h"

namespace fernhold {
namespace {

using std::chrono::seconds;
using Clock = LogonThrottle::Clock;

TEST(LogonThrottleTest, RefusalBeginsAtTheLimitDoublesAndASuccessForgets) {
  LogonThrottle throttle;
  const LogonThrottle::Policy policy{3, seconds(10), seconds(60)};
  const Clock::time_point t0{};
  auto at = [&](int s) { return t0 + seconds(s); };
  const std::string a = "192.0.2.1", b = "192.0.2.2";
  // Each step: a failure from a at a time, the period it begins, and how long a is refused
  // just after it.
  struct Step {
    int time;
    int begins;
    int refusedFor;
  } steps[] = {
      {0, 0, 0},     // 1
      {1, 0, 0},     // 2
      {2, 10, 10},   // 3: the limit
      {12, 20, 20},  // 4: after the period, doubled
      {20, 0, 40},   // 5: a session admitted earlier fails: the period grows, none begins
      {72, 60, 60},  // 6: 80 seconds would exceed the longest
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.time);
    EXPECT_EQ(throttle.Failed(a, policy, at(s.time)), seconds(s.begins));
    EXPECT_EQ(throttle.RefusedFor(a, at(s.time)), seconds(s.refusedFor));
  }
  EXPECT_EQ(throttle.RefusedFor(b, at(72)), seconds(0)) << "other addresses are not refused";
  throttle.Succeeded(a);
  EXPECT_EQ(throttle.RefusedFor(a, at(73)), seconds(0));
  EXPECT_EQ(throttle.Failed(a, policy, at(73)), seconds(0)) << "the count starts again";
  EXPECT_EQ(throttle.Failed(a, policy, at(74)), seconds(0));
  EXPECT_EQ(throttle.Failed(a, policy, at(75)), seconds(10));
}

TEST(LogonThrottleTest, SettingsThatTurnTheRefusalOffOrCapIt) {
  struct Case {
    const char* name;
    LogonThrottle::Policy policy;
    int begins;  // at the limit (or at the 5th failure when the limit is 0)
  } cases[] = {
      {"limit 0", {0, seconds(10), seconds(60)}, 0},
      {"negative limit", {-1, seconds(10), seconds(60)}, 0},
      {"no delay", {5, seconds(0), seconds(60)}, 0},
      {"no longest delay", {5, seconds(10), seconds(0)}, 0},
      {"longest below the first", {5, seconds(30), seconds(20)}, 20},
      {"limit 1", {1, seconds(10), seconds(60)}, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogonThrottle throttle;
    const int failures = c.policy.limit > 0 ? c.policy.limit : 5;
    Clock::duration begun{};
    for (int i = 0; i < failures; ++i) begun = throttle.Failed("192.0.2.1", c.policy, Clock::now());
    EXPECT_EQ(begun, seconds(c.begins));
  }
}

TEST(LogonThrottleTest, QuietAddressesAreForgottenAndMemoryIsBounded) {
  LogonThrottle throttle;
  const LogonThrottle::Policy policy{2, seconds(10), seconds(60)};
  const Clock::time_point t0{};
  throttle.Failed("192.0.2.1", policy, t0);
  // A day later the old failure no longer counts towards the limit.
  EXPECT_EQ(throttle.Failed("192.0.2.1", policy, t0 + LogonThrottle::kForgetAfter), seconds(0));

  // One failure each from more addresses than are remembered: the quietest go first.
  LogonThrottle many;
  const size_t n = LogonThrottle::kMaxAddresses + 10;
  for (size_t i = 0; i < n; ++i)
    many.Failed("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), policy,
                t0 + seconds(static_cast<int>(i)));
  EXPECT_EQ(many.Remembered(), LogonThrottle::kMaxAddresses);
  const auto last = t0 + seconds(static_cast<int>(n));
  EXPECT_EQ(many.Failed("10.0.0.0", policy, last), seconds(0)) << "forgotten: counts from 1";
  const std::string recent =
      "10.0." + std::to_string((n - 1) / 256) + "." + std::to_string((n - 1) % 256);
  EXPECT_EQ(many.Failed(recent, policy, last), seconds(10)) << "remembered: this is its 2nd";
}

}  // namespace
}  // namespace fernhold
