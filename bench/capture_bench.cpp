// Screen capture cost on a 1920 x 1080 x 24 Xvfb: MIT-SHM against XGetImage, for the whole
// frame (what polling does every frame) and for one 64 x 64 block (a typical damage report).
// Real time: most of the work is the X server's, in another process.
// Run: build-<name>/bench/fernhold_bench --benchmark_filter=Capture
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/Xvfb.h"
#include "vncserver/platform/x11/X11Screen.h"

namespace {

using fernhold::TVNCRectItem;
using fernhold::platform::X11Screen;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

fernhold::test::Xvfb& CaptureServer() {
  static fernhold::test::Xvfb server(kWidth, kHeight, 24);
  return server;
}

void Capture(benchmark::State& state, bool useShm, TVNCRectItem area) {
  auto& server = CaptureServer();
  if (!server.Running()) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  X11Screen::Options options;
  options.useShm = useShm;
  X11Screen screen(server.Display(), options);
  std::string error;
  if (!screen.Open(error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  if (screen.UsingShm() != useShm) {
    state.SkipWithError("MIT-SHM is not usable here");
    return;
  }
  const int stride = kWidth * 4;
  std::vector<uint8_t> image(static_cast<size_t>(stride) * kHeight);
  for (auto _ : state) {
    if (!screen.Capture(area, image.data(), stride)) {
      state.SkipWithError("capture failed");
      break;
    }
    benchmark::DoNotOptimize(image.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * int64_t{area.Right - area.Left} *
                          (area.Bottom - area.Top) * 4);
}

const TVNCRectItem kFullFrame{0, 0, kWidth, kHeight};
const TVNCRectItem kBlock{512, 256, 576, 320};

BENCHMARK_CAPTURE(Capture, FullFrameShm, true, kFullFrame)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(Capture, FullFrameGetImage, false, kFullFrame)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(Capture, Block64Shm, true, kBlock)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(Capture, Block64GetImage, false, kBlock)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
