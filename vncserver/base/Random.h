#pragma once
// The process-wide pseudo-random source: a 32-bit linear congruential generator, seeded from
// the clock. One output gives its state away, so it serves only values nobody gains by
// predicting (session ids); challenges and key-exchange secrets come from the platform's
// cryptographic generator (platform::RandomSource).
#include <cstdint>

namespace fernhold {

// Thread-safe: reseeding and drawing share one lock.
void ReseedRandom();
// Thread-safe. Returns a value in [0, Limit).
uint32_t RandomBelow(uint32_t Limit);
// For tests: sets the seed directly.
void SetRandomSeed(uint32_t seed);

}  // namespace fernhold
