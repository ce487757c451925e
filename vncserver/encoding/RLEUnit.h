#pragma once
// ZRLE: the tile coder, its palette and the rectangle encoder that feeds a session's deflate
// stream. Not thread-safe; used by one session's update-sender thread.
#include <cstddef>
#include <cstdint>

#include "vncserver/encoding/VNCStream.h"
#include "vncserver/base/PixelFormat.h"

namespace fernhold {

// Colours of one tile in the order first seen. Size counts on past kMaxSize, which marks the
// palette as unusable.
class TPaletteHelper {
 public:
  static constexpr int kMaxSize = 127;
  static constexpr int kSlots = 4096 + kMaxSize;  // probing moves upward only, from 0..4095
  static constexpr uint8_t kEmpty = 255;

  TPaletteHelper();

  void Insert(uint32_t v);
  // Index of v, or -1. Requires Size <= kMaxSize.
  int Lookup(uint32_t v) const;

  uint32_t Palette[kMaxSize];
  uint8_t Index[kSlots];
  uint32_t Key[kSlots];
  int Size = 0;

 private:
  static unsigned Hash(uint32_t v) { return (v ^ (v >> 17)) & 0xFFF; }
};

// How pixels of a format leave the encoder: size counts in the estimates, and for 4-byte pixels
// whether three of the bytes (the first three in buffer order when leading, else the last
// three) stand for the whole pixel.
struct CompactPixel {
  int size;
  bool leading;
};
CompactPixel ChooseCompactPixel(const PixelFormat& pf);

// Encodes the translated rectangle (w * h pixels in pf, rows top to bottom) as ZRLE tiles through
// zstream into out, ending with a sync flush, and returns the number of compressed bytes
// appended to out. zstream keeps its deflate history across calls; it is attached to out only
// for the call. Throws EZlibError when deflate fails.
size_t EncodeZRLE(const uint8_t* pixels, int w, int h, const PixelFormat& pf,
                  TZlibOutStream& zstream, TMemOutStream& out);

}  // namespace fernhold
