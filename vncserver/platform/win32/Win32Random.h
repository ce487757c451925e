#pragma once
// The system's preferred generator through BCryptGenRandom: no provider to open or keep, and
// it does not run dry.
#include "vncserver/platform/RandomSource.h"

namespace fernhold::platform {

class Win32Random final : public RandomSource {
 public:
  // Thread-safe.
  void Fill(std::span<uint8_t> bytes) override;
};

}  // namespace fernhold::platform
