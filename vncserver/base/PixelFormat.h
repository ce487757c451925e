#pragma once
// The 16-byte RFB pixel format record. Maxima are kept in host order in memory.
#include <cstdint>

#include "vncserver/base/ByteOrder.h"

namespace fernhold {

struct PixelFormat {
  uint8_t bitsPerPixel = 32;
  uint8_t depth = 24;
  uint8_t bigEndian = 0;
  uint8_t trueColour = 1;
  uint16_t redMax = 255;
  uint16_t greenMax = 255;
  uint16_t blueMax = 255;
  uint8_t redShift = 16;
  uint8_t greenShift = 8;
  uint8_t blueShift = 0;

  static constexpr int kWireSize = 16;

  void ToWire(uint8_t* out) const {
    out[0] = bitsPerPixel;
    out[1] = depth;
    out[2] = bigEndian;
    out[3] = trueColour;
    WriteBE16(out + 4, redMax);
    WriteBE16(out + 6, greenMax);
    WriteBE16(out + 8, blueMax);
    out[10] = redShift;
    out[11] = greenShift;
    out[12] = blueShift;
    out[13] = out[14] = out[15] = 0;
  }
  static PixelFormat FromWire(const uint8_t* in) {
    PixelFormat pf;
    pf.bitsPerPixel = in[0];
    pf.depth = in[1];
    pf.bigEndian = in[2];
    pf.trueColour = in[3];
    pf.redMax = ReadBE16(in + 4);
    pf.greenMax = ReadBE16(in + 6);
    pf.blueMax = ReadBE16(in + 8);
    pf.redShift = in[10];
    pf.greenShift = in[11];
    pf.blueShift = in[12];
    return pf;
  }
  int BytesPerPixel() const { return bitsPerPixel / 8; }

  // Formats that translation can produce: 8/16/32 bpp, non-zero maxima, every channel inside
  // the pixel. Anything else would make translation write garbage or shift past the width.
  bool IsUsable() const {
    if (bitsPerPixel != 8 && bitsPerPixel != 16 && bitsPerPixel != 32) return false;
    auto fits = [&](uint16_t max, uint8_t shift) {
      if (max == 0 || shift >= bitsPerPixel) return false;
      int bits = 0;
      for (uint32_t m = max; m != 0; m >>= 1) ++bits;
      return bits + shift <= bitsPerPixel;
    };
    return fits(redMax, redShift) && fits(greenMax, greenShift) && fits(blueMax, blueShift);
  }
  // Same layout of bytes (depth and true-colour flag aside): the row-copy fast path applies.
  bool SameLayout(const PixelFormat& o) const {
    return bitsPerPixel == o.bitsPerPixel && bigEndian == o.bigEndian && redMax == o.redMax &&
           greenMax == o.greenMax && blueMax == o.blueMax && redShift == o.redShift &&
           greenShift == o.greenShift && blueShift == o.blueShift;
  }
  bool operator==(const PixelFormat&) const = default;
};

}  // namespace fernhold
