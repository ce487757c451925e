/*
 * Runs the server between status reports and lets another thread stop it. Running_ and stopAsked_
 * are shared between the thread in Run and the one calling Control, and are read and written only
 * under RunLock; the server checks them through stopRequested.
 */
#include "demo/ServiceModule.h"

#include <utility>

namespace fernhold {

TService_F::TService_F(std::function<void(ServiceStatus, int)> report,
                       std::function<void()> wake)
    : report_(std::move(report)), wake_(std::move(wake)) {}

int TService_F::Run(const std::function<int(const ServeHooks&)>& serve, ServeHooks hooks) {
  report_(ServiceStatus::kStartPending, 0);
  {
    std::lock_guard lock(RunLock);
    // If ServiceStop came first, Running_ stays false here, so serve is skipped and kStopped is
    // reported with status 0.
    Running_ = !stopAsked_;
  }
  hooks.stopRequested = [this] { return !Running(); };
  // The server says when it listens and when it stops; the service control manager hears it
  // as the service's start and stop.
  hooks.notifyService = [this, host = hooks.notifyService](const std::string& state) {
    if (host) host(state);
    if (state.rfind("READY=1", 0) == 0) report_(ServiceStatus::kRunning, 0);
    if (state.rfind("STOPPING=1", 0) == 0) report_(ServiceStatus::kStopPending, 0);
  };
  const int status = Running() ? serve(hooks) : 0;
  {
    std::lock_guard lock(RunLock);
    Running_ = false;
  }
  report_(ServiceStatus::kStopped, status);
  return status;
}

bool TService_F::Control(unsigned long code) {
  if (code != kServiceControlStop && code != kServiceControlShutdown) return false;
  ServiceStop();
  return true;
}

void TService_F::ServiceStop() {
  {
    std::lock_guard lock(RunLock);
    Running_ = false;
    stopAsked_ = true;
  }
  if (wake_) wake_();
}

bool TService_F::Running() const {
  std::lock_guard lock(RunLock);
  return Running_;
}

}  // namespace fernhold
