/*
 * Wraps a few process-level POSIX calls. SIGINT and SIGTERM are blocked once and then collected
 * synchronously by a timed wait. The executable's folder is read from the /proc/self/exe link, and
 * files are written with owner-only permissions.
 */
#include "vncserver/platform/posix/PosixProcess.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace fernhold::platform {
namespace {
sigset_t TerminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void BlockTerminationSignals() {
  sigset_t set = TerminationSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A viewer that vanishes mid-send must not kill the process.
  signal(SIGPIPE, SIG_IGN);
}

bool TerminationRequested(int timeoutMilliseconds) {
  sigset_t set = TerminationSet();
  // Splits milliseconds into the seconds and nanoseconds timespec needs: 2500 becomes {2,
  // 500000000}.
  timespec timeout{timeoutMilliseconds / 1000, (timeoutMilliseconds % 1000) * 1000000L};
  // sigtimedwait takes the pending signal and returns its positive number; a timeout returns -1,
  // giving false.
  return sigtimedwait(&set, nullptr, &timeout) > 0;
}

std::string ExecutableFolder() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : path.parent_path().string();
}

bool WriteOwnerOnlyFile(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // The mode passed to open applies only when the file is created; fchmod also narrows a file that
  // already existed.
  const bool narrowed = ::fchmod(fd, 0600) == 0;
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  const bool closed = ::close(fd) == 0;
  return narrowed && closed && written == text.size();
}

}  // namespace fernhold::platform
