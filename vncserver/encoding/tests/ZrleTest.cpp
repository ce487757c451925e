#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "vncserver/encoding/RLEUnit.h"
#include "vncserver/encoding/VNCEncoder.h"
#include "vncserver/encoding/VNCStream.h"

namespace fernhold {
namespace {

using Bytes = std::vector<uint8_t>;

// The viewer's side of one session's stream: one inflate history across rectangles.
class Inflater {
 public:
  Inflater() { EXPECT_EQ(inflateInit(&zs_), Z_OK); }
  ~Inflater() { inflateEnd(&zs_); }
  Bytes Inflate(const Bytes& in) {
    Bytes out(1 << 20);
    zs_.next_in = const_cast<uint8_t*>(in.data());
    zs_.avail_in = static_cast<uInt>(in.size());
    zs_.next_out = out.data();
    zs_.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&zs_, Z_SYNC_FLUSH);
    EXPECT_TRUE(rc == Z_OK || rc == Z_BUF_ERROR) << rc;
    EXPECT_EQ(zs_.avail_in, 0u) << "compressed bytes left over";
    out.resize(out.size() - zs_.avail_out);
    return out;
  }

 private:
  z_stream zs_{};
};

// Fields: bpp, depth, big-endian, true colour, red/green/blue maxima, red/green/blue shifts.
PixelFormat Format32(bool bigEndian, uint8_t depth = 24, uint8_t rShift = 16, uint8_t gShift = 8,
                     uint8_t bShift = 0) {
  return {32, depth, bigEndian, 1, 255, 255, 255, rShift, gShift, bShift};
}
const PixelFormat kFormat16{16, 16, 0, 1, 31, 63, 31, 11, 5, 0};
const PixelFormat kFormat8{8, 8, 0, 1, 7, 7, 3, 0, 3, 6};

// A 32-bit pixel as it stands in a buffer: its four bytes.
struct Px {
  uint8_t b[4];
};

Bytes PixelBytes(const std::vector<Px>& px) {
  Bytes out;
  for (const Px& p : px) out.insert(out.end(), p.b, p.b + 4);
  return out;
}

// Encodes w x h pixels with a fresh encoder and returns the tile bytes after inflating.
Bytes ZrleTiles(const Bytes& pixels, int w, int h, const PixelFormat& pf) {
  TVNCEncoder encoder;
  TMemOutStream out;
  const size_t n = encoder.EncodeZRLE(pixels.data(), w, h, pf, out);
  EXPECT_EQ(n, out.Length());
  Inflater inflater;
  return inflater.Inflate(Bytes(out.Data(), out.Data() + n));
}

Bytes Repeat(uint8_t byte, size_t n) { return Bytes(n, byte); }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}
// A run length as the tile coder writes it: 255 per full 255, then the rest.
Bytes RunLength(int length) {
  Bytes out(static_cast<size_t>((length - 1) / 255), 255);
  out.push_back(static_cast<uint8_t>((length - 1) % 255));
  return out;
}

const Px kA{{0x56, 0x34, 0x12, 0x00}};
const Px kB{{0x01, 0x02, 0x03, 0x00}};

TEST(ZrleTile, SolidTileIsOneByteAndACompactPixel) {
  const Bytes px = PixelBytes(std::vector<Px>(64 * 64, kA));
  EXPECT_EQ(ZrleTiles(px, 64, 64, Format32(false)), (Bytes{0x01, 0x56, 0x34, 0x12}));
}

// Compact pixels, by the viewer's byte order and where its colours lie; a depth above 24 has
// no compact pixels, whatever the masks say.
TEST(ZrleTile, CompactPixelFollowsTheViewerFormat) {
  const Px pixel{{0xA1, 0xB2, 0xC3, 0xD4}};
  const Bytes px = PixelBytes(std::vector<Px>(16 * 8, pixel));
  struct Case {
    const char* name;
    PixelFormat pf;
    Bytes expected;
  } cases[] = {
      {"little-endian, low bytes", Format32(false), {0x01, 0xA1, 0xB2, 0xC3}},
      {"big-endian, low bytes", Format32(true), {0x01, 0xB2, 0xC3, 0xD4}},
      {"little-endian, high bytes", Format32(false, 24, 24, 16, 8), {0x01, 0xB2, 0xC3, 0xD4}},
      {"big-endian, high bytes", Format32(true, 24, 24, 16, 8), {0x01, 0xA1, 0xB2, 0xC3}},
      {"depth 32", Format32(false, 32), {0x01, 0xA1, 0xB2, 0xC3, 0xD4}},
      {"depth 32 big-endian", Format32(true, 32), {0x01, 0xA1, 0xB2, 0xC3, 0xD4}},
      {"colours across the middle", Format32(false, 24, 20, 10, 0), {0x01, 0xA1, 0xB2, 0xC3, 0xD4}},
  };
  for (const Case& c : cases) EXPECT_EQ(ZrleTiles(px, 16, 8, c.pf), c.expected) << c.name;
}

TEST(ZrleTile, AlternatingColoursArePackedOneBitPerPixel) {
  std::vector<Px> px(64 * 64);
  for (size_t i = 0; i < px.size(); ++i) px[i] = i % 2 ? kB : kA;
  // Estimates: raw 12288, plain RLE 16384, palette RLE 4102, packed 6 + 512 = 518.
  const Bytes tile = ZrleTiles(PixelBytes(px), 64, 64, Format32(false));
  EXPECT_EQ(tile.size(), 519u);
  EXPECT_EQ(tile, Cat({{0x02, 0x56, 0x34, 0x12, 0x01, 0x02, 0x03}, Repeat(0x55, 512)}));
}

TEST(ZrleTile, TwoLongRunsUsePlainRunLength) {
  std::vector<Px> px(64 * 64, kA);
  std::fill(px.begin() + 2048, px.end(), kB);
  // 2047 = 8 x 255 + 7.
  EXPECT_EQ(ZrleTiles(PixelBytes(px), 64, 64, Format32(false)), Cat({{0x80, 0x56, 0x34, 0x12},
                                                                     Repeat(255, 8),
                                                                     {7},
                                                                     {0x01, 0x02, 0x03},
                                                                     Repeat(255, 8),
                                                                     {7}}));
}

TEST(ZrleTile, RunOf256IsOneFullByteAndZero) {
  std::vector<Px> px(64 * 64, kB);
  std::fill(px.begin(), px.begin() + 256, kA);
  EXPECT_EQ(ZrleTiles(PixelBytes(px), 64, 64, Format32(false)),
            Cat({{0x80, 0x56, 0x34, 0x12, 255, 0}, {0x01, 0x02, 0x03}, RunLength(3840)}));
}

Px Colour(int i) { return Px{{static_cast<uint8_t>(i), 0x40, static_cast<uint8_t>(i >> 8), 0}}; }
Bytes Compact(const Px& p) { return {p.b[0], p.b[1], p.b[2]}; }

// 126 single colours, a long run of colour 0, then the 127th colour: Size 127, palette RLE
// (127 x 3 + 2 + 127 = 510 against plain 4 x 128 = 512).
TEST(ZrleTile, PaletteOf127ColoursIsUsable) {
  std::vector<Px> px(64 * 64, Colour(0));
  for (int i = 0; i < 126; ++i) px[i] = Colour(i);
  px.back() = Colour(126);
  Bytes expected = {0xFF};
  for (int i = 0; i < 127; ++i) expected = Cat({expected, Compact(Colour(i))});
  for (int i = 0; i < 126; ++i) expected.push_back(static_cast<uint8_t>(i));
  expected = Cat({expected, {0x80}, RunLength(4096 - 126 - 1), {126}});
  EXPECT_EQ(ZrleTiles(PixelBytes(px), 64, 64, Format32(false)), expected);
}

// The same with one more single after the 127th colour: Size passes 127 and no palette is used.
TEST(ZrleTile, OneInsertPastThe127thColourDropsThePalette) {
  std::vector<Px> px(64 * 64, Colour(0));
  for (int i = 0; i < 126; ++i) px[i] = Colour(i);
  px[4094] = Colour(126);
  Bytes expected = {0x80};
  for (int i = 0; i < 126; ++i) expected = Cat({expected, Compact(Colour(i)), {0}});
  expected = Cat({expected, Compact(Colour(0)), RunLength(4094 - 126)});
  expected = Cat({expected, Compact(Colour(126)), {0}, Compact(Colour(0)), {0}});
  EXPECT_EQ(ZrleTiles(PixelBytes(px), 64, 64, Format32(false)), expected);
}

// A 16-bit viewer: the estimates count 3 bytes per pixel. 2899 singles and one run: plain RLE
// 4 x 2900 = 11600 beats raw 3 x 4096 = 12288 (with 2 bytes per pixel raw would have won), and
// the pixels go out as 2 bytes each.
TEST(ZrleTile, SixteenBitEstimatesCountThreeBytesPerPixel) {
  Bytes px(64 * 64 * 2);
  for (int i = 0; i < 64 * 64; ++i) {
    const int v = std::min(i, 2899) + 0x100;
    px[2 * i] = static_cast<uint8_t>(v);
    px[2 * i + 1] = static_cast<uint8_t>(v >> 8);
  }
  Bytes expected = {0x80};
  for (int i = 0; i < 2899; ++i) expected = Cat({expected, {px[2 * i], px[2 * i + 1]}, {0}});
  expected = Cat({expected, {px[2 * 2899], px[2 * 2899 + 1]}, RunLength(4096 - 2899)});
  EXPECT_EQ(ZrleTiles(px, 64, 64, kFormat16), expected);
}

// Packed palettes of 3..16 colours and the last partial byte of a row.
TEST(ZrleTile, PackedRowsEndWithAPaddedByte) {
  // 5 x 2 tile of colours 10, 20, 30 cycling: 3 colours, 2 bits each, rows of 10 bits.
  Bytes px(10);
  for (int i = 0; i < 10; ++i) px[i] = static_cast<uint8_t>(10 * (1 + i % 3));
  // Indices row 0: 0 1 2 0 1 -> 0001 1000 | 01 000000; row 1: 2 0 1 2 0 -> 1000 0110 | 00 000000.
  EXPECT_EQ(ZrleTiles(px, 5, 2, kFormat8), (Bytes{0x03, 10, 20, 30, 0x18, 0x40, 0x86, 0x00}));
}

// Tiles run left to right, top to bottom, the last column and row taking what is left.
TEST(ZrleTile, RectangleIsCutIntoTilesInRowOrder) {
  const int w = 70, h = 66;
  Bytes px(w * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      px[y * w + x] = static_cast<uint8_t>((x < 64 ? 1 : 2) + (y < 64 ? 0 : 4));
  EXPECT_EQ(ZrleTiles(px, w, h, kFormat8), (Bytes{0x01, 1, 0x01, 2, 0x01, 5, 0x01, 6}));
}

TEST(ZrleStream, RectanglesShareOneDeflateHistoryAndEndFlushed) {
  std::mt19937 rng(11);
  std::vector<Px> px(100 * 70);
  for (Px& p : px) p = Colour(static_cast<int>(rng() % 60000));
  const Bytes pixels = PixelBytes(px);
  TVNCEncoder encoder;
  Inflater viewer;
  Bytes first, second;
  for (Bytes* rect : {&first, &second}) {
    TMemOutStream out;
    out.WriteU32(0);  // the length slot the session writes first
    const size_t n = encoder.EncodeZRLE(pixels.data(), 100, 70, Format32(false), out);
    ASSERT_EQ(n + 4, out.Length());
    rect->assign(out.Data() + 4, out.Data() + out.Length());
    ASSERT_GE(n, 4u);
    EXPECT_EQ(Bytes(rect->end() - 4, rect->end()), (Bytes{0x00, 0x00, 0xFF, 0xFF}));
  }
  const Bytes tiles1 = viewer.Inflate(first);
  const Bytes tiles2 = viewer.Inflate(second);
  EXPECT_EQ(tiles1, tiles2);
  EXPECT_EQ(tiles1.size(), 3u * 100 * 70 + 4);  // four raw tiles of compact pixels
  // One stream for the session: only the first rectangle carries the zlib header, so the second
  // cannot be read on its own as a stream of its own.
  EXPECT_EQ(first[0], 0x78);
  z_stream fresh{};
  ASSERT_EQ(inflateInit(&fresh), Z_OK);
  Bytes sink(1 << 20);
  fresh.next_in = second.data();
  fresh.avail_in = static_cast<uInt>(second.size());
  fresh.next_out = sink.data();
  fresh.avail_out = static_cast<uInt>(sink.size());
  EXPECT_EQ(inflate(&fresh, Z_SYNC_FLUSH), Z_DATA_ERROR);
  inflateEnd(&fresh);
}

TEST(ZrleStream, MemoryStreamGrowsToHoldEverything) {
  TMemOutStream out(4);
  Bytes data(10000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31);
  out.WriteU8(0xAB);
  out.WriteBytes(data.data(), data.size());
  out.WriteU32(0x01020304);
  out.WriteLeading3(0x0A0B0C0D);
  out.WriteTrailing3(0x0A0B0C0D);
  out.WriteU16(0xFFEE1122);
  ASSERT_EQ(out.Length(), 1 + data.size() + 4 + 3 + 3 + 2);
  EXPECT_EQ(Bytes(out.Data(), out.Data() + 1), Bytes{0xAB});
  EXPECT_EQ(Bytes(out.Data() + 1, out.Data() + 1 + data.size()), data);
  EXPECT_EQ(Bytes(out.Data() + 1 + data.size(), out.Data() + out.Length()),
            (Bytes{1, 2, 3, 4, 0x0A, 0x0B, 0x0C, 0x0B, 0x0C, 0x0D, 0x11, 0x22}));
}

TEST(ZrleStream, ZlibStreamCountsUncompressedBytesAndFlushesOnlyWhatItHolds) {
  TMemOutStream out;
  TZlibOutStream zs(&out, 64);  // a small buffer makes every write path overrun
  Bytes data(5000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i % 251);
  for (size_t i = 0; i < 1000; ++i) zs.WriteU8(data[i]);
  zs.WriteBytes(data.data() + 1000, 4000);
  EXPECT_EQ(zs.Length(), 5000u);
  zs.Flush();
  const size_t flushed = out.Length();
  zs.Flush();  // nothing buffered: not even a sync marker
  EXPECT_EQ(out.Length(), flushed);
  Inflater viewer;
  EXPECT_EQ(viewer.Inflate(Bytes(out.Data(), out.Data() + out.Length())), data);
}

TEST(ZrleStream, ItemLargerThanTheBufferIsAnError) {
  TMemOutStream out;
  TZlibOutStream zs(&out, 2);
  zs.WriteU8(1);
  try {
    zs.WriteU32(7);
    FAIL() << "no error";
  } catch (const EZlibError& e) {
    EXPECT_EQ(std::string(e.what()), "ZLibOutStream overrun: max itemSize Exceeded");
  }
}

// A failure in the middle of a rectangle must not leave the session's stream pointing at the
// memory stream the rectangle was written to, which goes away with the rectangle.
TEST(ZrleStream, FailedRectangleDetachesTheMemoryStream) {
  TZlibOutStream zs(nullptr, 2);
  {
    TMemOutStream out;
    const Bytes px(16 * 4, 0x77);
    EXPECT_THROW(EncodeZRLE(px.data(), 4, 4, Format32(false, 32), zs, out), EZlibError);
  }
  EXPECT_EQ(zs.Underlying(), nullptr);
  EXPECT_GT(zs.Length(), 0u);  // the destructor now meets buffered bytes and no stream
}

}  // namespace
}  // namespace fernhold
