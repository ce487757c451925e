#pragma once
// Failed logons per peer address. Password guessing over the network is only as slow as the
// server makes it: after a number of failures an address is refused for a while, the while
// doubling with every further failure, and a successful logon forgets the address.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace fernhold {

class LogonThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  struct Policy {
    // Failures before the first refusal; 0 or less never refuses.
    int limit = 5;
    // The first refusal period, doubled for every failure after it, never longer than
    // maxDelay. A period of zero or less refuses nothing.
    std::chrono::seconds delay{10};
    std::chrono::seconds maxDelay{600};
  };

  // An address quiet this long (and not refused) starts counting again.
  static constexpr std::chrono::hours kForgetAfter{24};
  // Addresses remembered at most; beyond it the one quiet longest is forgotten first, so a
  // peer with many addresses costs bounded memory.
  static constexpr size_t kMaxAddresses = 4096;

  // All thread-safe: sessions run on their own threads.

  // How much longer address is refused; zero when it may log on.
  Clock::duration RefusedFor(const std::string& address, Clock::time_point now);
  // Counts a failed logon from address. Returns the length of the refusal period it begins, or
  // zero when it begins none: below the limit, or the address was refused already (a failure
  // of a session admitted before the refusal lengthens the period without beginning another).
  Clock::duration Failed(const std::string& address, const Policy& policy, Clock::time_point now);
  void Succeeded(const std::string& address);
  size_t Remembered();

 private:
  struct Entry {
    int failures = 0;
    Clock::time_point lastFailure;
    Clock::time_point refusedUntil;
  };
  // Makes room for one more address; lock held.
  void MakeRoom(Clock::time_point now);

  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace fernhold
