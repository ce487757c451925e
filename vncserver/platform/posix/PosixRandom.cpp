#include "vncserver/platform/posix/PosixRandom.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace fernhold::platform {

void PosixRandom::Fill(std::span<uint8_t> bytes) {
  size_t filled = 0;
  while (filled < bytes.size()) {
    // Requests above 256 bytes may be cut short, and a signal may interrupt any of them.
    const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw ERandomUnavailable(std::string("getrandom: ") + std::strerror(errno));
    }
    filled += static_cast<size_t>(n);
  }
}

}  // namespace fernhold::platform
