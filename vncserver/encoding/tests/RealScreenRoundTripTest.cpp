// Real screenshots through translation, the encoders and an independent viewer-side decoder:
// text edges, photographs and gradients reach tile layouts and palettes that generated
// rectangles rarely do. The viewer must end up with the screenshot's own colours, converted
// to its pixel format, to the last pixel.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/PngImage.h"
#include "tests/support/RfbDecoder.h"
#include "vncserver/base/ByteOrder.h"
#include "vncserver/encoding/TranslateRect.h"
#include "vncserver/encoding/VNCEncoder.h"

namespace fernhold {
namespace {

using test::WireFormat;

const PixelFormat kScreenFormat{32, 24, 0, 1, 255, 255, 255, 16, 8, 0};

// The whole screen first, then a window-sized rectangle at odd offsets: in ZRLE the second
// one is compressed against the first one's history in the same deflate stream.
const TVNCRectItem kRects[] = {{0, 0, 1920, 1080}, {333, 177, 1334, 900}};

struct Case {
  const char* screen;
  WireFormat format;
};

const Case kCases[] = {
    {"document-1080p.png", test::Format32()},
    {"document-1080p.png", test::Format16()},
    {"mixed-1080p.png", test::Format32()},
    {"mixed-1080p.png", test::Format16()},
};

// What the viewer should hold for r: the screenshot's colours as values of fmt, worked out
// without the server's translation code.
std::vector<uint32_t> Expected(const test::PngImage& png, const TVNCRectItem& r,
                               const WireFormat& fmt) {
  std::vector<uint32_t> values;
  values.reserve(size_t(r.Right - r.Left) * (r.Bottom - r.Top));
  for (int y = r.Top; y < r.Bottom; ++y)
    for (int x = r.Left; x < r.Right; ++x) values.push_back(test::FromRgb(png.At(x, y), fmt));
  return values;
}

// Empty when equal; otherwise where the first difference is and how many pixels differ, which
// says more than a dump of two million values.
std::string Difference(const std::vector<uint32_t>& got, const std::vector<uint32_t>& want,
                       int width) {
  if (got.size() != want.size())
    return std::to_string(got.size()) + " pixels decoded, " + std::to_string(want.size()) +
           " expected";
  size_t first = got.size(), count = 0;
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i] != want[i] && count++ == 0) first = i;
  if (count == 0) return {};
  return std::to_string(count) + " pixels differ, first at (" + std::to_string(first % width) +
         "," + std::to_string(first / width) + "): got " + std::to_string(got[first]) +
         ", want " + std::to_string(want[first]);
}

TEST(RealScreenRoundTrip, HextileAndZrleGiveTheViewerTheScreenshot) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.screen) + " as " + c.format.ToString());
    const test::PngImage png = test::LoadScreen(c.screen);
    ASSERT_FALSE(png.Empty()) << png.error;
    const ScreenImage screen{png.Bytes(), png.width, png.height, png.width * 4, kScreenFormat};
    const PixelFormat pf = c.format.ToPixelFormat();
    TVNCEncoder hextile;
    TVNCEncoder zrle;
    test::ZrleDecoder zrleViewer;
    for (const TVNCRectItem& r : kRects) {
      const int w = r.Right - r.Left, h = r.Bottom - r.Top;
      SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " at (" +
                   std::to_string(r.Left) + "," + std::to_string(r.Top) + ")");
      std::vector<uint8_t> translated(size_t(w) * h * pf.BytesPerPixel());
      TranslateRect(screen, 1, pf, r, translated.data());
      const std::vector<uint32_t> want = Expected(png, r, c.format);
      std::vector<uint32_t> decoded;
      size_t consumed = 0;
      std::string error;

      std::vector<uint8_t> tiles(TVNCEncoder::HextileWorstCase(w, h, pf.BytesPerPixel()));
      const size_t n = hextile.EncodeHextile(translated.data(), w, h, pf.bitsPerPixel, tiles.data());
      ASSERT_TRUE(test::DecodeHextile(tiles.data(), n, w, h, c.format, decoded, consumed, &error))
          << "Hextile: " << error;
      EXPECT_EQ(consumed, n) << "Hextile";
      EXPECT_EQ(Difference(decoded, want, w), "") << "Hextile";

      TMemOutStream out;
      out.WriteU32(0);
      const size_t zlen = zrle.EncodeZRLE(translated.data(), w, h, pf, out);
      WriteBE32(out.Data(), static_cast<uint32_t>(zlen));
      ASSERT_TRUE(zrleViewer.Decode(out.Data(), out.Length(), w, h, c.format, decoded, consumed,
                                    &error))
          << "ZRLE: " << error;
      EXPECT_EQ(consumed, out.Length()) << "ZRLE";
      EXPECT_EQ(Difference(decoded, want, w), "") << "ZRLE";
    }
  }
}

}  // namespace
}  // namespace fernhold
