#pragma once
// A random source for tests: it hands out queued bytes first, then a fixed pseudo-random
// sequence, and counts what it gave, so a test can tell which bytes reached the wire and
// whether they came from this source at all.
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "vncserver/platform/RandomSource.h"

namespace fernhold::platform {

class RecordingRandom final : public RandomSource {
 public:
  // seed picks the sequence that follows the queued bytes.
  explicit RecordingRandom(uint64_t seed = 1);

  // RandomSource. Thread-safe. Throws ERandomUnavailable while set to fail.
  void Fill(std::span<uint8_t> bytes) override;

  // Test controls and observations. Thread-safe.
  // The next bytes handed out, in order, before any of the sequence.
  void Queue(const std::vector<uint8_t>& bytes);
  // Makes every Fill throw, as a system without a working generator would.
  void SetFailing(bool failing);
  // Queued bytes not handed out yet.
  size_t QueuedLeft() const;
  // All bytes handed out so far.
  uint64_t BytesGiven() const;

 private:
  uint8_t Next();  // lock held

  mutable std::mutex mutex_;
  std::deque<uint8_t> queued_;
  uint64_t state_;
  uint64_t word_ = 0;
  int wordBytesLeft_ = 0;
  uint64_t given_ = 0;
  bool failing_ = false;
};

}  // namespace fernhold::platform
