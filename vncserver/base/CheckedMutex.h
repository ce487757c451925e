#pragma once
// A mutex that knows which thread holds it, so that "only with this lock held" is a check and
// not only a comment. Checked in builds with assertions (debug and sanitizer builds); costs a
// relaxed store per lock and unlock otherwise.
#include <atomic>
#include <mutex>
#include <thread>

namespace fernhold {

class CheckedMutex {
 public:
  CheckedMutex() = default;
  CheckedMutex(const CheckedMutex&) = delete;
  CheckedMutex& operator=(const CheckedMutex&) = delete;

  void lock() {
    mutex_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  bool try_lock() {
    if (!mutex_.try_lock()) return false;
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
  }
  void unlock() {
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    mutex_.unlock();
  }

  // Ends the process with a message naming where when the calling thread does not hold it.
  void AssertHeld(const char* where) const {
#ifndef NDEBUG
    if (owner_.load(std::memory_order_relaxed) != std::this_thread::get_id()) Fail(where);
#else
    (void)where;
#endif
  }

 private:
  [[noreturn]] static void Fail(const char* where);

  std::mutex mutex_;
  std::atomic<std::thread::id> owner_{};
};

}  // namespace fernhold
