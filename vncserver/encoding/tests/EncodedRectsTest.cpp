// Rectangles encoded once and shared by viewers: the shared bytes must continue any viewer's
// stream, whatever that viewer was sent before, and must never outlive the screen content they
// were made from.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/RfbDecoder.h"
#include "vncserver/encoding/EncodedRects.h"
#include "vncserver/encoding/Encodings.h"
#include "vncserver/encoding/FramebufferUpdate.h"
#include "vncserver/base/RfbTypes.h"
#include "vncserver/encoding/TranslateRect.h"
#include "vncserver/base/ByteOrder.h"

namespace fernhold {
namespace {

constexpr int kWidth = 200;
constexpr int kHeight = 120;
const PixelFormat kNative{32, 24, 0, 1, 255, 255, 255, 16, 8, 0};

// A screen with text-like detail, so that deflate has history worth referring to.
struct Screen {
  std::vector<uint32_t> px = std::vector<uint32_t>(size_t{kWidth} * kHeight);
  Screen() {
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x)
        px[size_t(y) * kWidth + x] = ((x / 3 + y / 5) % 7 == 0) ? 0x202020 : 0xF0F0F0 + (x % 3);
  }
  ScreenImage Image() const {
    return {reinterpret_cast<const uint8_t*>(px.data()), kWidth, kHeight, kWidth * 4, kNative};
  }
};

std::vector<uint8_t> ZrleBody(TVNCEncoder& encoder, const Screen& screen, const TVNCRectItem& r) {
  const int w = r.Right - r.Left, h = r.Bottom - r.Top;
  std::vector<uint8_t> pixels(size_t(w) * h * 4);
  TranslateRect(screen.Image(), 1, kNative, r, pixels.data());
  TMemOutStream out;
  encoder.EncodeZRLEBody(pixels.data(), w, h, kNative, out);
  return {out.Data(), out.Data() + out.Length()};
}

// What a viewer is sent for one ZRLE rectangle: the length, then the zlib bytes.
std::vector<uint8_t> Framed(std::span<const uint8_t> header, const std::vector<uint8_t>& body) {
  const size_t n = header.size() + body.size();
  std::vector<uint8_t> out(4 + n);
  WriteBE32(out.data(), static_cast<uint32_t>(n));
  std::copy(header.begin(), header.end(), out.begin() + 4);
  std::copy(body.begin(), body.end(), out.begin() + 4 + std::ptrdiff_t(header.size()));
  return out;
}

std::vector<uint32_t> Expected(const Screen& screen, const TVNCRectItem& r) {
  std::vector<uint32_t> out;
  for (int y = r.Top; y < r.Bottom; ++y)
    for (int x = r.Left; x < r.Right; ++x) out.push_back(screen.px[size_t(y) * kWidth + x]);
  return out;
}

TEST(EncodedRects, ZrleBodiesDependOnNothingSentBeforeAndContinueAnyStream) {
  const Screen screen;
  const TVNCRectItem a{0, 0, 130, 70}, b{10, 40, 190, 120};
  TVNCEncoder busy, fresh;
  ZrleBody(busy, screen, a);
  const std::vector<uint8_t> afterHistory = ZrleBody(busy, screen, b);
  EXPECT_EQ(afterHistory, ZrleBody(fresh, screen, b));

  // One viewer's stream carries rectangles made by two different encoders.
  TVNCEncoder own;
  test::ZrleDecoder viewer;
  const test::WireFormat fmt = test::WireFormat::FromPixelFormat(kNative);
  const std::span<const uint8_t> header = own.TakeStreamHeader();
  ASSERT_EQ(header.size(), 2u);
  EXPECT_TRUE(own.TakeStreamHeader().empty()) << "the header opens the stream once";
  const std::vector<std::vector<uint8_t>> sent = {Framed(header, ZrleBody(own, screen, a)),
                                                  Framed({}, afterHistory),
                                                  Framed({}, ZrleBody(fresh, screen, a))};
  const TVNCRectItem rects[] = {a, b, a};
  for (size_t i = 0; i < sent.size(); ++i) {
    const TVNCRectItem& r = rects[i];
    std::vector<uint32_t> decoded;
    size_t consumed = 0;
    std::string error;
    ASSERT_TRUE(viewer.Decode(sent[i].data(), sent[i].size(), r.Right - r.Left, r.Bottom - r.Top,
                              fmt, decoded, consumed, &error))
        << "rectangle " << i << ": " << error;
    EXPECT_EQ(consumed, sent[i].size());
    EXPECT_EQ(decoded, Expected(screen, r)) << "rectangle " << i;
  }
}

TEST(EncodedRects, OneEncodingPerFormAndScreenContent) {
  Screen screen;
  EncodedRects cache;
  const TVNCRectItem r{8, 8, 72, 40};
  const PixelFormat format16{16, 16, 0, 1, 31, 63, 31, 11, 5, 0};
  const EncodedRects::Form zrle{r, 1, kNative, kEncodingZRLE};
  const SharedBytes first = cache.Get(screen.Image(), 7, zrle);
  EXPECT_EQ(cache.Get(screen.Image(), 7, zrle), first) << "the same bytes, not a copy";

  // Each form of its own: another encoding, pixel format, scale or rectangle.
  const std::vector<EncodedRects::Form> others = {{r, 1, kNative, kEncodingHextile},
                                                   {r, 1, kNative, kEncodingRaw},
                                                   {r, 1, format16, kEncodingZRLE},
                                                   {{4, 4, 36, 20}, 2, kNative, kEncodingZRLE},
                                                   {{8, 8, 72, 41}, 1, kNative, kEncodingZRLE}};
  for (const auto& form : others) EXPECT_NE(cache.Get(screen.Image(), 7, form), first);
  EXPECT_EQ(cache.Encoded(), 1 + others.size());
  EXPECT_EQ(cache.Reused(), 1u);

  // Raw is the translated rectangle itself.
  const SharedBytes raw = cache.Get(screen.Image(), 7, others[1]);
  std::vector<uint8_t> translated(64 * 32 * 4);
  TranslateRect(screen.Image(), 1, kNative, r, translated.data());
  EXPECT_EQ(*raw, translated);

  // Cleared (nobody watches), the next viewer's request is encoded again.
  cache.Clear();
  const uint64_t before = cache.Encoded();
  EXPECT_EQ(*cache.Get(screen.Image(), 7, zrle), *first);
  EXPECT_EQ(cache.Encoded(), before + 1);

  // New content under a new generation is encoded afresh, never served from the old.
  screen.px[size_t(10) * kWidth + 10] = 0xFF0000;
  const SharedBytes changed = cache.Get(screen.Image(), 8, others[1]);
  EXPECT_NE(*changed, translated);
  uint32_t pixel = 0;
  std::memcpy(&pixel, changed->data() + (2 * 64 + 2) * 4, 4);
  EXPECT_EQ(pixel, 0xFF0000u);
}

// The message as the viewer reads it: header, count, and per rectangle its header and data; the
// ZRLE length covers exactly the bytes that follow, and only a session's first ZRLE rectangle
// opens its stream. With a plugin every block travels as one unit.
TEST(FramebufferUpdate, AssemblesWhatTheViewerReads) {
  const Screen screen;
  EncodedRects cache;
  TVNCRectItems rects;
  rects.Add({0, 0, 64, 32});
  rects.Add({100, 50, 164, 114});
  auto bytes = [&](const TVNCRectItem& r) {
    return cache.Get(screen.Image(), 1, {r, 1, kNative, kEncodingZRLE});
  };
  auto wireOf = [](const OutMessage& m) {
    std::vector<uint8_t> wire;
    for (const auto& unit : m.Units()) wire.insert(wire.end(), unit.begin(), unit.end());
    return wire;
  };
  for (const bool dsm : {false, true}) {
    SCOPED_TRACE(dsm);
    TVNCEncoder session;
    const std::vector<uint8_t> wire =
        wireOf(BuildFramebufferUpdate(rects, kEncodingZRLE, bytes, session, dsm));
    size_t at = dsm ? 1 : 0;  // a plugin gets the type byte on its own first
    ASSERT_EQ(wire.at(at), kMsgFramebufferUpdate);
    EXPECT_EQ(ReadBE16(&wire[at + 2]), 2);
    at += 4;
    test::ZrleDecoder viewer;
    for (int i = 0; i < 2; ++i) {
      const TVNCRectItem& r = rects[i];
      EXPECT_EQ(ReadBE16(&wire[at]), r.Left);
      EXPECT_EQ(ReadBE32(&wire[at + 8]), uint32_t(kEncodingZRLE));
      at += 12 + (dsm ? 4 : 0);  // with a plugin, the block's length first
      const uint32_t n = ReadBE32(&wire[at]);
      EXPECT_EQ(n, bytes(r)->size() + (i == 0 ? 2 : 0)) << "stream header only before the first";
      std::vector<uint32_t> decoded;
      size_t consumed = 0;
      std::string error;
      ASSERT_TRUE(viewer.Decode(&wire[at], wire.size() - at, r.Right - r.Left, r.Bottom - r.Top,
                                test::WireFormat::FromPixelFormat(kNative), decoded, consumed,
                                &error))
          << error;
      EXPECT_EQ(consumed, 4 + n);
      EXPECT_EQ(decoded, Expected(screen, r));
      at += consumed;
    }
    EXPECT_EQ(at, wire.size());

    // The next update of the session continues the stream it opened.
    const std::vector<uint8_t> next =
        wireOf(BuildFramebufferUpdate(rects, kEncodingZRLE, bytes, session, dsm));
    const size_t lengthAt = (dsm ? 1 : 0) + 4 + 12 + (dsm ? 4 : 0);
    EXPECT_EQ(ReadBE32(&next.at(lengthAt)), bytes(rects[0])->size());
  }
}

}  // namespace
}  // namespace fernhold
