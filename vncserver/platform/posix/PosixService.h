#pragma once
// What a host needs from the system to run as a service under systemd and to keep to one copy:
// an advisory lock the kernel drops with the process, the service manager's notifications, the
// account running the process, and running a system command.
#include <string>
#include <vector>

namespace fernhold::platform {

// One copy per user: a lock on a file in the user's runtime folder ($XDG_RUNTIME_DIR, /run for
// root), held until the object dies or the process ends, whichever comes first.
class SingleInstanceLock {
 public:
  enum class State { kHeld, kHeldElsewhere, kUnavailable };

  // name: the lock's name, which becomes the file name (with ".lock").
  explicit SingleInstanceLock(const std::string& name);
  ~SingleInstanceLock();
  SingleInstanceLock(const SingleInstanceLock&) = delete;
  SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

  State state() const { return state_; }
  const std::string& path() const { return path_; }
  // Why the lock could not be taken (kUnavailable).
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  State state_ = State::kUnavailable;
  std::string path_;
  std::string error_;
};

// The name of the account running this process ("root", "alice"); empty when unknown.
std::string CurrentUserName();
// Whether systemd started this process (it sets INVOCATION_ID, and NOTIFY_SOCKET for
// Type=notify services).
bool StartedByServiceManager();
// Tells the service manager about the service ("READY=1", "STOPPING=1", "STATUS=..."); does
// nothing when the process was not started with a notification socket.
void NotifyServiceManager(const std::string& state);
// The running program file, absolute; empty when unknown.
std::string ExecutablePath();
// Sets an environment variable for this process and the libraries it uses (XAUTHORITY before
// the display is opened). Call before any thread is started.
void SetEnvironment(const std::string& name, const std::string& value);
// Runs a program (looked up in PATH) with arguments and waits for it; false with the reason
// (its exit status, or why it could not start) in error.
bool RunSystemCommand(const std::vector<std::string>& argv, std::string& error);

}  // namespace fernhold::platform
