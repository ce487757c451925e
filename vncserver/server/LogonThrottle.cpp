#include "vncserver/server/LogonThrottle.h"

#include <algorithm>

namespace fernhold {
namespace {

// delay doubled `doublings` times, at most maxDelay.
std::chrono::seconds Period(const LogonThrottle::Policy& policy, int doublings) {
  if (policy.delay.count() <= 0 || policy.maxDelay.count() <= 0) return {};
  auto period = policy.delay;
  for (int i = 0; i < doublings && period < policy.maxDelay; ++i) period *= 2;
  return std::min(period, policy.maxDelay);
}

}  // namespace

LogonThrottle::Clock::duration LogonThrottle::RefusedFor(const std::string& address,
                                                         Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(address);
  if (it == entries_.end() || it->second.refusedUntil <= now) return {};
  return it->second.refusedUntil - now;
}

LogonThrottle::Clock::duration LogonThrottle::Failed(const std::string& address,
                                                     const Policy& policy, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(address);
  if (it != entries_.end() && it->second.refusedUntil <= now &&
      now - it->second.lastFailure >= kForgetAfter) {
    entries_.erase(it);
    it = entries_.end();
  }
  if (it == entries_.end()) {
    MakeRoom(now);
    it = entries_.emplace(address, Entry{}).first;
  }
  Entry& entry = it->second;
  ++entry.failures;
  entry.lastFailure = now;
  if (policy.limit <= 0 || entry.failures < policy.limit) return {};
  const auto period = Period(policy, entry.failures - policy.limit);
  if (period.count() == 0) return {};
  const bool alreadyRefused = entry.refusedUntil > now;
  entry.refusedUntil = std::max(entry.refusedUntil, now + period);
  if (alreadyRefused) return {};
  return period;
}

void LogonThrottle::Succeeded(const std::string& address) {
  std::lock_guard lock(mutex_);
  entries_.erase(address);
}

size_t LogonThrottle::Remembered() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void LogonThrottle::MakeRoom(Clock::time_point now) {
  if (entries_.size() < kMaxAddresses) return;
  std::erase_if(entries_, [&](const auto& e) {
    return e.second.refusedUntil <= now && now - e.second.lastFailure >= kForgetAfter;
  });
  if (entries_.size() < kMaxAddresses) return;
  const auto quietest = std::min_element(
      entries_.begin(), entries_.end(),
      [](const auto& a, const auto& b) { return a.second.lastFailure < b.second.lastFailure; });
  entries_.erase(quietest);
}

}  // namespace fernhold
