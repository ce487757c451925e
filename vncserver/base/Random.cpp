/*
 * A process-wide linear congruential generator behind one mutex: seeded from clock ticks or a
 * fixed value, stepped by RandomBelow.
 */
#include "vncserver/base/Random.h"

#include <chrono>
#include <mutex>

namespace fernhold {
namespace {
std::mutex g_randomMutex;
uint32_t g_seed = 0;
}  // namespace

void ReseedRandom() {
  auto ticks = std::chrono::high_resolution_clock::now().time_since_epoch().count();
  std::lock_guard lock(g_randomMutex);
  g_seed = static_cast<uint32_t>(ticks);
}

void SetRandomSeed(uint32_t seed) {
  std::lock_guard lock(g_randomMutex);
  g_seed = seed;
}

uint32_t RandomBelow(uint32_t Limit) {
  std::lock_guard lock(g_randomMutex);
  g_seed = g_seed * 134775813u + 1u;
  // Scales the 32-bit state into [0, Limit): a state of 0x80000000 with Limit 10 gives 5.
  return static_cast<uint32_t>((uint64_t{g_seed} * Limit) >> 32);
}

}  // namespace fernhold
