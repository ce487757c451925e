#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "vncserver/encoding/TranslateRect.h"

namespace fernhold {
namespace {

using Bytes = std::vector<uint8_t>;

// Fields: bpp, depth, big-endian, true colour, red/green/blue maxima, red/green/blue shifts.
const PixelFormat kScreen32{32, 32, 0, 1, 255, 255, 255, 16, 8, 0};
const PixelFormat kScreen555{16, 16, 0, 1, 31, 31, 31, 10, 5, 0};

// A little-endian screen with rows padded to a multiple of 4 bytes.
struct Screen {
  Bytes bits;
  ScreenImage image;
  Screen(int w, int h, const PixelFormat& pf) {
    const int stride = (w * pf.BytesPerPixel() + 3) / 4 * 4;
    bits.assign(static_cast<size_t>(stride) * h, 0);
    image = {bits.data(), w, h, stride, pf};
  }
  void Set(int x, int y, uint32_t v) {
    uint8_t* p = bits.data() + y * image.stride + x * image.format.BytesPerPixel();
    for (int i = 0; i < image.format.BytesPerPixel(); ++i)
      p[i] = static_cast<uint8_t>(v >> (8 * i));
  }
  void SetRgb(int x, int y, uint32_t r, uint32_t g, uint32_t b) {
    const PixelFormat& f = image.format;
    Set(x, y, (r << f.redShift) | (g << f.greenShift) | (b << f.blueShift));
  }
};

Bytes Translate(const Screen& s, int scale, const PixelFormat& target, TVNCRectItem r) {
  Bytes out(static_cast<size_t>((r.Right - r.Left) * (r.Bottom - r.Top) * target.BytesPerPixel()));
  TranslateRect(s.image, scale, target, r, out.data());
  return out;
}

struct PixelCase {
  const char* name;
  PixelFormat screen;
  uint32_t r, g, b;
  PixelFormat viewer;
  Bytes expected;
};

TEST(TranslateRect, SinglePixelsInOtherFormats) {
  const PixelFormat rgb565{16, 16, 0, 1, 31, 63, 31, 11, 5, 0};
  PixelFormat rgb565be = rgb565;
  rgb565be.bigEndian = 1;
  const PixelCase cases[] = {
      {"bgr233", kScreen32, 255, 128, 0, PixelFormat{8, 8, 0, 1, 7, 7, 3, 0, 3, 6}, {0x27}},
      {"565 white", kScreen32, 255, 255, 255, rgb565, {0xFF, 0xFF}},
      {"565 red", kScreen32, 255, 0, 0, rgb565, {0x00, 0xF8}},
      {"565 big-endian red", kScreen32, 255, 0, 0, rgb565be, {0xF8, 0x00}},
      {"555 to 888, 31 and 16", kScreen555, 31, 16, 0, kScreen32, {0x00, 0x84, 0xFF, 0x00}},
      {"888 big-endian",
       kScreen32,
       0x12,
       0x34,
       0x56,
       PixelFormat{32, 24, 1, 1, 255, 255, 255, 16, 8, 0},
       {0x00, 0x12, 0x34, 0x56}},
      {"888 to bgr, shifts 0/8/16",
       kScreen32,
       0x12,
       0x34,
       0x56,
       PixelFormat{32, 24, 0, 1, 255, 255, 255, 0, 8, 16},
       {0x12, 0x34, 0x56, 0x00}},
  };
  for (const PixelCase& c : cases) {
    Screen s(1, 1, c.screen);
    s.SetRgb(0, 0, c.r, c.g, c.b);
    EXPECT_EQ(Translate(s, 1, c.viewer, {0, 0, 1, 1}), c.expected) << c.name;
  }
}

// The per-pixel path rescales each channel as (viewerMax * c + nativeMax / 2) / nativeMax,
// for any maxima, not only powers of two minus one.
TEST(TranslateRect, PixelPathRescalesEveryChannelValueWithRounding) {
  const PixelFormat viewers[] = {PixelFormat{8, 8, 0, 1, 5, 2, 6, 0, 3, 5},
                                 PixelFormat{16, 16, 1, 1, 1000, 3, 9, 6, 0, 2},
                                 PixelFormat{32, 32, 1, 1, 65535, 100, 7, 16, 0, 7},
                                 PixelFormat{16, 15, 0, 1, 31, 31, 31, 0, 5, 10}};
  for (const PixelFormat& screenFormat : {kScreen32, kScreen555}) {
    const int levels = screenFormat.redMax + 1;
    Screen s(levels, 3, screenFormat);
    for (int c = 0; c < levels; ++c) {
      s.SetRgb(c, 0, c, 0, 0);
      s.SetRgb(c, 1, 0, c, 0);
      s.SetRgb(c, 2, 0, 0, c);
    }
    for (const PixelFormat& v : viewers) {
      const Bytes out = Translate(s, 1, v, {0, 0, levels, 3});
      const int bytes = v.BytesPerPixel();
      for (int y = 0; y < 3; ++y) {
        for (int c = 0; c < levels; ++c) {
          const uint16_t maxes[3] = {v.redMax, v.greenMax, v.blueMax};
          const uint8_t shifts[3] = {v.redShift, v.greenShift, v.blueShift};
          const uint32_t scaled = (maxes[y] * c + screenFormat.redMax / 2) / screenFormat.redMax;
          const uint32_t p = scaled << shifts[y];
          const uint8_t* got = &out[static_cast<size_t>((y * levels + c) * bytes)];
          for (int i = 0; i < bytes; ++i) {
            const int shift = v.bigEndian ? 8 * (bytes - 1 - i) : 8 * i;
            ASSERT_EQ(got[i], static_cast<uint8_t>(p >> shift))
                << "bpp " << int{v.bitsPerPixel} << " channel " << y << " value " << c;
          }
        }
      }
    }
  }
}

TEST(TranslateRect, ServerFormatGetsTheScreenBytesUnchanged) {
  std::mt19937 rng(3);
  for (const PixelFormat& f : {kScreen32, kScreen555}) {
    Screen s(23, 9, f);
    for (uint8_t& b : s.bits) b = static_cast<uint8_t>(rng());
    // The rectangle (5, 2)-(20, 8), byte for byte, padding bits included.
    const Bytes out = Translate(s, 1, f, {5, 2, 20, 8});
    const int bpp = f.BytesPerPixel();
    Bytes expected;
    for (int y = 2; y < 8; ++y) {
      const uint8_t* row = s.bits.data() + y * s.image.stride + 5 * bpp;
      expected.insert(expected.end(), row, row + 15 * bpp);
    }
    EXPECT_EQ(out, expected);
  }
}

// Scale 2 on 1920 x 1080: viewer rectangle (50, 25, 101, 49) is made from screen (100, 50) to
// (202, 98) only, each pixel the rounded mean of its 2 x 2 block.
TEST(TranslateRect, ScaleTwoAveragesEachBlockOfTheRectangleOnly) {
  Screen s(1920, 1080, kScreen32);
  for (int y = 0; y < 1080; ++y)
    for (int x = 0; x < 1920; ++x) {
      const bool inside = x >= 100 && x < 202 && y >= 50 && y < 98;
      if (inside)
        s.SetRgb(x, y, x & 0xFF, y & 0xFF, (x + y) % 2 ? 200 : 101);
      else
        s.SetRgb(x, y, 255, 255, 255);
    }
  for (const PixelFormat& viewer :
       {kScreen32, PixelFormat{32, 24, 1, 1, 255, 255, 255, 0, 8, 16}}) {
    const Bytes out = Translate(s, 2, viewer, {50, 25, 101, 49});
    for (int vy = 25; vy < 49; ++vy) {
      for (int vx = 50; vx < 101; ++vx) {
        // Red: mean of 2vx, 2vx+1 twice = 2vx + 0.5, rounded up. Green likewise. Blue: two of each.
        const uint32_t r = ((2 * vx) & 0xFF) + 1, g = ((2 * vy) & 0xFF) + 1, b = 151;
        const uint8_t* p = &out[static_cast<size_t>(((vy - 25) * 51 + (vx - 50)) * 4)];
        if (viewer.bigEndian)
          ASSERT_EQ((Bytes{p[1], p[2], p[3]}), (Bytes{uint8_t(b), uint8_t(g), uint8_t(r)}));
        else
          ASSERT_EQ((Bytes{p[0], p[1], p[2]}), (Bytes{uint8_t(b), uint8_t(g), uint8_t(r)}));
      }
    }
  }
}

TEST(TranslateRect, ScaleThreeNeverShowsTheLastColumn) {
  Screen s(1366, 6, kScreen555);
  for (int y = 0; y < 6; ++y) {
    for (int x = 0; x < 1362; ++x) s.SetRgb(x, y, 4, 4, 4);
    for (int x = 1362; x < 1365; ++x) s.SetRgb(x, y, 10, 20, 30);
    s.SetRgb(1365, y, 31, 31, 31);
  }
  const int framebufferWidth = 1366 / 3;
  ASSERT_EQ(framebufferWidth, 455);
  const Bytes out = Translate(s, 3, kScreen555, {453, 0, framebufferWidth, 2});
  const uint16_t plain = (4 << 10) | (4 << 5) | 4, edge = (10 << 10) | (20 << 5) | 30;
  EXPECT_EQ(out, (Bytes{uint8_t(plain), uint8_t(plain >> 8), uint8_t(edge), uint8_t(edge >> 8),
                        uint8_t(plain), uint8_t(plain >> 8), uint8_t(edge), uint8_t(edge >> 8)}));
}

// A 5-6-5 screen averaged at scale 2 and then converted: the mean is taken in screen units.
TEST(TranslateRect, ScaledRectangleIsConvertedToTheViewerFormat) {
  const PixelFormat rgb565{16, 16, 0, 1, 31, 63, 31, 11, 5, 0};
  Screen s(4, 2, rgb565);
  s.SetRgb(0, 0, 31, 63, 0);
  s.SetRgb(1, 0, 31, 0, 0);
  s.SetRgb(0, 1, 0, 63, 0);
  s.SetRgb(1, 1, 0, 0, 1);
  // Means 15.5 -> 16, 31.5 -> 32, 0.25 -> 0; then 16 * 255 / 31 -> 132, 32 * 255 / 63 -> 130.
  EXPECT_EQ(Translate(s, 2, kScreen32, {0, 0, 1, 1}), (Bytes{0, 130, 132, 0}));
}

TEST(TranslateRect, RectangleOutsideTheScreenGivesZeros) {
  Screen s(8, 8, kScreen32);
  std::fill(s.bits.begin(), s.bits.end(), 0x5A);
  EXPECT_EQ(Translate(s, 1, kScreen32, {4, 4, 9, 5}), Bytes(20, 0));
  EXPECT_EQ(Translate(s, 2, kScreen32, {0, 0, 5, 1}), Bytes(20, 0));
  // Inside: the channels are averaged; the byte outside every channel is not carried over.
  Bytes inside;
  for (int i = 0; i < 4; ++i) inside.insert(inside.end(), {0x5A, 0x5A, 0x5A, 0x00});
  EXPECT_EQ(Translate(s, 2, kScreen32, {0, 0, 4, 1}), inside);
}

}  // namespace
}  // namespace fernhold
