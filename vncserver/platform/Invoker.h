#pragma once
// Runs a call on the host's main thread and waits for it (the component's events).
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace fernhold::platform {

class Invoker {
 public:
  virtual ~Invoker() = default;
  // Thread-safe. Runs fn on the main thread and returns after it ran. Called on the main thread
  // itself, runs fn at once.
  virtual void Invoke(const std::function<void()>& fn) = 0;
  // Main thread only: runs the calls that wait. Hosts call it from their loop, and the
  // component calls it while it waits for sessions, so events never deadlock a stop.
  virtual void RunPending() = 0;
};

// A portable invoker over a queue: the main thread is the one that constructed it. A backend
// whose main thread waits in a loop of its own wakes that loop in Queued.
class QueueInvoker : public Invoker {
 public:
  QueueInvoker() : mainThread_(std::this_thread::get_id()) {}
  void Invoke(const std::function<void()>& fn) override {
    if (std::this_thread::get_id() == mainThread_) {
      fn();
      return;
    }
    Call call{&fn};
    std::unique_lock lock(mutex_);
    // The main thread has stopped taking calls: waiting would never end.
    if (closed_) return;
    queue_.push_back(&call);
    wake_.notify_all();
    Queued();
    done_.wait(lock, [&] { return call.done; });
  }
  void RunPending() override {
    std::unique_lock lock(mutex_);
    while (!queue_.empty()) {
      Call* call = queue_.front();
      queue_.pop_front();
      lock.unlock();
      (*call->fn)();
      lock.lock();
      call->done = true;
      done_.notify_all();
    }
  }
  // Main thread: waits up to timeout for a call to arrive, then runs what waits.
  template <class Rep, class Period>
  void WaitAndRun(std::chrono::duration<Rep, Period> timeout) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait_for(lock, timeout, [&] { return !queue_.empty(); });
    }
    RunPending();
  }

 protected:
  // A call has been queued (the queue's lock is held: no waiting here).
  virtual void Queued() {}
  // Main thread, when it stops taking calls: runs those that wait; later calls are dropped
  // without running, so nobody waits for a loop that has ended.
  void Close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    RunPending();
  }

 private:
  struct Call {
    const std::function<void()>* fn;
    bool done = false;
  };
  std::thread::id mainThread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Call*> queue_;
  bool closed_ = false;
};

}  // namespace fernhold::platform
