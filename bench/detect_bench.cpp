// Change detection on an unchanged 1920 x 1080 x 32 frame against a plain memcmp of the same two
// buffers. Run: fernhold_bench --benchmark_filter=UnchangedFrame
// The Ratio benchmark times both back to back in each iteration and reports detect / memcmp.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "vncserver/capture/DetectChanges.h"

namespace {

using fernhold::CaptureFrames;
using fernhold::TVNCRectItems;

struct UnchangedFrame {
  static constexpr int kWidth = 1920;
  static constexpr int kHeight = 1080;
  static constexpr int kStride = kWidth * 4;

  UnchangedFrame() : capture(static_cast<size_t>(kStride) * kHeight) {
    uint32_t seed = 12345;
    for (uint8_t& byte : capture) {
      seed = seed * 1103515245u + 12345u;
      byte = static_cast<uint8_t>(seed >> 24);
    }
    reference = capture;
  }
  CaptureFrames Frames() { return {capture.data(), reference.data(), kWidth, kHeight, kStride, 4}; }
  int Memcmp() const { return std::memcmp(capture.data(), reference.data(), capture.size()); }
  int Detect() {
    list.Clear();
    fernhold::DetectChanges(Frames(), {0, 0, kWidth, kHeight}, list);
    return list.Count();
  }

  std::vector<uint8_t> capture;
  std::vector<uint8_t> reference;
  TVNCRectItems list;
};

UnchangedFrame& Frame() {
  static UnchangedFrame frame;
  return frame;
}

void BM_MemcmpUnchangedFrame(benchmark::State& state) {
  UnchangedFrame& frame = Frame();
  for (auto _ : state) benchmark::DoNotOptimize(frame.Memcmp());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(frame.capture.size()));
}
BENCHMARK(BM_MemcmpUnchangedFrame)->Unit(benchmark::kMicrosecond);

void BM_DetectChangesUnchangedFrame(benchmark::State& state) {
  UnchangedFrame& frame = Frame();
  for (auto _ : state) benchmark::DoNotOptimize(frame.Detect());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(frame.capture.size()));
}
BENCHMARK(BM_DetectChangesUnchangedFrame)->Unit(benchmark::kMicrosecond);

void BM_DetectToMemcmpRatioUnchangedFrame(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  UnchangedFrame& frame = Frame();
  Clock::duration memcmpTime{};
  Clock::duration detectTime{};
  bool memcmpFirst = true;
  auto timed = [](auto&& run) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(run());
    return Clock::now() - start;
  };
  // Alternating the order keeps either side from always finding the other's cache leftovers.
  for (auto _ : state) {
    if (memcmpFirst) {
      memcmpTime += timed([&] { return frame.Memcmp(); });
      detectTime += timed([&] { return frame.Detect(); });
    } else {
      detectTime += timed([&] { return frame.Detect(); });
      memcmpTime += timed([&] { return frame.Memcmp(); });
    }
    memcmpFirst = !memcmpFirst;
  }
  state.counters["ratio"] =
      static_cast<double>(detectTime.count()) / static_cast<double>(memcmpTime.count());
}
BENCHMARK(BM_DetectToMemcmpRatioUnchangedFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
