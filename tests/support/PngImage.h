#pragma once
// PNG files as screen images: the screenshots under tests/data/screens feed encoder tests,
// benchmarks and the X clients that put them on a virtual display.
#include <cstdint>
#include <string>
#include <vector>

namespace fernhold::test {

// Pixels are 0x00RRGGBB, row-major, no padding: the X server's 24-bit TrueColor layout, which is
// also the server's native screen format on a little-endian host. Any PNG colour type and depth
// is accepted; 16-bit channels keep their high byte and an alpha channel is dropped.
struct PngImage {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;
  std::string error;  // why loading failed; pixels is then empty

  bool Empty() const { return pixels.empty(); }
  uint32_t At(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
  const uint8_t* Bytes() const { return reinterpret_cast<const uint8_t*>(pixels.data()); }
};

PngImage LoadPng(const std::string& path);

// A screenshot of tests/data/screens by file name, e.g. "mixed-1080p.png".
PngImage LoadScreen(const std::string& name);

}  // namespace fernhold::test
