#include "vncserver/encoding/TranslateRect.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <vector>

namespace fernhold {
namespace {

template <typename T>
T ByteSwap(T v) {
  if constexpr (sizeof(T) == 1)
    return v;
  else if constexpr (sizeof(T) == 2)
    return static_cast<T>(__builtin_bswap16(v));
  else
    return static_cast<T>(__builtin_bswap32(v));
}

// Screen pixels are little-endian whatever the host.
template <typename T>
T LoadLE(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = ByteSwap(v);
  return v;
}

template <typename T>
void StoreLE(uint8_t* p, T v) {
  if constexpr (std::endian::native == std::endian::big) v = ByteSwap(v);
  std::memcpy(p, &v, sizeof v);
}

template <typename T, bool BigEndian>
void Store(uint8_t* p, uint32_t value) {
  T v = static_cast<T>(value);
  if constexpr (BigEndian != (std::endian::native == std::endian::big)) v = ByteSwap(v);
  std::memcpy(p, &v, sizeof v);
}

// Rescaling one channel costs a multiplication and a division; a table per channel turns the
// three of each pixel into lookups. Tables are kept per thread for the last pair of formats,
// which stays the same for a viewer from one rectangle to the next.
struct ChannelTables {
  PixelFormat native;
  PixelFormat target;
  bool valid = false;
  std::vector<uint32_t> red, green, blue;

  static void Build(std::vector<uint32_t>& table, uint32_t nativeMax, uint32_t targetMax,
                    uint32_t targetShift) {
    table.resize(nativeMax + 1);
    if (nativeMax == 0) {
      table[0] = 0;
      return;
    }
    for (uint32_t c = 0; c <= nativeMax; ++c)
      table[c] = ((targetMax * c + nativeMax / 2) / nativeMax) << targetShift;
  }
  void Prepare(const PixelFormat& n, const PixelFormat& t) {
    if (valid && n == native && t == target) return;
    Build(red, n.redMax, t.redMax, t.redShift);
    Build(green, n.greenMax, t.greenMax, t.greenShift);
    Build(blue, n.blueMax, t.blueMax, t.blueShift);
    native = n;
    target = t;
    valid = true;
  }
};

template <typename Src, typename Dst, bool BigEndian>
void TranslatePixels(const uint8_t* src, int srcStride, int w, int h, const PixelFormat& native,
                     const ChannelTables& tables, uint8_t* out) {
  const uint32_t* tr = tables.red.data();
  const uint32_t* tg = tables.green.data();
  const uint32_t* tb = tables.blue.data();
  const unsigned rs = native.redShift, gs = native.greenShift, bs = native.blueShift;
  const uint32_t rm = native.redMax, gm = native.greenMax, bm = native.blueMax;
  for (int y = 0; y < h; ++y) {
    const uint8_t* s = src + static_cast<std::ptrdiff_t>(y) * srcStride;
    for (int x = 0; x < w; ++x, s += sizeof(Src), out += sizeof(Dst)) {
      const uint32_t v = LoadLE<Src>(s);
      Store<Dst, BigEndian>(out, tr[(v >> rs) & rm] | tg[(v >> gs) & gm] | tb[(v >> bs) & bm]);
    }
  }
}

template <typename Src>
void TranslatePixelsTo(const uint8_t* src, int srcStride, int w, int h, const PixelFormat& native,
                       const PixelFormat& target, uint8_t* out) {
  thread_local ChannelTables tables;
  tables.Prepare(native, target);
  const bool be = target.bigEndian != 0;
  switch (target.bitsPerPixel) {
    case 8:
      TranslatePixels<Src, uint8_t, false>(src, srcStride, w, h, native, tables, out);
      break;
    case 16:
      if (be)
        TranslatePixels<Src, uint16_t, true>(src, srcStride, w, h, native, tables, out);
      else
        TranslatePixels<Src, uint16_t, false>(src, srcStride, w, h, native, tables, out);
      break;
    case 32:
      if (be)
        TranslatePixels<Src, uint32_t, true>(src, srcStride, w, h, native, tables, out);
      else
        TranslatePixels<Src, uint32_t, false>(src, srcStride, w, h, native, tables, out);
      break;
    default:
      break;
  }
}

// src points at the rectangle's top-left pixel in the native format.
void TranslateUnscaled(const uint8_t* src, int srcStride, int w, int h, const PixelFormat& native,
                       const PixelFormat& target, uint8_t* out) {
  if (target.SameLayout(native)) {
    const size_t rowBytes = static_cast<size_t>(w) * static_cast<size_t>(native.BytesPerPixel());
    for (int y = 0; y < h; ++y)
      std::memcpy(out + y * rowBytes, src + static_cast<std::ptrdiff_t>(y) * srcStride, rowBytes);
    return;
  }
  if (native.bitsPerPixel == 16)
    TranslatePixelsTo<uint16_t>(src, srcStride, w, h, native, target, out);
  else
    TranslatePixelsTo<uint32_t>(src, srcStride, w, h, native, target, out);
}

// Each output pixel is the rounded per-channel mean of its s x s block, in the native format.
// Sum is wide enough for s * s channel values.
template <typename Src, typename Sum>
void AreaAverage(const ScreenImage& image, int s, const TVNCRectItem& r, uint8_t* out) {
  const PixelFormat& f = image.format;
  const unsigned rs = f.redShift, gs = f.greenShift, bs = f.blueShift;
  const uint32_t rm = f.redMax, gm = f.greenMax, bm = f.blueMax;
  const int w = r.Right - r.Left, h = r.Bottom - r.Top;
  const Sum n = static_cast<Sum>(s) * static_cast<Sum>(s);
  std::vector<Sum> sums(static_cast<size_t>(w) * 3);
  // The three divisions per pixel dominate; for the usual small factors every possible sum
  // gets its rounded mean from a table instead.
  std::vector<uint32_t> means;
  const uint64_t largestSum = static_cast<uint64_t>(n) * std::max({rm, gm, bm});
  if (largestSum < (uint64_t{1} << 18) && largestSum < static_cast<uint64_t>(w) * h * 16) {
    means.resize(largestSum + 1);
    for (uint64_t x = 0; x <= largestSum; ++x) means[x] = static_cast<uint32_t>((x + n / 2) / n);
  }
  for (int oy = 0; oy < h; ++oy) {
    std::fill(sums.begin(), sums.end(), 0);
    for (int dy = 0; dy < s; ++dy) {
      const int64_t sy = static_cast<int64_t>(s) * (r.Top + oy) + dy;
      const uint8_t* row = image.bits + sy * image.stride +
                           static_cast<int64_t>(s) * r.Left * static_cast<int64_t>(sizeof(Src));
      Sum* sum = sums.data();
      for (int ox = 0; ox < w; ++ox, sum += 3) {
        Sum red = 0, green = 0, blue = 0;
        for (int dx = 0; dx < s; ++dx, row += sizeof(Src)) {
          const uint32_t v = LoadLE<Src>(row);
          red += (v >> rs) & rm;
          green += (v >> gs) & gm;
          blue += (v >> bs) & bm;
        }
        sum[0] += red;
        sum[1] += green;
        sum[2] += blue;
      }
    }
    const Sum* sum = sums.data();
    if (!means.empty()) {
      const uint32_t* mean = means.data();
      for (int ox = 0; ox < w; ++ox, sum += 3, out += sizeof(Src))
        StoreLE<Src>(out, static_cast<Src>((mean[sum[0]] << rs) | (mean[sum[1]] << gs) |
                                           (mean[sum[2]] << bs)));
      continue;
    }
    for (int ox = 0; ox < w; ++ox, sum += 3, out += sizeof(Src)) {
      const uint32_t red = static_cast<uint32_t>((sum[0] + n / 2) / n);
      const uint32_t green = static_cast<uint32_t>((sum[1] + n / 2) / n);
      const uint32_t blue = static_cast<uint32_t>((sum[2] + n / 2) / n);
      StoreLE<Src>(out, static_cast<Src>((red << rs) | (green << gs) | (blue << bs)));
    }
  }
}

template <typename Src>
void AreaAverage(const ScreenImage& image, int s, const TVNCRectItem& r, uint8_t* out) {
  // 32-bit sums hold 256 x 256 values of up to 16 bits.
  if (s <= 256)
    AreaAverage<Src, uint32_t>(image, s, r, out);
  else
    AreaAverage<Src, uint64_t>(image, s, r, out);
}

}  // namespace

void TranslateRect(const ScreenImage& source, int serverScale, const PixelFormat& target,
                   const TVNCRectItem& viewerRect, uint8_t* out) {
  const int w = viewerRect.Right - viewerRect.Left;
  const int h = viewerRect.Bottom - viewerRect.Top;
  if (w <= 0 || h <= 0) return;
  const int s = serverScale < 1 ? 1 : serverScale;
  const PixelFormat& native = source.format;
  const int nativeBytes = native.BytesPerPixel();

  const bool inside = viewerRect.Left >= 0 && viewerRect.Top >= 0 &&
                      static_cast<int64_t>(viewerRect.Right) * s <= source.width &&
                      static_cast<int64_t>(viewerRect.Bottom) * s <= source.height;
  if (!inside || (native.bitsPerPixel != 16 && native.bitsPerPixel != 32) ||
      source.bits == nullptr) {
    std::memset(out, 0, static_cast<size_t>(w) * h * target.BytesPerPixel());
    return;
  }

  if (s == 1) {
    const uint8_t* src = source.bits + static_cast<std::ptrdiff_t>(viewerRect.Top) * source.stride +
                         static_cast<std::ptrdiff_t>(viewerRect.Left) * nativeBytes;
    TranslateUnscaled(src, source.stride, w, h, native, target, out);
    return;
  }

  // Only the rectangle is reduced, into a packed native-format copy that is then translated
  // like an unscaled rectangle.
  const bool direct = target.SameLayout(native);
  std::vector<uint8_t> reduced(direct ? 0 : static_cast<size_t>(w) * h * nativeBytes);
  uint8_t* dst = direct ? out : reduced.data();
  if (native.bitsPerPixel == 16)
    AreaAverage<uint16_t>(source, s, viewerRect, dst);
  else
    AreaAverage<uint32_t>(source, s, viewerRect, dst);
  if (!direct) TranslateUnscaled(dst, w * nativeBytes, w, h, native, target, out);
}

}  // namespace fernhold
