// What the encoders send, read back by an independent viewer-side decoder: every rectangle must
// come back as exactly the translated pixels, in every format a viewer may ask for.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/support/RfbDecoder.h"
#include "vncserver/encoding/VNCEncoder.h"
#include "vncserver/base/ByteOrder.h"

namespace fernhold {
namespace {

using test::WireFormat;

WireFormat Wire32(bool bigEndian, int depth, int rShift, int gShift, int bShift) {
  WireFormat f = test::Format32(bigEndian);
  f.depth = depth;
  f.redShift = rShift;
  f.greenShift = gShift;
  f.blueShift = bShift;
  return f;
}

std::vector<WireFormat> Formats() {
  return {
      test::Format8(),
      test::Format16(false),
      test::Format16(true),
      Wire32(false, 24, 16, 8, 0),  // compact: first three bytes
      Wire32(true, 24, 16, 8, 0),   // compact: last three bytes
      Wire32(false, 24, 24, 16, 8),
      Wire32(true, 24, 24, 16, 8),
      Wire32(false, 32, 16, 8, 0),  // whole pixels, the spare byte included
      Wire32(true, 32, 16, 8, 0),
  };
}

// A translated rectangle and the pixel values a viewer must end up with.
struct Rect {
  int w = 0, h = 0;
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> values;
};

// Builds rectangles of the kinds that steer the encoders into each of their paths.
class Painter {
 public:
  Painter(const WireFormat& fmt, uint32_t seed) : fmt_(fmt), rng_(seed) {}

  enum Kind { kNoise, kFewColoursScattered, kRuns, kBlocks, kSolid, kKinds };

  Rect Make(int w, int h, int kind) {
    Rect r;
    r.w = w;
    r.h = h;
    r.values.resize(size_t(w) * h);
    std::vector<uint32_t> palette(PaletteSize());
    for (uint32_t& c : palette) c = Colour();
    switch (kind) {
      case kNoise:
        for (uint32_t& v : r.values) v = Colour();
        break;
      case kFewColoursScattered:
        for (uint32_t& v : r.values) v = palette[rng_() % palette.size()];
        break;
      case kRuns:
        for (size_t i = 0; i < r.values.size();) {
          const uint32_t c = palette[rng_() % palette.size()];
          const size_t n = 1 + rng_() % (rng_() % 4 == 0 ? 600 : 6);
          for (size_t j = 0; j < n && i < r.values.size(); ++j) r.values[i++] = c;
        }
        break;
      case kBlocks: {
        std::fill(r.values.begin(), r.values.end(), palette[0]);
        const int blocks = 1 + int(rng_() % 40);
        for (int b = 0; b < blocks; ++b) {
          const int x0 = int(rng_() % w), y0 = int(rng_() % h);
          const int x1 = std::min(w, x0 + 1 + int(rng_() % 20)),
                    y1 = std::min(h, y0 + 1 + int(rng_() % 20));
          const uint32_t c = palette[rng_() % std::min<size_t>(palette.size(), 4)];
          for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) r.values[size_t(y) * w + x] = c;
        }
        break;
      }
      default:
        std::fill(r.values.begin(), r.values.end(), palette[0]);
    }
    const int bpp = fmt_.BytesPerPixel();
    r.bytes.resize(r.values.size() * bpp);
    for (size_t i = 0; i < r.values.size(); ++i)
      test::WritePixel(&r.bytes[i * bpp], r.values[i], fmt_);
    return r;
  }

 private:
  size_t PaletteSize() {
    static const size_t sizes[] = {2, 3, 4, 5, 16, 17, 100, 127, 128, 300};
    return sizes[rng_() % std::size(sizes)];
  }
  // A pixel with random channels; depth-32 formats also get random bits outside the channels,
  // which whole pixels must carry unchanged.
  uint32_t Colour() {
    uint32_t v = (rng_() % (fmt_.redMax + 1)) << fmt_.redShift |
                 (rng_() % (fmt_.greenMax + 1)) << fmt_.greenShift |
                 (rng_() % (fmt_.blueMax + 1)) << fmt_.blueShift;
    if (fmt_.bpp == 32 && fmt_.depth == 32) v |= (rng_() & 0xFFu) << (fmt_.redShift == 24 ? 0 : 24);
    return v;
  }

  WireFormat fmt_;
  std::mt19937 rng_;
};

const std::pair<int, int> kSizes[] = {{1, 1},    {16, 16},   {17, 33}, {64, 64},
                                      {65, 130}, {200, 100}, {300, 7}, {5, 250}};

TEST(RoundTrip, HextileDecodesToTheTranslatedPixels) {
  for (const WireFormat& fmt : Formats()) {
    SCOPED_TRACE(fmt.ToString());
    Painter painter(fmt, 1234);
    TVNCEncoder encoder;
    for (auto [w, h] : kSizes) {
      for (int kind = 0; kind < Painter::kKinds; ++kind) {
        const Rect r = painter.Make(w, h, kind);
        std::vector<uint8_t> out(TVNCEncoder::HextileWorstCase(w, h, fmt.BytesPerPixel()));
        const size_t n = encoder.EncodeHextile(r.bytes.data(), w, h, fmt.bpp, out.data());
        std::vector<uint32_t> decoded;
        size_t consumed = 0;
        std::string error;
        ASSERT_TRUE(test::DecodeHextile(out.data(), n, w, h, fmt, decoded, consumed, &error))
            << w << "x" << h << " kind " << kind << ": " << error;
        EXPECT_EQ(consumed, n);
        ASSERT_EQ(decoded, r.values) << w << "x" << h << " kind " << kind;
      }
    }
  }
}

// Many rectangles of one session through one zlib stream, as one viewer connection reads them.
TEST(RoundTrip, ZrleRectanglesOfOneStreamDecodeToTheTranslatedPixels) {
  for (const WireFormat& fmt : Formats()) {
    SCOPED_TRACE(fmt.ToString());
    const PixelFormat pf = fmt.ToPixelFormat();
    Painter painter(fmt, 99);
    TVNCEncoder encoder;
    test::ZrleDecoder viewer;
    for (auto [w, h] : kSizes) {
      for (int kind = 0; kind < Painter::kKinds; ++kind) {
        const Rect r = painter.Make(w, h, kind);
        TMemOutStream out;
        out.WriteU32(0);
        const size_t n = encoder.EncodeZRLE(r.bytes.data(), w, h, pf, out);
        WriteBE32(out.Data(), static_cast<uint32_t>(n));
        std::vector<uint32_t> decoded;
        size_t consumed = 0;
        std::string error;
        ASSERT_TRUE(viewer.Decode(out.Data(), out.Length(), w, h, fmt, decoded, consumed, &error))
            << w << "x" << h << " kind " << kind << ": " << error;
        EXPECT_EQ(consumed, out.Length());
        ASSERT_EQ(decoded, r.values) << w << "x" << h << " kind " << kind;
      }
    }
  }
}

}  // namespace
}  // namespace fernhold
