#include "vncserver/platform/posix/PosixProcess.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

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
  timespec timeout{timeoutMilliseconds / 1000, (timeoutMilliseconds % 1000) * 1000000L};
  return sigtimedwait(&set, nullptr, &timeout) > 0;
}

std::string ExecutableFolder() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : path.parent_path().string();
}

}  // namespace fernhold::platform
