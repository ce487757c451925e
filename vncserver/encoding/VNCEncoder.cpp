#include "vncserver/encoding/VNCEncoder.h"

#include <algorithm>
#include <cstring>

#include "vncserver/encoding/RLEUnit.h"

namespace fernhold {
namespace {

constexpr int kHextileSize = 16;

enum : uint8_t {
  kRaw = 1,
  kBackgroundSpecified = 2,
  kForegroundSpecified = 4,
  kAnySubrects = 8,
  kSubrectsColoured = 16,
};

// Pixels are compared as whole units and written back in the bytes they came in.
template <typename PixelT>
PixelT Load(const uint8_t* p) {
  PixelT v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename PixelT>
uint8_t* Put(uint8_t* out, PixelT v) {
  std::memcpy(out, &v, sizeof v);
  return out + sizeof v;
}

}  // namespace

TVNCEncoder::TVNCEncoder(DeflateProfile profile) : ZStream(nullptr, 0, profile, true) {}

std::span<const uint8_t> TVNCEncoder::TakeStreamHeader() {
  // Deflate with a 32 KB window, no preset dictionary; the check bits make 0x789C a multiple of
  // 31. The stream never ends, so no checksum trailer is ever due.
  static constexpr uint8_t kHeader[2] = {0x78, 0x9C};
  if (headerTaken_) return {};
  headerTaken_ = true;
  return kHeader;
}

size_t TVNCEncoder::HextileWorstCase(int w, int h, int bytesPerPixel) {
  if (w <= 0 || h <= 0) return 0;
  const size_t tiles = static_cast<size_t>((w + kHextileSize - 1) / kHextileSize) *
                       static_cast<size_t>((h + kHextileSize - 1) / kHextileSize);
  const size_t bytes = static_cast<size_t>(bytesPerPixel);
  return static_cast<size_t>(w) * static_cast<size_t>(h) * bytes + tiles * (1 + 2 * bytes);
}

size_t TVNCEncoder::EncodeHextile(const uint8_t* pixels, int w, int h, int bitsPerPixel,
                                  uint8_t* out) {
  switch (bitsPerPixel) {
    case 8:
      return EncodeHextileTiles<uint8_t>(pixels, w, h, out);
    case 16:
      return EncodeHextileTiles<uint16_t>(pixels, w, h, out);
    case 32:
      return EncodeHextileTiles<uint32_t>(pixels, w, h, out);
    default:
      return 0;
  }
}

size_t TVNCEncoder::EncodeZRLE(const uint8_t* pixels, int w, int h, const PixelFormat& pf,
                               TMemOutStream& out) {
  const std::span<const uint8_t> header = TakeStreamHeader();
  out.WriteBytes(header.data(), header.size());
  return header.size() + EncodeZRLEBody(pixels, w, h, pf, out);
}

size_t TVNCEncoder::EncodeZRLEBody(const uint8_t* pixels, int w, int h, const PixelFormat& pf,
                                   TMemOutStream& out) {
  ZStream.Reset();
  return fernhold::EncodeZRLE(pixels, w, h, pf, ZStream, out);
}

template <typename PixelT>
size_t TVNCEncoder::EncodeHextileTiles(const uint8_t* pixels, int w, int h, uint8_t* out) {
  constexpr size_t bytes = sizeof(PixelT);
  const size_t stride = static_cast<size_t>(w) * bytes;
  PixelT work[kHextileSize * kHextileSize];
  bool bgValid = false, fgValid = false;
  PixelT lastBg{}, lastFg{};
  uint8_t* o = out;

  for (int ty = 0; ty < h; ty += kHextileSize) {
    const int th = std::min(kHextileSize, h - ty);
    for (int tx = 0; tx < w; tx += kHextileSize) {
      const int tw = std::min(kHextileSize, w - tx);
      const uint8_t* origin = pixels + ty * stride + tx * bytes;
      uint8_t* const tileStart = o;
      uint8_t subencoding = 0;
      ++o;

      PixelT* dst = work;
      for (int y = 0; y < th; ++y, dst += tw) std::memcpy(dst, origin + y * stride, tw * bytes);
      const TileAnalysis<PixelT> a = AnalyseTile(work, tw * th);

      if (!bgValid || a.bg != lastBg) {
        subencoding |= kBackgroundSpecified;
        o = Put(o, a.bg);
        lastBg = a.bg;
        bgValid = true;
      }
      if (!a.solid) {
        subencoding |= kAnySubrects;
        if (!a.twoColoured) {
          subencoding |= kSubrectsColoured;
          fgValid = false;
        } else if (!fgValid || a.fg != lastFg) {
          subencoding |= kForegroundSpecified;
          o = Put(o, a.fg);
          lastFg = a.fg;
          fgValid = true;
        }
        const size_t n = EncodeHextileSubrects(work, a.twoColoured, a.bg, th, tw, o);
        if (n == 0) {
          // The viewer forgets its colours on a raw tile, so they must be sent afresh after it.
          bgValid = fgValid = false;
          o = tileStart;
          *o++ = kRaw;
          for (int y = 0; y < th; ++y, o += tw * bytes)
            std::memcpy(o, origin + y * stride, tw * bytes);
          continue;
        }
        o += n;
      }
      *tileStart = subencoding;
    }
  }
  return static_cast<size_t>(o - out);
}

template <typename PixelT>
TVNCEncoder::TileAnalysis<PixelT> TVNCEncoder::AnalyseTile(const PixelT* tile, int n) {
  const PixelT c1 = tile[0];
  PixelT c2{};
  int count1 = 0, count2 = 0;
  bool solid = true, twoColoured = true;
  for (int i = 0; i < n; ++i) {
    const PixelT p = tile[i];
    if (p == c1) {
      ++count1;
      continue;
    }
    if (count2 == 0) {
      c2 = p;
      solid = false;
    }
    if (p == c2) {
      ++count2;
    } else {
      twoColoured = false;
      break;
    }
  }
  if (count1 > count2) return {c1, c2, solid, twoColoured};
  return {c2, c1, solid, twoColoured};
}

template <typename PixelT>
size_t TVNCEncoder::EncodeHextileSubrects(PixelT* tile, bool twoColoured, PixelT bg, int th, int tw,
                                          uint8_t* out) {
  const size_t rawSize = static_cast<size_t>(tw * th) * sizeof(PixelT);
  const size_t perSubrect = 2 + (twoColoured ? 0 : sizeof(PixelT));
  size_t used = 1;
  int count = 0;
  for (int y = 0; y < th; ++y) {
    for (int x = 0; x < tw; ++x) {
      const PixelT k = tile[y * tw + x];
      if (k == bg) continue;

      // Grow down while column x keeps colour k, noting how far each row's run reaches.
      int hx = x, vx = tw - 1, hy = y - 1, vy = y - 1;
      bool wideGrows = true;
      for (int j = y; j < th && tile[j * tw + x] == k; ++j) {
        const PixelT* row = tile + j * tw;
        int e = x;
        while (e + 1 < tw && row[e + 1] == k) ++e;
        if (j == y) hx = e;
        vx = std::min(vx, e);
        if (wideGrows && e >= hx)
          hy = j;
        else
          wideGrows = false;
        vy = j;
      }
      const int wideArea = (hx - x + 1) * (hy - y + 1);
      const int tallArea = (vx - x + 1) * (vy - y + 1);
      const int right = wideArea > tallArea ? hx : vx;
      const int bottom = wideArea > tallArea ? hy : vy;

      if (used + perSubrect > rawSize) return 0;
      ++count;
      uint8_t* o = out + used;
      if (!twoColoured) o = Put(o, k);
      *o++ = static_cast<uint8_t>((x << 4) | y);
      *o++ = static_cast<uint8_t>(((right - x) << 4) | (bottom - y));
      used += perSubrect;

      for (int j = y; j <= bottom; ++j) std::fill(tile + j * tw + x, tile + j * tw + right + 1, bg);
    }
  }
  out[0] = static_cast<uint8_t>(count);
  return used;
}

}  // namespace fernhold
