#include "vncserver/platform/recording/RecordingRandom.h"

namespace fernhold::platform {

RecordingRandom::RecordingRandom(uint64_t seed) : state_(seed) {}

void RecordingRandom::Fill(std::span<uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  if (failing_) throw ERandomUnavailable("recording random source set to fail");
  for (uint8_t& b : bytes) b = Next();
  given_ += bytes.size();
}

uint8_t RecordingRandom::Next() {
  if (!queued_.empty()) {
    const uint8_t b = queued_.front();
    queued_.pop_front();
    return b;
  }
  if (wordBytesLeft_ == 0) {
    // splitmix64: well spread from any seed, so prime searches and key draws behave as with
    // real randomness.
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    word_ = z ^ (z >> 31);
    wordBytesLeft_ = 8;
  }
  const auto b = static_cast<uint8_t>(word_);
  word_ >>= 8;
  --wordBytesLeft_;
  return b;
}

void RecordingRandom::Queue(const std::vector<uint8_t>& bytes) {
  std::lock_guard lock(mutex_);
  queued_.insert(queued_.end(), bytes.begin(), bytes.end());
}

void RecordingRandom::SetFailing(bool failing) {
  std::lock_guard lock(mutex_);
  failing_ = failing;
}

size_t RecordingRandom::QueuedLeft() const {
  std::lock_guard lock(mutex_);
  return queued_.size();
}

uint64_t RecordingRandom::BytesGiven() const {
  std::lock_guard lock(mutex_);
  return given_;
}

}  // namespace fernhold::platform
