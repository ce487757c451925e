#pragma once
// The desktop session's actions that viewers coming and going cause (wallpaper off and on, lock,
// log off), run in the order the sessions decided them, on a thread of their own. A session
// decides under the ClientList lock and only queues; locking the workstation can take seconds
// (a system tool), and nothing else may wait for it.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace fernhold {

class SessionActionQueue {
 public:
  // Starts the thread. Created by the component when it starts.
  SessionActionQueue();
  // Runs what is still queued, then ends the thread.
  ~SessionActionQueue();
  SessionActionQueue(const SessionActionQueue&) = delete;
  SessionActionQueue& operator=(const SessionActionQueue&) = delete;

  // Thread-safe and quick, so it may be called with locks held; actions run in call order.
  void Post(std::function<void()> action);
  // Thread-safe: returns once everything posted before the call has run.
  void Drain();

 private:
  void Run();

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool running_ = false;  // an action is being run
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace fernhold
