#pragma once
// The process-wide pseudo-random source: a 32-bit linear congruential generator.
// Not for secrets beyond what the protocol itself demands (VNC challenge, DH numbers, ids).
#include <cstdint>

namespace fernhold {

// Thread-safe: reseeding and drawing share one lock.
void ReseedRandom();
// Thread-safe. Returns a value in [0, Limit).
uint32_t RandomBelow(uint32_t Limit);
// For tests: sets the seed directly.
void SetRandomSeed(uint32_t seed);

}  // namespace fernhold
