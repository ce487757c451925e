#pragma once
// The service's own part of a run under a service manager: what the service framework calls
// when the service starts, while it runs and for each control code, around the headless server.
// The framework (Win32Service on Windows) hands the states this reports to the service control
// manager; this part is the same everywhere and is tested without one.
#include <functional>
#include <mutex>

#include "demo/Headless.h"

namespace fernhold {

// The service control manager's view of the service.
enum class ServiceStatus { kStartPending, kRunning, kStopPending, kStopped };

// The control codes the service takes (the service control manager's numbers).
inline constexpr unsigned long kServiceControlStop = 1;
inline constexpr unsigned long kServiceControlShutdown = 5;

class TService_F {
 public:
  // report: hands a state to the service control manager (with kStopped the exit status).
  // wake: ends the server's wait at once (sets the event its main loop waits on).
  TService_F(std::function<void(ServiceStatus, int)> report, std::function<void()> wake);

  // The service's thread, from start to stop: ServiceStart (Running), then serve, which runs
  // the headless server with the hooks it is given until they say stop (ServiceExecute waits on
  // the stop control, not checking every millisecond), then the report of the end. hooks: the
  // host's (served, waitAndRun); Run adds the service's. Returns serve's exit status.
  int Run(const std::function<int(const ServeHooks&)>& serve, ServeHooks hooks);

  // The control handler's thread: stop and shutdown stop the service; true when the code was
  // taken. Pause and continue are not offered: a paused service that went on serving would
  // tell the administrator something untrue.
  bool Control(unsigned long code);
  // Running := false under RunLock, and the server's wait woken.
  void ServiceStop();
  bool Running() const;

 private:
  std::function<void(ServiceStatus, int)> report_;
  std::function<void()> wake_;
  mutable std::mutex RunLock;
  bool Running_ = false;
  // A stop that arrives while the server is still starting: the start then ends at once.
  bool stopAsked_ = false;
};

}  // namespace fernhold
