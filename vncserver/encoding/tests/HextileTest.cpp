#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "vncserver/encoding/VNCEncoder.h"

namespace fernhold {
namespace {

using Bytes = std::vector<uint8_t>;

// An 8-bit rectangle, painted pixel by pixel.
struct Rect8 {
  int w, h;
  Bytes px;
  Rect8(int width, int height, uint8_t fill = 0) : w(width), h(height), px(width * height, fill) {}
  uint8_t& at(int x, int y) { return px[y * w + x]; }
};

Bytes Hextile(const uint8_t* pixels, int w, int h, int bpp) {
  TVNCEncoder encoder;
  Bytes out(TVNCEncoder::HextileWorstCase(w, h, bpp / 8));
  out.resize(encoder.EncodeHextile(pixels, w, h, bpp, out.data()));
  return out;
}
Bytes Hextile(const Rect8& r) { return Hextile(r.px.data(), r.w, r.h, 8); }

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Fills the 16 x 16 tile whose left edge is at tileX with a two-colour checkerboard.
void Checkerboard(Rect8& r, int tileX, uint8_t a, uint8_t b) {
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) r.at(tileX + x, y) = ((x + y) % 2 == 0) ? a : b;
}

TEST(Hextile, SolidRectangleSendsItsColourOnceAcrossPartialTiles) {
  const uint32_t colour = 0x00A1B2C3;
  std::vector<uint32_t> px(40 * 20, colour);
  const Bytes out = Hextile(reinterpret_cast<const uint8_t*>(px.data()), 40, 20, 32);
  Bytes first = {0x02, 0, 0, 0, 0};
  std::memcpy(&first[1], &colour, 4);
  // Six tiles: 16, 16 and 8 wide; 16 and 4 high.
  EXPECT_EQ(out, Cat({first, {0x00, 0x00, 0x00, 0x00, 0x00}}));
}

TEST(Hextile, SinglePixelTile) {
  Rect8 r(16, 16, 0x00);
  r.at(3, 5) = 0x01;
  EXPECT_EQ(Hextile(r), (Bytes{0x0E, 0x00, 0x01, 0x01, 0x35, 0x00}));
}

TEST(Hextile, EqualCountsMakeTheSecondColourTheBackground) {
  Rect8 r(16, 16, 0xBB);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 16; ++x) r.at(x, y) = 0xAA;
  // Background BB, foreground AA, one 16 x 8 subrectangle at (0, 0).
  EXPECT_EQ(Hextile(r), (Bytes{0x0E, 0xBB, 0xAA, 0x01, 0x00, 0xF7}));
}

TEST(Hextile, ThreeColoursColourEachSubrectAndForgetTheForeground) {
  Rect8 r(48, 16, 0x00);
  r.at(1, 1) = 0x01;       // tile 0: two colours, foreground 01
  r.at(16 + 1, 1) = 0x01;  // tile 1: three colours
  r.at(16 + 2, 2) = 0x02;
  r.at(32 + 1, 1) = 0x01;  // tile 2: two colours again, same foreground
  EXPECT_EQ(Hextile(r), Cat({{0x0E, 0x00, 0x01, 0x01, 0x11, 0x00},
                             {0x18, 0x02, 0x01, 0x11, 0x00, 0x02, 0x22, 0x00},
                             {0x0C, 0x01, 0x01, 0x11, 0x00}}));
}

TEST(Hextile, CheckerboardGoesRawAndTheNextTileSendsItsBackgroundAgain) {
  // Tiles: solid 00, checkerboard, solid 00, checkerboard, solid 01. The checkerboard's own
  // background would be 01, so a viewer-side colour of either 00 or 01 after a raw tile is a guess.
  Rect8 r(80, 16, 0x00);
  Checkerboard(r, 16, 0x00, 0x01);
  Checkerboard(r, 48, 0x00, 0x01);
  for (int y = 0; y < 16; ++y)
    for (int x = 64; x < 80; ++x) r.at(x, y) = 0x01;
  Bytes raw = {0x01};
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) raw.push_back(r.at(16 + x, y));
  // 128 subrectangles would need 257 bytes, more than the 256 raw bytes.
  EXPECT_EQ(Hextile(r), Cat({{0x02, 0x00}, raw, {0x02, 0x00}, raw, {0x02, 0x01}}));
}

TEST(Hextile, LShapeTakesTheTallCandidateOnEqualAreas) {
  Rect8 r(16, 16, 0x00);
  for (int i = 0; i < 4; ++i) r.at(i, 0) = r.at(0, i) = 0x07;
  // 1 x 4 at (0, 0), then 3 x 1 at (1, 0).
  EXPECT_EQ(Hextile(r), (Bytes{0x0E, 0x00, 0x07, 0x02, 0x00, 0x03, 0x10, 0x20}));
}

TEST(Hextile, WideCandidateWinsWhenLarger) {
  Rect8 r(16, 16, 0x00);
  for (int x = 2; x < 10; ++x) r.at(x, 4) = r.at(x, 5) = 0x03;  // 8 x 2 block
  r.at(2, 6) = 0x03;                                            // tall candidate: 1 x 3
  EXPECT_EQ(Hextile(r), (Bytes{0x0E, 0x00, 0x03, 0x02, 0x24, 0x71, 0x26, 0x00}));
}

// Whatever the content, the output stays inside the worst-case bound the caller allocates.
TEST(Hextile, OutputNeverPassesTheWorstCase) {
  std::mt19937 rng(7);
  for (int bpp : {8, 16, 32}) {
    for (auto [w, h] : {std::pair{16, 16}, {37, 23}, {1, 1}, {64, 17}}) {
      for (int colours : {2, 3, 256}) {
        const int bytes = bpp / 8;
        Bytes px(static_cast<size_t>(w * h * bytes));
        for (size_t i = 0; i < px.size(); i += bytes) {
          const uint8_t c = static_cast<uint8_t>(rng() % colours);
          for (int b = 0; b < bytes; ++b) px[i + b] = c;
        }
        const size_t worst = TVNCEncoder::HextileWorstCase(w, h, bytes);
        Bytes out(worst + 64, 0xEE);
        TVNCEncoder encoder;
        const size_t n = encoder.EncodeHextile(px.data(), w, h, bpp, out.data());
        EXPECT_LE(n, worst);
        for (size_t i = worst; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE) << "wrote past the end";
      }
    }
  }
}

}  // namespace
}  // namespace fernhold
