#include "vncserver/platform/win32/Win32Random.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace fernhold::platform {

void Win32Random::Fill(std::span<uint8_t> bytes) {
  // The length is a ULONG: a larger buffer goes in parts.
  constexpr size_t kMaxPart = 1u << 30;
  for (size_t filled = 0; filled < bytes.size();) {
    const size_t part = std::min(kMaxPart, bytes.size() - filled);
    const NTSTATUS status = BCryptGenRandom(nullptr, bytes.data() + filled,
                                            static_cast<ULONG>(part),
                                            BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) {
      char text[16];
      std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(status));
      throw ERandomUnavailable(std::string("BCryptGenRandom: status ") + text);
    }
    filled += part;
  }
}

}  // namespace fernhold::platform
