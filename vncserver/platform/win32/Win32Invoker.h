#pragma once
// The component's events on the main thread of a Windows program: a message-only window of the
// main thread receives a wake-up message, and its window procedure runs the calls that wait. So
// a plain GetMessage/DispatchMessage loop (a service's, a dialog's) runs them as well as the
// host's own WaitAndRun.
#include <atomic>
#include <string>

#include "vncserver/platform/Invoker.h"

namespace fernhold::platform {

class Win32Invoker final : public QueueInvoker {
 public:
  // On the main thread: the window belongs to the thread that creates it, and only that
  // thread's message loop receives its messages.
  Win32Invoker();
  // Runs the calls still waiting (on the main thread, where they belong), then destroys the
  // window; an Invoke after that returns without running its call, so nothing waits forever.
  ~Win32Invoker() override;
  Win32Invoker(const Win32Invoker&) = delete;
  Win32Invoker& operator=(const Win32Invoker&) = delete;

  // False when the window could not be created (the reason in Error()); calls then run only
  // through RunPending and WaitAndRun.
  bool Created() const { return window_ != nullptr; }
  const std::string& Error() const { return error_; }

  void RunPending() override;
  // Main thread: waits up to timeoutMilliseconds for a call or any window message, dispatches
  // the thread's messages and runs the calls that wait. wakeEvent (a HANDLE, may be null)
  // ends the wait too when it is set: a stop request is seen at once, not at the time-out.
  void WaitAndRun(int timeoutMilliseconds, void* wakeEvent = nullptr);

 private:
  void Queued() override;

  void* window_ = nullptr;  // HWND
  std::string error_;
  // A wake-up message is on its way; one is enough for any number of calls.
  std::atomic<bool> posted_{false};
};

}  // namespace fernhold::platform
