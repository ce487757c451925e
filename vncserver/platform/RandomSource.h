#pragma once
// The system's cryptographic random generator: everything an eavesdropper or a guesser must not
// predict (challenges, key-exchange secrets) comes from here.
#include <cstdint>
#include <span>
#include <stdexcept>

namespace fernhold::platform {

// Raised when the system cannot supply random bytes. Nothing built from a partly filled
// buffer may be used, so the operation that asked ends instead.
class ERandomUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Thread-safe. Fills all of bytes, or throws ERandomUnavailable.
  virtual void Fill(std::span<uint8_t> bytes) = 0;
};

// Four bytes of source as one number, every value equally likely.
inline uint32_t RandomWord(RandomSource& source) {
  uint8_t bytes[4];
  source.Fill(bytes);
  return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

}  // namespace fernhold::platform
