/*
 * Win32 service plumbing. ServiceHandle closes each manager or service handle on scope exit, so
 * registering a service, deleting it (stopping it first) or reading its account leaks nothing on
 * early returns. RunServiceDispatcher keeps the host's callbacks in a Dispatch on its own stack
 * and reaches it through the global `running`, because the dispatcher calls plain functions
 * (ServiceMain, OnControl). ServiceMain registers OnControl, reports start-pending and runs the
 * host's main. SetState, under Dispatch's lock, keeps the one SERVICE_STATUS that INTERROGATE
 * answers also resend.
 */
#include "vncserver/platform/win32/Win32Service.h"

#include <windows.h>

#include <mutex>
#include <utility>
#include <vector>

#include "vncserver/platform/win32/Win32Errors.h"
#include "vncserver/platform/win32/Win32Process.h"

namespace fernhold::platform {
namespace {

// Closes a service control manager's or a service's handle on every path.
class ServiceHandle {
 public:
  explicit ServiceHandle(SC_HANDLE handle) : handle_(handle) {}
  ~ServiceHandle() {
    if (handle_ != nullptr) CloseServiceHandle(handle_);
  }
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;
  explicit operator bool() const { return handle_ != nullptr; }
  SC_HANDLE get() const { return handle_; }

 private:
  SC_HANDLE handle_;
};

// Reads GetLastError at once, so it must be called straight after the failing call, before another
// call can overwrite the code.
std::string LastErrorText() { return SystemErrorText(GetLastError()); }

// The one service this process runs: the dispatcher calls plain functions, so what they need
// lives here.
struct Dispatch {
  std::string name;
  std::function<void()> main;
  std::function<bool(unsigned long)> control;
  SERVICE_STATUS_HANDLE status = nullptr;
  std::mutex lock;
  SERVICE_STATUS current{};
};
// Non-null only while RunServiceDispatcher runs; outside it ReportServiceState does nothing and
// OnControl answers ERROR_CALL_NOT_IMPLEMENTED.
Dispatch* running = nullptr;

void SetState(Dispatch& d, ServiceState state, int exitStatus) {
  std::lock_guard guard(d.lock);
  SERVICE_STATUS& s = d.current;
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = static_cast<DWORD>(state);
  // Controls are taken only while the service runs: a stop during the start would find no
  // server to stop yet.
  s.dwControlsAccepted =
      state == ServiceState::kRunning ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  // Example: exitStatus 3 reports ERROR_SERVICE_SPECIFIC_ERROR with specific code 3; exitStatus 0
  // reports NO_ERROR.
  s.dwWin32ExitCode = exitStatus == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  s.dwServiceSpecificExitCode = static_cast<DWORD>(exitStatus);
  const bool pending =
      state == ServiceState::kStartPending || state == ServiceState::kStopPending;
  // The checkpoint rises with each pending report so the service control manager sees progress:
  // three start-pending reports send 1, 2, 3, and the running report resets it to 0.
  s.dwCheckPoint = pending ? s.dwCheckPoint + 1 : 0;
  s.dwWaitHint = pending ? 5000 : 0;
  if (d.status != nullptr) SetServiceStatus(d.status, &s);
}

DWORD WINAPI OnControl(DWORD code, DWORD, void*, void*) {
  Dispatch* d = running;
  if (d == nullptr) return ERROR_CALL_NOT_IMPLEMENTED;
  // Answered here from the stored status, without asking the host's control.
  if (code == SERVICE_CONTROL_INTERROGATE) {
    std::lock_guard guard(d->lock);
    if (d->status != nullptr) SetServiceStatus(d->status, &d->current);
    return NO_ERROR;
  }
  // With no control callback, or one that returns false, the code counts as not handled.
  return d->control && d->control(code) ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}

void WINAPI ServiceMain(DWORD, char**) {
  Dispatch* d = running;
  if (d == nullptr) return;
  d->status = RegisterServiceCtrlHandlerExA(d->name.c_str(), OnControl, nullptr);
  // Without a status handle no state can be reported, so the host's main is not started.
  if (d->status == nullptr) return;
  SetState(*d, ServiceState::kStartPending, 0);
  // Runs on the service's thread; further states, down to kStopped, come from main through
  // ReportServiceState.
  d->main();
}

}  // namespace

std::string CurrentUserName() {
  char buffer[256] = {};
  DWORD size = sizeof buffer;
  if (!GetUserNameA(buffer, &size)) return {};
  // Terminates the buffer whatever GetUserNameA wrote.
  buffer[sizeof buffer - 1] = '\0';
  return buffer;
}

bool ServiceAccount(const std::string& serviceName, std::string& account) {
  ServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) return false;
  ServiceHandle service(OpenServiceA(manager.get(), serviceName.c_str(), SERVICE_ALL_ACCESS));
  if (!service) return false;
  DWORD needed = 0;
  // The first call has no buffer and fails, but it leaves the required size in `needed`; zero
  // means the service could not be queried at all.
  QueryServiceConfigA(service.get(), nullptr, 0, &needed);
  if (needed == 0) return false;
  std::vector<unsigned char> buffer(needed);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer.data());
  if (!QueryServiceConfigA(service.get(), config, needed, &needed)) return false;
  // A service without a start name yields an empty account, still counted as success.
  account = config->lpServiceStartName != nullptr ? config->lpServiceStartName : "";
  return true;
}

bool RegisterService(const std::string& serviceName, const std::string& displayName,
                     const std::string& commandLine, std::string& error) {
  ServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
  if (!manager) {
    error = LastErrorText();
    return false;
  }
  ServiceHandle service(CreateServiceA(
      manager.get(), serviceName.c_str(), displayName.c_str(), SERVICE_ALL_ACCESS,
      SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, commandLine.c_str(),
      nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!service) {
    error = LastErrorText();
    return false;
  }
  return true;
}

bool RemoveService(const std::string& serviceName, int waitMilliseconds, std::string& error) {
  ServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) {
    error = LastErrorText();
    return false;
  }
  ServiceHandle service(OpenServiceA(manager.get(), serviceName.c_str(),
                                     DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS));
  if (!service) {
    error = LastErrorText();
    return false;
  }
  // A running service marked for deletion would stay, serving, until someone stops it.
  SERVICE_STATUS status{};
  // Waits only when the stop was accepted, polling every 100 ms until stopped, the time is spent
  // or a query fails. Example: 250 ms allows three sleeps (waited 0, 100, 200). Deletion follows
  // either way.
  if (ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) {
    for (int waited = 0; waited < waitMilliseconds && status.dwCurrentState != SERVICE_STOPPED;
         waited += 100) {
      Sleep(100);
      if (!QueryServiceStatus(service.get(), &status)) break;
    }
  }
  if (!DeleteService(service.get())) {
    error = LastErrorText();
    return false;
  }
  return true;
}

bool RunServiceDispatcher(const std::string& serviceName, std::function<void()> serviceMain,
                          std::function<bool(unsigned long)> control, std::string& error) {
  Dispatch dispatch;
  dispatch.name = serviceName;
  dispatch.main = std::move(serviceMain);
  dispatch.control = std::move(control);
  running = &dispatch;
  // StartServiceCtrlDispatcherA takes a non-const name, so it gets a writable, terminated copy.
  std::vector<char> name(serviceName.begin(), serviceName.end());
  name.push_back('\0');
  const SERVICE_TABLE_ENTRYA table[] = {{name.data(), ServiceMain}, {nullptr, nullptr}};
  // Blocks until the service has stopped; `dispatch` lives on this stack, so `running` is cleared
  // only after this returns.
  const bool ok = StartServiceCtrlDispatcherA(table) != FALSE;
  if (!ok) error = LastErrorText();
  running = nullptr;
  return ok;
}

void ReportServiceState(ServiceState state, int exitStatus) {
  if (running != nullptr) SetState(*running, state, exitStatus);
}

void ReportEventLogError(const std::string& text) {
  const std::string path = ExecutablePath();
  const auto slash = path.find_last_of("\\/");
  const std::string source = slash == std::string::npos ? path : path.substr(slash + 1);
  // The source is the executable's file name after its last slash or backslash; an empty path
  // falls back to "fernhold".
  HANDLE log = RegisterEventSourceA(nullptr, source.empty() ? "fernhold" : source.c_str());
  if (log == nullptr) return;
  const char* strings[] = {text.c_str()};
  ReportEventA(log, EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
  DeregisterEventSource(log);
}

}  // namespace fernhold::platform
