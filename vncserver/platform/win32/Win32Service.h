#pragma once
// The Windows service framework for a host: registering and removing the service with the
// service control manager, the account it runs as, the dispatcher that runs it and the status
// it reports, and the event log for a start the service control manager did not make.
#include <functional>
#include <string>

namespace fernhold::platform {

// The name of the account running this process (GetUserNameA, 256 characters); empty when
// unknown.
std::string CurrentUserName();

// The account the installed service runs as (lpServiceStartName of QueryServiceConfigA, asked
// for its size first). False when the service control manager or the service cannot be opened
// with all access, or the configuration cannot be read.
bool ServiceAccount(const std::string& serviceName, std::string& account);

// CreateServiceA for commandLine: a service in its own process, started automatically, normal
// error severity, not interactive, as LocalSystem. False with the system's error text.
bool RegisterService(const std::string& serviceName, const std::string& displayName,
                     const std::string& commandLine, std::string& error);
// Stops the service when it runs (waiting up to waitMilliseconds for it to end) and deletes
// it. False with the system's error text.
bool RemoveService(const std::string& serviceName, int waitMilliseconds, std::string& error);

// The states the service reports (the system's SERVICE_* values).
enum class ServiceState : unsigned long {
  kStopped = 1,
  kStartPending = 2,
  kStopPending = 3,
  kRunning = 4,
};

// Connects this process to the service control manager and runs the service named
// serviceName: serviceMain on the service's thread, control for each control code (on the
// dispatcher's thread; true when handled). Returns once the service has stopped; false with the
// system's error text when the process was not started by the service control manager.
bool RunServiceDispatcher(const std::string& serviceName, std::function<void()> serviceMain,
                          std::function<bool(unsigned long)> control, std::string& error);
// From serviceMain: tells the service control manager the service's state; exitStatus is the
// program's exit status with kStopped (non-zero: a service-specific error).
void ReportServiceState(ServiceState state, int exitStatus = 0);

// An error entry in the Windows event log, under the program file's name as its source.
void ReportEventLogError(const std::string& text);

}  // namespace fernhold::platform
