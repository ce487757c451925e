#pragma once
// The kernel's random generator through getrandom(2): it blocks only until the pool is first
// initialised after boot and never runs dry afterwards.
#include "vncserver/platform/RandomSource.h"

namespace fernhold::platform {

class PosixRandom final : public RandomSource {
 public:
  // Thread-safe.
  void Fill(std::span<uint8_t> bytes) override;
};

}  // namespace fernhold::platform
