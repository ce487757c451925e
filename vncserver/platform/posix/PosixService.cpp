#include "vncserver/platform/posix/PosixService.h"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

extern char** environ;

namespace fernhold::platform {
namespace {

std::string ErrnoText(int error) { return std::system_category().message(error); }

// The folder for the lock: the runtime folder systemd-logind makes for the user; root's is
// /run. Without either (a user outside a login session) a private folder in /tmp, which must be
// the user's own: another user who made it first could otherwise hold our lock.
bool LockFolder(std::string& folder, std::string& error) {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    folder = runtime;
    return true;
  }
  if (::geteuid() == 0) {
    folder = "/run";
    return true;
  }
  folder = "/tmp/fernhold-" + std::to_string(::geteuid());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    error = folder + ": " + ErrnoText(errno);
    return false;
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0) {
    error = folder + " is not a private folder of this user";
    return false;
  }
  return true;
}

}  // namespace

SingleInstanceLock::SingleInstanceLock(const std::string& name) {
  std::string folder;
  if (!LockFolder(folder, error_)) return;
  path_ = folder + "/" + name + ".lock";
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) {
    error_ = path_ + ": " + ErrnoText(errno);
    return;
  }
  // An flock, not a pid file: the kernel drops it when the process dies, however it dies, so a
  // crash never leaves a stale lock behind.
  if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
    state_ = State::kHeld;
  } else if (errno == EWOULDBLOCK) {
    state_ = State::kHeldElsewhere;
  } else {
    error_ = path_ + ": " + ErrnoText(errno);
  }
}

SingleInstanceLock::~SingleInstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::string CurrentUserName() {
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    return "";
  }
  return found->pw_name;
}

bool StartedByServiceManager() {
  for (const char* name : {"INVOCATION_ID", "NOTIFY_SOCKET"}) {
    if (const char* value = std::getenv(name); value && *value) return true;
  }
  return false;
}

void NotifyServiceManager(const std::string& state) { sd_notify(0, state.c_str()); }

std::string ExecutablePath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : path.string();
}

void SetEnvironment(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

bool RunSystemCommand(const std::vector<std::string>& argv, std::string& error) {
  if (argv.empty()) {
    error = "no command";
    return false;
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (int rc = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ); rc != 0) {
    error = argv[0] + ": " + ErrnoText(rc);
    return false;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      error = argv[0] + ": " + ErrnoText(errno);
      return false;
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  std::string command;
  for (const auto& a : argv) command += (command.empty() ? "" : " ") + a;
  error = WIFEXITED(status) ? command + " ended with status " + std::to_string(WEXITSTATUS(status))
                            : command + " was ended by signal " + std::to_string(WTERMSIG(status));
  return false;
}

}  // namespace fernhold::platform
