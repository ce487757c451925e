#pragma once
// Runs the component's events on the Qt main thread. The thread that raises an event waits for
// it; the main thread never does: a handler that needs a user's answer (the incoming-connection
// query) defers its call, returns to the event loop, and completes the call when the answer
// comes, which is when the raising thread goes on.
#include <QObject>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "vncserver/platform/Invoker.h"

namespace fernhold::gui {

class QtInvoker final : public QObject, public platform::Invoker {
 public:
  // Main thread: the thread that constructs it is the one events run on.
  QtInvoker();
  ~QtInvoker() override;

  void Invoke(const std::function<void()>& fn) override;
  void RunPending() override;

  // Main thread, inside a call being run: the thread that raised it keeps waiting after the
  // call returns, until the returned completion is run (once, on the main thread). Empty when
  // the running call cannot wait (it was made on the main thread itself).
  std::function<void()> Defer();
  // Main thread, inside a call being run: the thread that raised it.
  std::thread::id Caller() const { return current_ ? current_->caller : std::thread::id(); }

 private:
  struct Call {
    const std::function<void()>* fn = nullptr;
    std::thread::id caller;
    bool deferred = false;
    bool done = false;
  };
  void Complete(const std::shared_ptr<Call>& call);

  std::thread::id mainThread_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::deque<std::shared_ptr<Call>> queue_;
  std::shared_ptr<Call> current_;  // main thread only
};

}  // namespace fernhold::gui
