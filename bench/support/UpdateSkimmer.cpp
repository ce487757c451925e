/*
 * Consumes a TestViewer's RFB server messages to their last byte, counting bytes but keeping no
 * pixels. ReadUpdate sets one deadline, and every Read gets the time left before it, so the
 * timeout bounds the whole update rather than each read. Skip reads through a reused 64 KiB
 * scratch buffer, and SkipHextile reads only tile headers to learn each tile's length.
 */
#include "bench/support/UpdateSkimmer.h"

#include <algorithm>

#include "vncserver/base/ByteOrder.h"

namespace fernhold::bench {

using test::PixelRect;

bool UpdateSkimmer::Fail(const std::string& why) {
  error_ = why;
  return false;
}

bool UpdateSkimmer::Read(void* out, size_t n) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline_ - std::chrono::steady_clock::now());
  // Past the deadline the read gets a zero timeout, never a negative one.
  if (!viewer_.ReadExactly(static_cast<uint8_t*>(out), n, std::max<int>(0, int(left.count()))))
    return Fail(viewer_.LastError());
  bytes_ += n;
  return true;
}

bool UpdateSkimmer::Skip(size_t n) {
  constexpr size_t kChunk = 1 << 16;
  scratch_.resize(kChunk);
  while (n > 0) {
    const size_t part = std::min(n, kChunk);
    if (!Read(scratch_.data(), part)) return false;
    n -= part;
  }
  return true;
}

bool UpdateSkimmer::SkipHextile(const PixelRect& r, int bpp) {
  for (int ty = 0; ty < r.h; ty += 16) {
    for (int tx = 0; tx < r.w; tx += 16) {
      // Edge tiles are smaller; example: a 40-wide rectangle has tiles 16, 16 and 8 wide.
      const size_t tw = std::min(16, r.w - tx), th = std::min(16, r.h - ty);
      uint8_t mask = 0;
      if (!Read(&mask, 1)) return false;
      // A Raw tile holds only pixels, so the other mask bits do not apply.
      if (mask & 1) {  // Raw tile
        if (!Skip(tw * th * bpp)) return false;
        continue;
      }
      // Background (2) and foreground (4) are one pixel each; a tile without them reuses earlier
      // colours and carries no bytes for them.
      size_t colours = ((mask & 2) ? bpp : 0) + ((mask & 4) ? bpp : 0);
      if (colours && !Skip(colours)) return false;
      if (mask & 8) {  // AnySubrects
        uint8_t count = 0;
        if (!Read(&count, 1)) return false;
        // Each subrect takes two bytes of position and size, plus a pixel when bit 16 is set;
        // example: 10 coloured subrects at 4 bytes a pixel take 60 bytes.
        if (!Skip(size_t{count} * (2 + ((mask & 16) ? bpp : 0)))) return false;
      }
    }
  }
  return true;
}

bool UpdateSkimmer::ReadUpdate(int timeoutMs, const std::function<void(const PixelRect&)>& onRect) {
  deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    uint8_t type = 0;
    if (!Read(&type, 1)) return false;
    switch (type) {
      case test::rfb::kFramebufferUpdate:
        break;
      case test::rfb::kSetColourMapEntries: {
        uint8_t head[5];
        // After the type come padding, the first colour and, at offset 3, the count; each entry is
        // three 16-bit values.
        if (!Read(head, 5) || !Skip(size_t{ReadBE16(head + 3)} * 6)) return false;
        continue;
      }
      case test::rfb::kBell:
        continue;
      case test::rfb::kServerCutText: {
        uint8_t head[7];
        // Three bytes of padding, then a 32-bit text length at offset 3.
        if (!Read(head, 7) || !Skip(ReadBE32(head + 3))) return false;
        continue;
      }
      default:
        return Fail("unexpected server message type " + std::to_string(type));
    }
    uint8_t head[3];
    if (!Read(head, 3)) return false;
    const int count = ReadBE16(head + 1);
    const int bpp = viewer_.Format().BytesPerPixel();
    for (int i = 0; i < count; ++i) {
      uint8_t h[12];
      if (!Read(h, 12)) return false;
      const PixelRect r{ReadBE16(h), ReadBE16(h + 2), ReadBE16(h + 4), ReadBE16(h + 6)};
      const auto encoding = static_cast<int32_t>(ReadBE32(h + 8));
      bool ok = false;
      if (encoding == test::rfb::kEncodingRaw) {
        ok = Skip(size_t(r.w) * r.h * bpp);
      } else if (encoding == test::rfb::kEncodingHextile) {
        ok = SkipHextile(r, bpp);
      } else if (encoding == test::rfb::kEncodingZrle) {
        uint8_t length[4];
        // ZRLE data is a 32-bit length followed by that many zlib bytes, so it is skipped without
        // inflating.
        ok = Read(length, 4) && Skip(ReadBE32(length));
      } else {
        return Fail("rectangle in encoding " + std::to_string(encoding) + ", which it cannot walk");
      }
      if (!ok) return false;
      // onRect runs only once the rectangle's last byte is read, so callers can time completion by
      // it.
      if (onRect) onRect(r);
    }
    return true;
  }
}

}  // namespace fernhold::bench
