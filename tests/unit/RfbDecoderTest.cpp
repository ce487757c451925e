// The decoder is checked against byte strings built by hand from the protocol's description.
#include "tests/support/RfbDecoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/unit/Deflater.h"

namespace fernhold::test {
namespace {

using Bytes = std::vector<uint8_t>;
using Pixels = std::vector<uint32_t>;

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// ---- Pixel formats ------------------------------------------------------------------------------

TEST(WireFormatTest, RecordRoundTripsThroughSixteenBytes) {
  const Bytes record = {16, 15, 1, 1, 0, 31, 0, 31, 0, 31, 10, 5, 0, 0, 0, 0};
  WireFormat f = WireFormat::FromWire(record.data());
  EXPECT_EQ(f.bpp, 16);
  EXPECT_EQ(f.depth, 15);
  EXPECT_TRUE(f.bigEndian);
  EXPECT_TRUE(f.trueColour);
  EXPECT_EQ(f.redMax, 31);
  EXPECT_EQ(f.redShift, 10);
  Bytes back(16, 0xEE);
  f.ToWire(back.data());
  EXPECT_EQ(back, record);
  EXPECT_EQ(WireFormat::FromPixelFormat(f.ToPixelFormat()), f);
}

TEST(WireFormatTest, ToRgbScalesEveryChannelToEightBits) {
  struct Case {
    WireFormat fmt;
    uint32_t pixel, rgb;
  };
  const Case cases[] = {
      {Format32(), 0x00123456, 0x123456},
      {Format16(), 0xF800, 0xFF0000},               // red at full
      {Format16(), 0x07E0, 0x00FF00},               // green at full
      {Format16(), (16u << 11) | (32u << 5) | 16u, 0x848284},  // middles round to nearest
      {Format8(), 0xFF, 0xFFFFFF},
      {Format8(), 3u << 6, 0x0000FF},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToRgb(c.pixel, c.fmt), c.rgb) << c.fmt.ToString() << " pixel " << c.pixel;
    EXPECT_EQ(ToRgb(FromRgb(c.rgb, c.fmt), c.fmt), c.rgb) << c.fmt.ToString();
  }
}

TEST(WireFormatTest, CompactPixelSizeFollowsTheThreeByteRule) {
  WireFormat lowBytes = Format32();
  WireFormat highBytes = Format32();
  highBytes.redShift = 24, highBytes.greenShift = 16, highBytes.blueShift = 8;
  WireFormat depth32 = Format32();
  depth32.depth = 32;
  WireFormat straddles = Format32();  // 30 bits spread over all four bytes
  straddles.redMax = straddles.greenMax = straddles.blueMax = 1023;
  straddles.redShift = 20, straddles.greenShift = 10, straddles.blueShift = 0;
  WireFormat colourMap = Format32();
  colourMap.trueColour = false;
  EXPECT_EQ(lowBytes.BytesPerCPixel(), 3);
  EXPECT_EQ(Format32(true).BytesPerCPixel(), 3);
  EXPECT_EQ(highBytes.BytesPerCPixel(), 3);
  EXPECT_EQ(depth32.BytesPerCPixel(), 4);
  EXPECT_EQ(straddles.BytesPerCPixel(), 4);
  EXPECT_EQ(colourMap.BytesPerCPixel(), 4);
  EXPECT_EQ(Format16().BytesPerCPixel(), 2);
  EXPECT_EQ(Format8().BytesPerCPixel(), 1);
}

// ---- Raw ----------------------------------------------------------------------------------------

TEST(DecodeRawTest, ReadsEachFormatInItsByteOrder) {
  struct Case {
    WireFormat fmt;
    Bytes bytes;
    Pixels pixels;
  };
  const Case cases[] = {
      {Format8(), {0x01, 0xFE}, {0x01, 0xFE}},
      {Format16(false), {0x34, 0x12, 0xCD, 0xAB}, {0x1234, 0xABCD}},
      {Format16(true), {0x12, 0x34, 0xAB, 0xCD}, {0x1234, 0xABCD}},
      {Format32(false), {0x33, 0x22, 0x11, 0x00, 0x01, 0x02, 0x03, 0x04}, {0x112233, 0x04030201}},
      {Format32(true), {0x00, 0x11, 0x22, 0x33, 0x01, 0x02, 0x03, 0x04}, {0x112233, 0x01020304}},
  };
  for (const auto& c : cases) {
    Bytes data = c.bytes;
    data.push_back(0x99);  // the next rectangle's first byte must be left alone
    Pixels out;
    size_t consumed = 0;
    ASSERT_TRUE(DecodeRaw(data.data(), data.size(), 2, 1, c.fmt, out, consumed)) << c.fmt.ToString();
    EXPECT_EQ(out, c.pixels) << c.fmt.ToString();
    EXPECT_EQ(consumed, c.bytes.size());
  }
}

TEST(DecodeRawTest, ShortDataFails) {
  Bytes data(2 * 2 * 4 - 1, 0);
  Pixels out;
  size_t consumed = 0;
  std::string why;
  EXPECT_FALSE(DecodeRaw(data.data(), data.size(), 2, 2, Format32(), out, consumed, &why));
  EXPECT_NE(why.find("data ends"), std::string::npos) << why;
}

// ---- Hextile ------------------------------------------------------------------------------------

enum : uint8_t { kRaw = 1, kBg = 2, kFg = 4, kAny = 8, kColoured = 16 };

struct HextileResult {
  bool ok;
  Pixels pixels;
  size_t consumed;
  std::string why;
};

HextileResult Hextile(const Bytes& data, int w, int h, const WireFormat& fmt = Format8()) {
  HextileResult r{};
  r.ok = DecodeHextile(data.data(), data.size(), w, h, fmt, r.pixels, r.consumed, &r.why);
  return r;
}

TEST(DecodeHextileTest, BackgroundWithForegroundSubrectangles) {
  // One 5x3 tile: background 1, foreground 2, subrect at (1,0) 2x2 and (4,2) 1x1.
  auto r = Hextile({kBg | kFg | kAny, 1, 2, 2, 0x10, 0x11, 0x42, 0x00}, 5, 3);
  ASSERT_TRUE(r.ok) << r.why;
  EXPECT_EQ(r.pixels, (Pixels{1, 2, 2, 1, 1,  //
                              1, 2, 2, 1, 1,  //
                              1, 1, 1, 1, 2}));
  EXPECT_EQ(r.consumed, 8u);
}

TEST(DecodeHextileTest, ColouredSubrectanglesAndMultiByteBigEndianPixels) {
  // 16 bpp big-endian, one 3x2 tile, background 0x0102, subrects 0xA0B0 at (0,0) 1x2 and
  // 0xC0D0 at (2,1) 1x1.
  auto r = Hextile({kBg | kAny | kColoured, 0x01, 0x02, 2, 0xA0, 0xB0, 0x00, 0x01, 0xC0, 0xD0, 0x21, 0x00},
                   3, 2, Format16(true));
  ASSERT_TRUE(r.ok) << r.why;
  EXPECT_EQ(r.pixels, (Pixels{0xA0B0, 0x0102, 0x0102, 0xA0B0, 0x0102, 0xC0D0}));
}

TEST(DecodeHextileTest, TilesRunLeftToRightTopToBottomAndCarryColoursOver) {
  // 20x17: tiles 16x16, 4x16, 16x1, 4x1. Tile 1 sets background 5 and foreground 6 without
  // subrects; tile 2 carries both and draws one foreground subrect; tile 3 is raw; tile 4 must
  // set its background again.
  Bytes tile1 = {kBg | kFg, 5, 6};
  Bytes tile2 = {kAny, 1, 0x00, 0x30};  // (0,0) 4x1 in foreground
  Bytes tile3 = {kRaw};
  for (int i = 0; i < 16; ++i) tile3.push_back(static_cast<uint8_t>(100 + i));
  Bytes tile4 = {kBg, 9};
  auto r = Hextile(Cat({tile1, tile2, tile3, tile4}), 20, 17);
  ASSERT_TRUE(r.ok) << r.why;
  auto at = [&](int x, int y) { return r.pixels[y * 20 + x]; };
  EXPECT_EQ(at(0, 0), 5u);
  EXPECT_EQ(at(15, 15), 5u);
  EXPECT_EQ(at(16, 0), 6u);
  EXPECT_EQ(at(19, 0), 6u);
  EXPECT_EQ(at(16, 1), 5u);
  EXPECT_EQ(at(0, 16), 100u);
  EXPECT_EQ(at(15, 16), 115u);
  EXPECT_EQ(at(16, 16), 9u);
  EXPECT_EQ(at(19, 16), 9u);
}

TEST(DecodeHextileTest, ColoursThatMayNotBeCarriedOverAreRejected) {
  struct Case {
    const char* name;
    int w;
    Bytes data;
    const char* why;
  };
  Bytes raw16(1 + 16 * 16 * 1, 0);
  raw16[0] = kRaw;
  const Case cases[] = {
      {"first tile without background", 16, {kAny | kFg, 1, 1, 0x00, 0x00}, "background carried over"},
      {"background after a raw tile", 32, Cat({raw16, {0}}), "background carried over"},
      {"foreground after a raw tile", 48, Cat({{kBg | kFg, 1, 2}, raw16, {kBg | kAny, 3, 1, 0x00, 0x00}}), "foreground that is not valid"},
      {"foreground after coloured subrects", 32,
       {kBg | kAny | kColoured, 1, 1, 7, 0x00, 0x00, kAny, 1, 0x00, 0x00},
       "foreground that is not valid"},
      {"subrects without any foreground", 16, {kBg | kAny, 1, 1, 0x00, 0x00, 0}, "foreground that is not valid"},
      {"foreground together with coloured subrects", 16, {kBg | kFg | kAny | kColoured, 1, 2, 0}, "foreground given together"},
      {"subrect wider than the tile", 16, {kBg | kFg | kAny, 1, 2, 1, 0x20, 0xE0}, "leaves the 16x16 tile"},
      {"subrect below the tile", 16, {kBg | kFg | kAny, 1, 2, 1, 0x0F, 0x01}, "leaves the 16x16 tile"},
      {"unknown subencoding bit", 16, {kBg | 32, 1}, "unknown subencoding"},
      {"data ends inside a subrect", 16, {kBg | kFg | kAny, 1, 2, 2, 0x00, 0x00, 0x11}, "data ends"},
  };
  for (const auto& c : cases) {
    auto r = Hextile(c.data, c.w, 16);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_NE(r.why.find(c.why), std::string::npos) << c.name << ": " << r.why;
  }
}

TEST(DecodeHextileTest, ForegroundCarriesAcrossATileWithoutSubrects) {
  // Tile 1 gives a foreground; tile 2 has no subrects; tile 3 still draws with that foreground.
  auto r = Hextile({kBg | kFg, 1, 2, 0, kAny, 1, 0x00, 0x00}, 34, 1);
  ASSERT_TRUE(r.ok) << r.why;
  EXPECT_EQ(r.pixels[32], 2u);
  EXPECT_EQ(r.pixels[33], 1u);
}

// ---- ZRLE ---------------------------------------------------------------------------------------

struct ZrleResult {
  bool ok;
  Pixels pixels;
  std::string why;
};

ZrleResult Zrle(const Bytes& plain, int w, int h, const WireFormat& fmt = Format32()) {
  Deflater deflater;
  ZrleDecoder decoder;
  Bytes data = deflater.Rect(plain);
  ZrleResult r{};
  size_t consumed = 0;
  r.ok = decoder.Decode(data.data(), data.size(), w, h, fmt, r.pixels, consumed, &r.why);
  if (r.ok) {
    EXPECT_EQ(consumed, data.size());
  }
  return r;
}

TEST(ZrleDecoderTest, CompactPixelsCarryTheRightThreeBytes) {
  WireFormat high = Format32();
  high.redShift = 24, high.greenShift = 16, high.blueShift = 8;
  WireFormat highBig = high;
  highBig.bigEndian = true;
  WireFormat depth32 = Format32();
  depth32.depth = 32;
  struct Case {
    const char* name;
    WireFormat fmt;
    Bytes cpixel;
    uint32_t pixel;
  };
  const Case cases[] = {
      {"low bytes, little-endian", Format32(false), {0x33, 0x22, 0x11}, 0x112233},
      {"low bytes, big-endian", Format32(true), {0x11, 0x22, 0x33}, 0x112233},
      {"high bytes, little-endian", high, {0x33, 0x22, 0x11}, 0x11223300},
      {"high bytes, big-endian", highBig, {0x11, 0x22, 0x33}, 0x11223300},
      {"depth 32 keeps whole pixels", depth32, {0x44, 0x33, 0x22, 0x11}, 0x11223344},
      {"16 bpp big-endian", Format16(true), {0xAB, 0xCD}, 0xABCD},
      {"8 bpp", Format8(), {0x5A}, 0x5A},
  };
  for (const auto& c : cases) {
    auto r = Zrle(Cat({{1}, c.cpixel}), 3, 2, c.fmt);  // one solid tile
    ASSERT_TRUE(r.ok) << c.name << ": " << r.why;
    EXPECT_EQ(r.pixels, Pixels(6, c.pixel)) << c.name;
  }
}

TEST(ZrleDecoderTest, RawAndSolidTilesOverSeveralTiles) {
  // 66x2: a 64x2 solid tile, then a 2x2 raw tile.
  Bytes plain = {1, 0x01, 0x02, 0x03, 0, 0x10, 0, 0, 0x20, 0, 0, 0x30, 0, 0, 0x40, 0, 0};
  auto r = Zrle(plain, 66, 2);
  ASSERT_TRUE(r.ok) << r.why;
  EXPECT_EQ(r.pixels[0], 0x030201u);
  EXPECT_EQ(r.pixels[63 + 66], 0x030201u);
  EXPECT_EQ(r.pixels[64], 0x10u);
  EXPECT_EQ(r.pixels[65], 0x20u);
  EXPECT_EQ(r.pixels[66 + 64], 0x30u);
  EXPECT_EQ(r.pixels[66 + 65], 0x40u);
}

TEST(ZrleDecoderTest, TilesAreSixtyFourSquareInRowOrder) {
  // 65x65 gives four tiles: 64x64, 1x64, 64x1, 1x1, each solid in its own colour.
  auto r = Zrle({1, 1, 0, 0, 1, 2, 0, 0, 1, 3, 0, 0, 1, 4, 0, 0}, 65, 65);
  ASSERT_TRUE(r.ok) << r.why;
  auto at = [&](int x, int y) { return r.pixels[y * 65 + x]; };
  EXPECT_EQ(at(63, 63), 1u);
  EXPECT_EQ(at(64, 0), 2u);
  EXPECT_EQ(at(64, 63), 2u);
  EXPECT_EQ(at(0, 64), 3u);
  EXPECT_EQ(at(64, 64), 4u);
}

TEST(ZrleDecoderTest, PackedPalettesUseOneTwoOrFourBitsWithRowsPadded) {
  struct Case {
    const char* name;
    Bytes plain;
    int w, h;
    Pixels pixels;
  };
  const Case cases[] = {
      {"2 colours, 1 bit, 9 wide rows padded to 2 bytes",
       {2, 0xA, 0, 0, 0xB, 0, 0, 0b10110000, 0b10000000, 0b01000000, 0b00000000},
       9, 2,
       {0xB, 0xA, 0xB, 0xB, 0xA, 0xA, 0xA, 0xA, 0xB,  //
        0xA, 0xB, 0xA, 0xA, 0xA, 0xA, 0xA, 0xA, 0xA}},
      {"3 colours, 2 bits", {3, 1, 0, 0, 2, 0, 0, 3, 0, 0, 0b00011000, 0b10000000}, 3, 2,
       {1, 2, 3, 3, 1, 1}},
      {"5 colours, 4 bits", {5, 1, 0, 0, 2, 0, 0, 3, 0, 0, 4, 0, 0, 5, 0, 0, 0x43, 0x20}, 3, 1,
       {5, 4, 3}},
  };
  for (const auto& c : cases) {
    auto r = Zrle(c.plain, c.w, c.h);
    ASSERT_TRUE(r.ok) << c.name << ": " << r.why;
    EXPECT_EQ(r.pixels, c.pixels) << c.name;
  }
}

TEST(ZrleDecoderTest, RunsCrossRowsAndLongRunsChainBytesOf255) {
  // Plain RLE over a 20x20 tile: 300 pixels (255 + 44 + 1) of colour 7, then 100 of colour 8.
  auto r = Zrle({128, 7, 0, 0, 255, 44, 8, 0, 0, 99}, 20, 20);
  ASSERT_TRUE(r.ok) << r.why;
  EXPECT_EQ(r.pixels[299], 7u);
  EXPECT_EQ(r.pixels[300], 8u);
  EXPECT_EQ(r.pixels[399], 8u);

  // Palette RLE: an index without the top bit is a single pixel; with it, a run follows.
  auto p = Zrle({130, 0xA, 0, 0, 0xB, 0, 0, 0x01, 0x80, 2, 0x01}, 5, 1);
  ASSERT_TRUE(p.ok) << p.why;
  EXPECT_EQ(p.pixels, (Pixels{0xB, 0xA, 0xA, 0xA, 0xB}));
}

TEST(ZrleDecoderTest, MalformedTilesAreRejected) {
  struct Case {
    const char* name;
    Bytes plain;
    const char* why;
  };
  const Case cases[] = {
      {"unused subencoding 17", {17}, "unused subencoding"},
      {"unused subencoding 129", {129}, "unused subencoding"},
      {"packed index past the palette", {3, 1, 0, 0, 2, 0, 0, 3, 0, 0, 0b11000000}, "packed index 3"},
      {"palette run index past the palette", {130, 1, 0, 0, 2, 0, 0, 0x02, 0x01}, "run index 2"},
      {"run past the tile", {128, 1, 0, 0, 2}, "passes the tile"},
      {"too few pixels", {0, 1, 0, 0, 2, 0}, "inflated data ends"},
      {"bytes left after the last tile", {1, 1, 0, 0, 1}, "inflated bytes unused"},
  };
  for (const auto& c : cases) {
    auto r = Zrle(c.plain, 2, 1);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_NE(r.why.find(c.why), std::string::npos) << c.name << ": " << r.why;
  }
}

TEST(ZrleDecoderTest, OneZlibStreamSpansTheRectanglesOfAConnection) {
  // The second rectangle repeats the first; deflate refers back to it, so only a decoder that
  // kept the stream can read it.
  Bytes plain = {0};  // a raw 8x1 tile of compact pixels
  for (uint8_t i = 0; i < 24; ++i) plain.push_back(i);
  Deflater deflater;
  Bytes first = deflater.Rect(plain), second = deflater.Rect(plain);
  ZrleDecoder kept, fresh;
  Pixels out1, out2, out3;
  size_t consumed = 0;
  std::string why;
  ASSERT_TRUE(kept.Decode(first.data(), first.size(), 8, 1, Format32(), out1, consumed, &why)) << why;
  ASSERT_TRUE(kept.Decode(second.data(), second.size(), 8, 1, Format32(), out2, consumed, &why)) << why;
  EXPECT_EQ(out1, out2);
  EXPECT_EQ(out1[7], 0x171615u);
  EXPECT_EQ(kept.TotalInflated(), 2 * plain.size());
  EXPECT_FALSE(fresh.Decode(second.data(), second.size(), 8, 1, Format32(), out3, consumed));
}

TEST(ZrleDecoderTest, TruncatedCompressedDataFails) {
  Deflater deflater;
  Bytes data = deflater.Rect({1, 1, 2, 3});
  data.pop_back();
  ZrleDecoder decoder;
  Pixels out;
  size_t consumed = 0;
  std::string why;
  EXPECT_FALSE(decoder.Decode(data.data(), data.size(), 2, 2, Format32(), out, consumed, &why));
  EXPECT_NE(why.find("ZRLE data"), std::string::npos) << why;
}

}  // namespace
}  // namespace fernhold::test
