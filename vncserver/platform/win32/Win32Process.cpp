#include "vncserver/platform/win32/Win32Process.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <vector>

#include "vncserver/platform/win32/Win32Errors.h"

namespace fernhold::platform {
namespace {

// Manual-reset: once asked to stop, every later look sees it.
HANDLE StopEvent() {
  static const HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  return event;
}

BOOL WINAPI OnConsoleControl(DWORD control) {
  switch (control) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      SetEvent(StopEvent());
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The system ends the process as soon as this returns (or after its time-out): waiting
      // here gives the main thread the time to stop the server, and its exit ends the wait.
      SetEvent(StopEvent());
      Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void BlockTerminationSignals() {
  StopEvent();
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

bool TerminationRequested(int timeoutMilliseconds) {
  return WaitForSingleObject(StopEvent(), static_cast<DWORD>(timeoutMilliseconds)) ==
         WAIT_OBJECT_0;
}

void RequestTermination() { SetEvent(StopEvent()); }

void* TerminationEvent() { return StopEvent(); }

std::string ExecutablePath() {
  // The path may be longer than MAX_PATH; a full buffer means it was cut.
  std::vector<char> buffer(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameA(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) return std::string(buffer.data(), n);
    if (buffer.size() >= 32768) return {};
    buffer.resize(buffer.size() * 2);
  }
}

std::string ExecutableFolder() {
  const std::string path = ExecutablePath();
  const auto slash = path.find_last_of("\\/");
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

SingleInstanceLock::SingleInstanceLock(const std::string& name) : name_(name) {
  HANDLE mutex = CreateMutexA(nullptr, TRUE, name.c_str());
  const DWORD error = GetLastError();
  if (mutex == nullptr) {
    // Another account's copy made it and this one may not open it: held elsewhere too.
    if (error == ERROR_ACCESS_DENIED) {
      state_ = State::kHeldElsewhere;
    } else {
      error_ = "cannot create the mutex \"" + name + "\": " + SystemErrorText(error);
    }
    return;
  }
  mutex_ = mutex;
  state_ = error == ERROR_ALREADY_EXISTS ? State::kHeldElsewhere : State::kHeld;
}

SingleInstanceLock::~SingleInstanceLock() {
  if (mutex_ == nullptr) return;
  if (state_ == State::kHeld) ReleaseMutex(static_cast<HANDLE>(mutex_));
  CloseHandle(static_cast<HANDLE>(mutex_));
}

bool WriteOwnerOnlyFile(const std::string& path, const std::string& text) {
  // Full access for the file's owner, the system and administrators; nothing inherited.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(
          "D:P(A;;FA;;;OW)(A;;FA;;;SY)(A;;FA;;;BA)", SDDL_REVISION_1, &descriptor, nullptr)) {
    return false;
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE | WRITE_DAC, 0, &attributes,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  bool ok = file != INVALID_HANDLE_VALUE;
  if (ok) {
    // An existing file keeps its old rights through CREATE_ALWAYS: narrowed here, and cut
    // from what its folder hands down.
    PACL dacl = nullptr;
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    ok = GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) && present &&
         SetSecurityInfo(file, SE_FILE_OBJECT,
                         DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                         nullptr, dacl, nullptr) == ERROR_SUCCESS;
    size_t written = 0;
    while (ok && written < text.size()) {
      DWORD n = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size() - written, 1u << 20));
      ok = WriteFile(file, text.data() + written, chunk, &n, nullptr) != 0 && n > 0;
      written += n;
    }
    ok = CloseHandle(file) != 0 && ok;
  }
  LocalFree(descriptor);
  return ok;
}

}  // namespace fernhold::platform
