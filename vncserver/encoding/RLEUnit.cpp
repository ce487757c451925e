#include "vncserver/encoding/RLEUnit.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "vncserver/base/ByteOrder.h"

namespace fernhold {

TPaletteHelper::TPaletteHelper() { std::memset(Index, kEmpty, sizeof Index); }

void TPaletteHelper::Insert(uint32_t v) {
  if (Size >= kMaxSize) {
    ++Size;
    return;
  }
  unsigned slot = Hash(v);
  while (Index[slot] != kEmpty && Key[slot] != v) ++slot;
  if (Index[slot] != kEmpty) return;
  Index[slot] = static_cast<uint8_t>(Size);
  Key[slot] = v;
  Palette[Size] = v;
  ++Size;
}

int TPaletteHelper::Lookup(uint32_t v) const {
  if (Size > kMaxSize) throw std::logic_error("Assertion failure");
  unsigned slot = Hash(v);
  while (Index[slot] != kEmpty) {
    if (Key[slot] == v) return Index[slot];
    ++slot;
  }
  return -1;
}

CompactPixel ChooseCompactPixel(const PixelFormat& pf) {
  const int bytes = pf.BytesPerPixel();
  // RFC 6143 decoders read 3-byte pixels only for true-colour formats of depth 24 or less and
  // 4 bytes otherwise, whatever the masks say.
  if (pf.trueColour == 0 || pf.depth > 24) return {bytes, false};
  auto below24 = [](uint32_t max, unsigned shift) {
    return (static_cast<uint64_t>(max) << shift) < (uint64_t{1} << 24);
  };
  const bool fitsLow = below24(pf.redMax, pf.redShift) && below24(pf.greenMax, pf.greenShift) &&
                       below24(pf.blueMax, pf.blueShift);
  const bool fitsHigh = pf.redShift > 7 && pf.greenShift > 7 && pf.blueShift > 7;
  const bool bigEndian = pf.bigEndian != 0;
  if ((fitsLow && !bigEndian) || (fitsHigh && bigEndian)) return {3, true};
  if ((fitsLow && bigEndian) || (fitsHigh && !bigEndian)) return {3, false};
  return {bytes, false};
}

namespace {

constexpr int kTileSize = 64;

// A pixel is held as the unsigned number its bytes make in buffer order, first byte most
// significant, so that the stream's big-endian writes put the bytes back as they stood.
template <typename PixelT>
PixelT LoadPixel(const uint8_t* p) {
  if constexpr (sizeof(PixelT) == 1)
    return *p;
  else if constexpr (sizeof(PixelT) == 2)
    return ReadBE16(p);
  else
    return ReadBE32(p);
}

template <typename PixelT>
class TileCoder {
 public:
  TileCoder(CompactPixel cp, TOutStream& os) : cp_(cp), os_(os) {}

  // tile holds the tw x th pixels packed; raw points at the tile's first pixel in the rectangle,
  // whose rows are rawStride bytes apart.
  void Encode(const PixelT* tile, int tw, int th, const uint8_t* raw, size_t rawStride) {
    const int n = tw * th;
    TPaletteHelper palette;
    int runs = 0, singles = 0;
    for (int i = 0; i < n;) {
      const int end = RunEnd(tile, i, n);
      if (end - i > 1)
        ++runs;
      else
        ++singles;
      palette.Insert(tile[i]);
      i = end;
    }

    if (palette.Size == 1) {
      os_.WriteU8(1);
      WritePixel(tile[0]);
      return;
    }

    const int cp = cp_.size;
    const int size = palette.Size;
    const int rawBytes = n * cp;
    const int plainRle = (cp + 1) * (runs + singles);
    const int paletteRle = size * cp + 2 * runs + singles;
    bool useRle = false, usePalette = false;
    int best = rawBytes;
    if (plainRle < best) {
      useRle = true;
      best = plainRle;
    }
    if (size < 128 && paletteRle < best) {
      useRle = usePalette = true;
      best = paletteRle;
    }
    if (size < 17) {
      const int packed = size * cp + (PackedBits(size) * n) / 8;
      if (packed < best) {
        usePalette = true;
        useRle = false;
      }
    }

    os_.WriteU8((usePalette ? size : 0) + (useRle ? 128 : 0));
    if (usePalette)
      for (int i = 0; i < size; ++i) WritePixel(static_cast<PixelT>(palette.Palette[i]));

    if (useRle)
      WriteRuns(tile, n, usePalette ? &palette : nullptr);
    else if (usePalette)
      WritePacked(tile, tw, th, palette);
    else
      WriteRaw(tile, tw, th, raw, rawStride);
  }

 private:
  static int RunEnd(const PixelT* tile, int i, int n) {
    const PixelT v = tile[i];
    int end = i + 1;
    while (end < n && tile[end] == v) ++end;
    return end;
  }
  static int PackedBits(int size) { return size <= 2 ? 1 : size <= 4 ? 2 : 4; }

  void WritePixel(PixelT v) {
    if constexpr (sizeof(PixelT) == 1)
      os_.WriteU8(v);
    else if constexpr (sizeof(PixelT) == 2)
      os_.WriteU16(v);
    else if (cp_.size != 3)
      os_.WriteU32(v);
    else if (cp_.leading)
      os_.WriteLeading3(v);
    else
      os_.WriteTrailing3(v);
  }

  void WriteRuns(const PixelT* tile, int n, const TPaletteHelper* palette) {
    for (int i = 0; i < n;) {
      const int end = RunEnd(tile, i, n);
      const int length = end - i;
      if (palette != nullptr) {
        const int index = palette->Lookup(tile[i]);
        if (length <= 2) {
          os_.WriteU8(index);
          if (length == 2) os_.WriteU8(index);
          i = end;
          continue;
        }
        os_.WriteU8(index + 128);
      } else {
        WritePixel(tile[i]);
      }
      int rest = length - 1;
      for (; rest >= 255; rest -= 255) os_.WriteU8(255);
      os_.WriteU8(rest);
      i = end;
    }
  }

  void WritePacked(const PixelT* tile, int tw, int th, const TPaletteHelper& palette) {
    if (palette.Size > 16) throw std::logic_error("Assertion failure");
    const int bits = PackedBits(palette.Size);
    // Neighbouring pixels mostly repeat; remembering the last lookup skips most hash probes.
    PixelT last = tile[0];
    unsigned lastIndex = static_cast<unsigned>(palette.Lookup(last));
    for (int y = 0; y < th; ++y) {
      unsigned byte = 0;
      int filled = 0;
      for (int x = 0; x < tw; ++x) {
        const PixelT v = tile[y * tw + x];
        if (v != last) {
          last = v;
          lastIndex = static_cast<unsigned>(palette.Lookup(v));
        }
        byte = (byte << bits) | lastIndex;
        filled += bits;
        if (filled == 8) {
          os_.WriteU8(byte);
          byte = 0;
          filled = 0;
        }
      }
      if (filled > 0) os_.WriteU8(byte << (8 - filled));
    }
  }

  void WriteRaw(const PixelT* tile, int tw, int th, const uint8_t* raw, size_t rawStride) {
    if (sizeof(PixelT) == 4 && cp_.size == 3) {
      for (int i = 0; i < tw * th; ++i) WritePixel(tile[i]);
      return;
    }
    for (int y = 0; y < th; ++y) os_.WriteBytes(raw + y * rawStride, tw * sizeof(PixelT));
  }

  CompactPixel cp_;
  TOutStream& os_;
};

template <typename PixelT>
void EncodeTiles(const uint8_t* pixels, int w, int h, CompactPixel cp, TOutStream& os) {
  constexpr size_t bytes = sizeof(PixelT);
  const size_t stride = static_cast<size_t>(w) * bytes;
  PixelT work[kTileSize * kTileSize];
  TileCoder<PixelT> coder(cp, os);
  for (int ty = 0; ty < h; ty += kTileSize) {
    const int th = std::min(kTileSize, h - ty);
    for (int tx = 0; tx < w; tx += kTileSize) {
      const int tw = std::min(kTileSize, w - tx);
      const uint8_t* origin = pixels + ty * stride + tx * bytes;
      PixelT* dst = work;
      for (int y = 0; y < th; ++y) {
        const uint8_t* src = origin + y * stride;
        for (int x = 0; x < tw; ++x, src += bytes) *dst++ = LoadPixel<PixelT>(src);
      }
      coder.Encode(work, tw, th, origin, stride);
    }
  }
}

// Leaves the session's stream without a pointer to a memory stream that is about to go away,
// also when encoding throws.
class UnderlyingScope {
 public:
  UnderlyingScope(TZlibOutStream& zs, TOutStream& out) : zs_(zs) { zs_.SetUnderlying(&out); }
  ~UnderlyingScope() { zs_.SetUnderlying(nullptr); }
  UnderlyingScope(const UnderlyingScope&) = delete;
  UnderlyingScope& operator=(const UnderlyingScope&) = delete;

 private:
  TZlibOutStream& zs_;
};

}  // namespace

size_t EncodeZRLE(const uint8_t* pixels, int w, int h, const PixelFormat& pf,
                  TZlibOutStream& zstream, TMemOutStream& out) {
  const CompactPixel cp = ChooseCompactPixel(pf);
  const size_t before = out.Length();
  UnderlyingScope scope(zstream, out);
  switch (pf.bitsPerPixel) {
    case 8:
      EncodeTiles<uint8_t>(pixels, w, h, cp, zstream);
      break;
    case 16:
      EncodeTiles<uint16_t>(pixels, w, h, cp, zstream);
      break;
    case 32:
      EncodeTiles<uint32_t>(pixels, w, h, cp, zstream);
      break;
    default:
      return 0;
  }
  zstream.Flush();
  return out.Length() - before;
}

}  // namespace fernhold
