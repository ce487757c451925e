// Translation and encoding of whole 1920 x 1080 frames: two generated ones, an office-like
// desktop (flat background, a window of dark anti-aliased text on white, a task bar) and a
// photo-like one (smooth multi-colour noise over the screen, a window on top), and the two
// real screenshots of tests/data/screens (a text document; a photo wallpaper with two text
// windows and a task bar). ZRLE is compared with the same ZRLE encode on zlib's default level
// and strategy, measured in the same run with the same zlib.
//
// Run: build-<dir>/bench/fernhold_bench --benchmark_filter='Translate|Hextile|Zrle|Deflate'
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "tests/support/PngImage.h"
#include "vncserver/encoding/TranslateRect.h"
#include "vncserver/encoding/VNCEncoder.h"

namespace fernhold {
namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

uint32_t Hash(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352d;
  x ^= x >> 15;
  x *= 0x846ca68b;
  x ^= x >> 16;
  return x;
}

struct Frame {
  std::vector<uint32_t> px = std::vector<uint32_t>(size_t{kWidth} * kHeight);
  uint32_t& at(int x, int y) { return px[size_t(y) * kWidth + x]; }
  void Fill(int x0, int y0, int x1, int y1, uint32_t c) {
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) at(x, y) = c;
  }
  // A window: title bar, white body, lines of dark text with anti-aliased edges, set in a font
  // of 80 glyphs as real text reuses its letters.
  void Window(int x0, int y0, int x1, int y1) {
    Fill(x0, y0, x1, y0 + 30, 0x2D5F9A);
    Fill(x0, y0 + 30, x1, y1, 0xFFFFFF);
    const uint32_t ink[] = {0x202020, 0x5A5A5A, 0x9C9C9C, 0xD0D0D0};
    for (int line = 0; y0 + 44 + line * 18 + 13 < y1; ++line) {
      const int ty = y0 + 44 + line * 18;
      int tx = x0 + 12;
      for (int ch = 0; tx + 8 < x1 - 12; ++ch, tx += 8) {
        const uint32_t pick = Hash(uint32_t(line * 131 + ch));
        if (pick % 6 == 0) continue;  // a space between words
        const uint32_t glyph = pick % 80;
        for (int gy = 0; gy < 11; ++gy)
          for (int gx = 0; gx < 6; ++gx) {
            const uint32_t bit = Hash(glyph * 1000 + uint32_t(gy * 6 + gx));
            if (bit % 3 == 0) at(tx + gx, ty + gy) = ink[bit % 4];
          }
      }
    }
  }
};

Frame OfficeFrame() {
  Frame f;
  f.Fill(0, 0, kWidth, kHeight, 0x3A6EA5);
  f.Window(220, 110, 1500, 920);
  f.Fill(0, kHeight - 40, kWidth, kHeight, 0x2B2B2B);
  for (int i = 0; i < 12; ++i)  // task bar icons with a gradient
    for (int y = 0; y < 28; ++y)
      for (int x = 0; x < 28; ++x)
        f.at(60 + i * 44 + x, kHeight - 34 + y) =
            (Hash(uint32_t(i)) & 0xFFFFFF) ^ uint32_t(y * 0x030201);
  return f;
}

Frame PhotoFrame() {
  Frame f;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const double u = x / 97.0, v = y / 71.0;
      auto channel = [&](double a, double b, double c) {
        const double s = 127.5 + 60 * std::sin(u * a + v * b) + 50 * std::cos(u * b - v * c + a) +
                         (Hash(uint32_t(y * kWidth + x) * 3 + uint32_t(a)) % 9) - 4.0;
        return uint32_t(std::fmin(255.0, std::fmax(0.0, s)));
      };
      f.at(x, y) =
          channel(1.0, 0.7, 1.3) << 16 | channel(0.6, 1.1, 0.9) << 8 | channel(1.4, 0.5, 0.8);
    }
  f.Window(600, 300, 1300, 760);
  return f;
}

// A screenshot as a frame; a file that cannot be read, or has another size, leaves the frame
// empty with the reason in error.
Frame ScreenFrame(const char* name, std::string& error) {
  test::PngImage png = test::LoadScreen(name);
  if (!png.Empty() && (png.width != kWidth || png.height != kHeight))
    png.error = std::string(name) + " is not " + std::to_string(kWidth) + "x" +
                std::to_string(kHeight);
  error = png.error;
  Frame f;
  f.px = error.empty() ? std::move(png.pixels) : std::vector<uint32_t>{};
  return f;
}

// Frames by benchmark argument: 0 office, 1 photo (generated), 2 document, 3 mixed (real).
constexpr const char* kFrameNames[] = {"office", "photo", "document", "mixed"};

struct Frames {
  Frame frame[4];
  std::string error[4];
  Frames() {
    frame[0] = OfficeFrame();
    frame[1] = PhotoFrame();
    frame[2] = ScreenFrame("document-1080p.png", error[2]);
    frame[3] = ScreenFrame("mixed-1080p.png", error[3]);
  }
};

const Frames& AllFrames() {
  static const Frames frames;
  return frames;
}

// The frame of the benchmark's first argument, labelled with its name; null (and the
// benchmark skipped) when a screenshot could not be loaded.
const Frame* FrameFor(benchmark::State& state) {
  const Frames& frames = AllFrames();
  const int i = int(state.range(0));
  if (frames.frame[i].px.empty()) {
    state.SkipWithError(frames.error[i].c_str());
    return nullptr;
  }
  state.SetLabel(kFrameNames[i]);
  return &frames.frame[i];
}

void EveryFrame(benchmark::internal::Benchmark* b) {
  b->ArgName("frame")->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
}

PixelFormat Native() { return PixelFormat{32, 24, 0, 1, 255, 255, 255, 16, 8, 0}; }

ScreenImage Image(const Frame& f) {
  return {reinterpret_cast<const uint8_t*>(f.px.data()), kWidth, kHeight, kWidth * 4, Native()};
}

const uint8_t* Bytes(const Frame& f) { return reinterpret_cast<const uint8_t*>(f.px.data()); }

// Formats: 0 the server's own, 1 5-6-5, 2 BGR233, 3 32-bit big-endian.
PixelFormat Viewer(int i) {
  switch (i) {
    case 1:
      return PixelFormat{16, 16, 0, 1, 31, 63, 31, 11, 5, 0};
    case 2:
      return PixelFormat{8, 8, 0, 1, 7, 7, 3, 0, 3, 6};
    case 3:
      return PixelFormat{32, 24, 1, 1, 255, 255, 255, 16, 8, 0};
    default:
      return Native();
  }
}

void BM_TranslateRect(benchmark::State& state) {
  const PixelFormat target = Viewer(int(state.range(0)));
  const int scale = int(state.range(1));
  const ScreenImage image = Image(AllFrames().frame[0]);
  const TVNCRectItem r{0, 0, kWidth / scale, kHeight / scale};
  std::vector<uint8_t> out(size_t(r.Right) * r.Bottom * target.BytesPerPixel());
  for (auto _ : state) {
    TranslateRect(image, scale, target, r, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * int64_t{kWidth} * kHeight);
}
BENCHMARK(BM_TranslateRect)
    ->ArgNames({"format", "scale"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({2, 1})
    ->Args({3, 1})
    ->Args({0, 2})
    ->Args({1, 2})
    ->Unit(benchmark::kMillisecond);

void BM_Hextile(benchmark::State& state) {
  const Frame* f = FrameFor(state);
  if (!f) return;
  TVNCEncoder encoder;
  std::vector<uint8_t> out(TVNCEncoder::HextileWorstCase(kWidth, kHeight, 4));
  size_t n = 0;
  for (auto _ : state) {
    n = encoder.EncodeHextile(Bytes(*f), kWidth, kHeight, 32, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * int64_t{kWidth} * kHeight);
  state.counters["bytes"] = double(n);
}
BENCHMARK(BM_Hextile)->Apply(EveryFrame);

// Deflating the raw frame, for scale: what plain compression of the same bytes costs.
void BM_DeflateRaw(benchmark::State& state) {
  const Frame* f = FrameFor(state);
  if (!f) return;
  std::vector<uint8_t> out(compressBound(uLong(f->px.size() * 4)));
  size_t n = 0;
  for (auto _ : state) {
    uLongf len = uLongf(out.size());
    compress2(out.data(), &len, Bytes(*f), uLong(f->px.size() * 4), Z_DEFAULT_COMPRESSION);
    n = len;
  }
  state.SetItemsProcessed(state.iterations() * int64_t{kWidth} * kHeight);
  state.counters["bytes"] = double(n);
}
BENCHMARK(BM_DeflateRaw)->Apply(EveryFrame);

// CPU time, so that other processes on a busy machine do not tilt the ratio.
double CpuSeconds() { return double(std::clock()) / CLOCKS_PER_SEC; }

// A fresh session's whole-frame ZRLE encode with the given deflate profile; returns the bytes.
size_t EncodeZrle(const Frame& f, DeflateProfile profile, TMemOutStream& out) {
  TVNCEncoder encoder(profile);
  out.Clear();
  return encoder.EncodeZRLE(Bytes(f), kWidth, kHeight, Native(), out);
}

// The server's tuned ZRLE against the yardstick, ZRLE on zlib's default level and strategy.
// Every iteration encodes the frame both ways, each with a fresh session so that no frame
// borrows from the previous one's history; the yardstick runs with the benchmark's clock
// paused, so time and items/s are the tuned encoder's, and both are timed in CPU seconds.
void BM_Zrle(benchmark::State& state) {
  const Frame* f = FrameFor(state);
  if (!f) return;
  TMemOutStream out(1024);
  size_t n = 0, baseBytes = 0;
  double seconds = 0, baseSeconds = 0;
  for (auto _ : state) {
    double start = CpuSeconds();
    n = EncodeZrle(*f, DeflateProfile::kTuned, out);
    seconds += CpuSeconds() - start;
    state.PauseTiming();
    start = CpuSeconds();
    baseBytes = EncodeZrle(*f, DeflateProfile::kZlibDefault, out);
    baseSeconds += CpuSeconds() - start;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * int64_t{kWidth} * kHeight);
  state.counters["bytes"] = double(n);
  state.counters["base_bytes"] = double(baseBytes);
  state.counters["base_ms"] = 1000 * baseSeconds / double(state.iterations());
  state.counters["size_vs_base"] = double(n) / double(baseBytes);
  state.counters["time_vs_base"] = seconds / baseSeconds;
}
BENCHMARK(BM_Zrle)->Apply(EveryFrame);

}  // namespace
}  // namespace fernhold
