#include "vncserver/server/SessionActionQueue.h"

namespace fernhold {

SessionActionQueue::SessionActionQueue() : thread_([this] { Run(); }) {}

SessionActionQueue::~SessionActionQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SessionActionQueue::Post(std::function<void()> action) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(action));
  }
  cv_.notify_all();
}

void SessionActionQueue::Drain() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return queue_.empty() && !running_; });
}

void SessionActionQueue::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and nothing left to run
    auto action = std::move(queue_.front());
    queue_.pop_front();
    running_ = true;
    lock.unlock();
    try {
      action();
    } catch (...) {
      // A failed action must not take the ones after it down with it.
    }
    lock.lock();
    running_ = false;
    cv_.notify_all();
  }
}

}  // namespace fernhold
