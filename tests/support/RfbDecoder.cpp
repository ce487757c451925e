#include "tests/support/RfbDecoder.h"

#include <zlib.h>

#include <algorithm>

#include "vncserver/base/ByteOrder.h"

namespace fernhold::test {
namespace {

int BitLength(uint32_t v) {
  int bits = 0;
  for (; v != 0; v >>= 1) ++bits;
  return bits;
}

uint32_t ScaleChannel(uint32_t value, uint32_t fromMax, uint32_t toMax) {
  if (fromMax == 0) return 0;
  return (std::min(value, fromMax) * toMax + fromMax / 2) / fromMax;
}

bool Fail(std::string* error, const std::string& why) {
  if (error) *error = why;
  return false;
}

bool TakeFailed(ByteSource& in, std::string* error, const std::string& what) {
  return Fail(error, what + ": " + in.Error());
}

bool CheckSize(int w, int h, const WireFormat& fmt, std::string* error) {
  if (w < 0 || h < 0) return Fail(error, "negative rectangle size");
  if (fmt.bpp != 8 && fmt.bpp != 16 && fmt.bpp != 32)
    return Fail(error, "unsupported bits per pixel " + std::to_string(fmt.bpp));
  return true;
}

// Which three bytes of a 32-bit pixel value a compact pixel carries.
enum class CPixelBytes { kWhole, kLow, kHigh };

CPixelBytes CompactLayout(const WireFormat& fmt) {
  if (!fmt.trueColour || fmt.bpp != 32 || fmt.depth > 24) return CPixelBytes::kWhole;
  struct Channel {
    int max, shift;
  };
  const Channel channels[] = {{fmt.redMax, fmt.redShift},
                              {fmt.greenMax, fmt.greenShift},
                              {fmt.blueMax, fmt.blueShift}};
  bool low = true, high = true;
  for (const auto& c : channels) {
    int top = c.shift + BitLength(static_cast<uint32_t>(c.max));
    if (top > 24) low = false;
    if (c.shift < 8 || top > 32) high = false;
  }
  if (low) return CPixelBytes::kLow;
  if (high) return CPixelBytes::kHigh;
  return CPixelBytes::kWhole;
}

uint32_t ReadCPixel(const uint8_t* p, const WireFormat& fmt, CPixelBytes layout) {
  if (layout == CPixelBytes::kWhole) return ReadPixel(p, fmt);
  // The three bytes keep the pixel's byte order: big-endian puts the most significant first.
  uint32_t v = fmt.bigEndian ? (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2]
                             : uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16);
  return layout == CPixelBytes::kHigh ? v << 8 : v;
}

// Runs a decoder on a buffer in memory and reports how much of it the rectangle used.
template <typename Decode>
bool DecodeBuffer(const uint8_t* data, size_t len, size_t& consumed, Decode decode) {
  BufferSource in(data, len);
  const bool ok = decode(in);
  consumed = in.Consumed();
  return ok;
}

void FillRect(std::vector<uint32_t>& out, int stride, int x, int y, int w, int h, uint32_t v) {
  for (int row = y; row < y + h; ++row)
    std::fill_n(out.begin() + static_cast<size_t>(row) * stride + x, w, v);
}

}  // namespace

// ---- WireFormat -------------------------------------------------------------------------------

WireFormat WireFormat::FromPixelFormat(const PixelFormat& pf) {
  WireFormat f;
  f.bpp = pf.bitsPerPixel;
  f.depth = pf.depth;
  f.bigEndian = pf.bigEndian != 0;
  f.trueColour = pf.trueColour != 0;
  f.redMax = pf.redMax;
  f.greenMax = pf.greenMax;
  f.blueMax = pf.blueMax;
  f.redShift = pf.redShift;
  f.greenShift = pf.greenShift;
  f.blueShift = pf.blueShift;
  return f;
}

PixelFormat WireFormat::ToPixelFormat() const {
  PixelFormat pf;
  pf.bitsPerPixel = static_cast<uint8_t>(bpp);
  pf.depth = static_cast<uint8_t>(depth);
  pf.bigEndian = bigEndian ? 1 : 0;
  pf.trueColour = trueColour ? 1 : 0;
  pf.redMax = static_cast<uint16_t>(redMax);
  pf.greenMax = static_cast<uint16_t>(greenMax);
  pf.blueMax = static_cast<uint16_t>(blueMax);
  pf.redShift = static_cast<uint8_t>(redShift);
  pf.greenShift = static_cast<uint8_t>(greenShift);
  pf.blueShift = static_cast<uint8_t>(blueShift);
  return pf;
}

WireFormat WireFormat::FromWire(const uint8_t* record16) {
  return FromPixelFormat(PixelFormat::FromWire(record16));
}

void WireFormat::ToWire(uint8_t* record16) const { ToPixelFormat().ToWire(record16); }

int WireFormat::BytesPerCPixel() const {
  return CompactLayout(*this) == CPixelBytes::kWhole ? BytesPerPixel() : 3;
}

std::string WireFormat::ToString() const {
  return std::to_string(bpp) + "bpp depth " + std::to_string(depth) +
         (bigEndian ? " BE" : " LE") + (trueColour ? " true colour" : " colour map") +
         " max " + std::to_string(redMax) + "/" + std::to_string(greenMax) + "/" +
         std::to_string(blueMax) + " shift " + std::to_string(redShift) + "/" +
         std::to_string(greenShift) + "/" + std::to_string(blueShift);
}

WireFormat Format32(bool bigEndian) { return {32, 24, bigEndian, true, 255, 255, 255, 16, 8, 0}; }

WireFormat Format16(bool bigEndian) { return {16, 16, bigEndian, true, 31, 63, 31, 11, 5, 0}; }

WireFormat Format8() { return {8, 8, false, true, 7, 7, 3, 0, 3, 6}; }

// ---- Pixels -----------------------------------------------------------------------------------

uint32_t ReadPixel(const uint8_t* p, const WireFormat& fmt) {
  switch (fmt.bpp) {
    case 8:
      return p[0];
    case 16:
      return fmt.bigEndian ? ReadBE16(p) : static_cast<uint32_t>(p[0] | (p[1] << 8));
    default:
      return fmt.bigEndian ? ReadBE32(p) : ReadLE32(p);
  }
}

void WritePixel(uint8_t* p, uint32_t pixel, const WireFormat& fmt) {
  switch (fmt.bpp) {
    case 8:
      p[0] = static_cast<uint8_t>(pixel);
      break;
    case 16:
      if (fmt.bigEndian) {
        WriteBE16(p, static_cast<uint16_t>(pixel));
      } else {
        p[0] = static_cast<uint8_t>(pixel);
        p[1] = static_cast<uint8_t>(pixel >> 8);
      }
      break;
    default:
      if (fmt.bigEndian)
        WriteBE32(p, pixel);
      else
        WriteLE32(p, pixel);
  }
}

uint32_t ToRgb(uint32_t pixel, const WireFormat& fmt) {
  auto channel = [&](int max, int shift) {
    if (shift >= 32) return 0u;
    return ScaleChannel((pixel >> shift) & static_cast<uint32_t>(max), max, 255);
  };
  return (channel(fmt.redMax, fmt.redShift) << 16) | (channel(fmt.greenMax, fmt.greenShift) << 8) |
         channel(fmt.blueMax, fmt.blueShift);
}

uint32_t FromRgb(uint32_t rgb, const WireFormat& fmt) {
  auto channel = [&](uint32_t v8, int max, int shift) {
    return shift >= 32 ? 0u : ScaleChannel(v8 & 0xFF, 255, max) << shift;
  };
  return channel(rgb >> 16, fmt.redMax, fmt.redShift) |
         channel(rgb >> 8, fmt.greenMax, fmt.greenShift) | channel(rgb, fmt.blueMax, fmt.blueShift);
}

std::vector<uint32_t> ToRgb(const std::vector<uint32_t>& pixels, const WireFormat& fmt) {
  std::vector<uint32_t> rgb(pixels.size());
  std::transform(pixels.begin(), pixels.end(), rgb.begin(),
                 [&](uint32_t p) { return ToRgb(p, fmt); });
  return rgb;
}

// ---- BufferSource -----------------------------------------------------------------------------

const uint8_t* BufferSource::Take(size_t n) {
  if (n > len_ - pos_) {
    wanted_ = n;
    return nullptr;
  }
  const uint8_t* p = data_ + pos_;
  pos_ += n;
  return p;
}

std::string BufferSource::Error() const {
  return "data ends after " + std::to_string(pos_) + " bytes, " + std::to_string(wanted_) +
         " more wanted, " + std::to_string(len_ - pos_) + " left";
}

// ---- Raw --------------------------------------------------------------------------------------

bool DecodeRaw(ByteSource& in, int w, int h, const WireFormat& fmt, std::vector<uint32_t>& out,
               std::string* error) {
  if (!CheckSize(w, h, fmt, error)) return false;
  out.assign(static_cast<size_t>(w) * h, 0);
  const size_t bpp = fmt.BytesPerPixel();
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = in.Take(bpp * w);
    if (!row) return TakeFailed(in, error, "Raw row " + std::to_string(y));
    for (int x = 0; x < w; ++x) out[static_cast<size_t>(y) * w + x] = ReadPixel(row + x * bpp, fmt);
  }
  return true;
}

bool DecodeRaw(const uint8_t* data, size_t len, int w, int h, const WireFormat& fmt,
               std::vector<uint32_t>& out, size_t& consumed, std::string* error) {
  return DecodeBuffer(data, len, consumed,
                      [&](ByteSource& in) { return DecodeRaw(in, w, h, fmt, out, error); });
}

// ---- Hextile ----------------------------------------------------------------------------------

bool DecodeHextile(ByteSource& in, int w, int h, const WireFormat& fmt,
                   std::vector<uint32_t>& out, std::string* error) {
  enum : uint8_t {
    kRaw = 1,
    kBackgroundSpecified = 2,
    kForegroundSpecified = 4,
    kAnySubrects = 8,
    kSubrectsColoured = 16
  };
  if (!CheckSize(w, h, fmt, error)) return false;
  out.assign(static_cast<size_t>(w) * h, 0);
  const size_t bpp = fmt.BytesPerPixel();
  // Colours carry over from tile to tile within one rectangle, but not past a raw tile, and the
  // foreground not past a tile with coloured subrectangles.
  uint32_t background = 0, foreground = 0;
  bool backgroundValid = false, foregroundValid = false;
  for (int ty = 0; ty < h; ty += 16) {
    for (int tx = 0; tx < w; tx += 16) {
      const int tw = std::min(16, w - tx), th = std::min(16, h - ty);
      const std::string where = "Hextile tile at " + std::to_string(tx) + "," + std::to_string(ty);
      const uint8_t* p = in.Take(1);
      if (!p) return TakeFailed(in, error, where);
      const uint8_t mask = *p;
      if (mask & kRaw) {
        for (int row = 0; row < th; ++row) {
          const uint8_t* src = in.Take(bpp * tw);
          if (!src) return TakeFailed(in, error, where + " raw data");
          for (int col = 0; col < tw; ++col)
            out[static_cast<size_t>(ty + row) * w + tx + col] = ReadPixel(src + col * bpp, fmt);
        }
        backgroundValid = foregroundValid = false;
        continue;
      }
      if (mask & 0xE0) return Fail(error, where + ": unknown subencoding bits " + std::to_string(mask));
      if ((mask & kForegroundSpecified) && (mask & kSubrectsColoured))
        return Fail(error, where + ": foreground given together with coloured subrectangles");
      if (mask & kBackgroundSpecified) {
        if (!(p = in.Take(bpp))) return TakeFailed(in, error, where + " background");
        background = ReadPixel(p, fmt);
        backgroundValid = true;
      } else if (!backgroundValid) {
        return Fail(error, where + ": background carried over but none is valid");
      }
      if (mask & kForegroundSpecified) {
        if (!(p = in.Take(bpp))) return TakeFailed(in, error, where + " foreground");
        foreground = ReadPixel(p, fmt);
        foregroundValid = true;
      }
      FillRect(out, w, tx, ty, tw, th, background);
      if (!(mask & kAnySubrects)) continue;
      if (!(p = in.Take(1))) return TakeFailed(in, error, where + " subrectangle count");
      const int count = *p;
      const bool coloured = mask & kSubrectsColoured;
      if (!coloured && count > 0 && !foregroundValid)
        return Fail(error, where + ": subrectangles use a foreground that is not valid");
      for (int i = 0; i < count; ++i) {
        uint32_t colour = foreground;
        if (coloured) {
          if (!(p = in.Take(bpp))) return TakeFailed(in, error, where + " subrectangle colour");
          colour = ReadPixel(p, fmt);
        }
        if (!(p = in.Take(2))) return TakeFailed(in, error, where + " subrectangle");
        const int sx = p[0] >> 4, sy = p[0] & 15, sw = (p[1] >> 4) + 1, sh = (p[1] & 15) + 1;
        if (sx + sw > tw || sy + sh > th)
          return Fail(error, where + ": subrectangle " + std::to_string(sx) + "," +
                                 std::to_string(sy) + " " + std::to_string(sw) + "x" +
                                 std::to_string(sh) + " leaves the " + std::to_string(tw) + "x" +
                                 std::to_string(th) + " tile");
        FillRect(out, w, tx + sx, ty + sy, sw, sh, colour);
      }
      if (coloured) foregroundValid = false;
    }
  }
  return true;
}

bool DecodeHextile(const uint8_t* data, size_t len, int w, int h, const WireFormat& fmt,
                   std::vector<uint32_t>& out, size_t& consumed, std::string* error) {
  return DecodeBuffer(data, len, consumed,
                      [&](ByteSource& in) { return DecodeHextile(in, w, h, fmt, out, error); });
}

// ---- ZRLE -------------------------------------------------------------------------------------

struct ZrleDecoder::Stream {
  z_stream z{};
  bool ready = false;
  uint64_t inflated = 0;

  ~Stream() {
    if (ready) inflateEnd(&z);
  }
  // Inflates one rectangle's compressed bytes completely.
  bool Inflate(const uint8_t* data, size_t len, std::vector<uint8_t>& plain, std::string* error) {
    if (!ready) {
      if (inflateInit(&z) != Z_OK) return Fail(error, "inflateInit failed");
      ready = true;
    }
    plain.clear();
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(len);
    uint8_t chunk[16384];
    for (;;) {
      z.next_out = chunk;
      z.avail_out = sizeof chunk;
      int rc = inflate(&z, Z_SYNC_FLUSH);
      const size_t produced = sizeof chunk - z.avail_out;
      plain.insert(plain.end(), chunk, chunk + produced);
      if (rc == Z_STREAM_END) return Fail(error, "ZRLE zlib stream ended; it must last the connection");
      if (rc == Z_BUF_ERROR && produced == 0) break;  // nothing left to do with this input
      if (rc != Z_OK) return Fail(error, std::string("inflate failed: ") + (z.msg ? z.msg : "?"));
      if (z.avail_in == 0 && z.avail_out != 0) break;
    }
    inflated += plain.size();
    return true;
  }
};

ZrleDecoder::ZrleDecoder() : stream_(std::make_unique<Stream>()) {}
ZrleDecoder::~ZrleDecoder() = default;

uint64_t ZrleDecoder::TotalInflated() const { return stream_->inflated; }

namespace {

// Pulls the run lengths and pixels of one rectangle's inflated data.
class Plain {
 public:
  explicit Plain(const std::vector<uint8_t>& bytes) : in_(bytes.data(), bytes.size()) {}
  const uint8_t* Take(size_t n) { return in_.Take(n); }
  size_t Consumed() const { return in_.Consumed(); }
  // One or more bytes: all but the last are 255, the length is their sum plus one.
  bool RunLength(size_t& length) {
    length = 1;
    for (;;) {
      const uint8_t* p = in_.Take(1);
      if (!p) return false;
      length += *p;
      if (*p != 255) return true;
    }
  }

 private:
  BufferSource in_;
};

bool DecodeZrleTiles(Plain& in, int w, int h, const WireFormat& fmt, std::vector<uint32_t>& out,
                     std::string* error) {
  const CPixelBytes layout = CompactLayout(fmt);
  const size_t cbpp = fmt.BytesPerCPixel();
  auto takePixel = [&](uint32_t& v) {
    const uint8_t* p = in.Take(cbpp);
    if (p) v = ReadCPixel(p, fmt, layout);
    return p != nullptr;
  };
  uint32_t palette[128];
  for (int ty = 0; ty < h; ty += 64) {
    for (int tx = 0; tx < w; tx += 64) {
      const int tw = std::min(64, w - tx), th = std::min(64, h - ty);
      const std::string where = "ZRLE tile at " + std::to_string(tx) + "," + std::to_string(ty);
      auto truncated = [&](const std::string& what) {
        return Fail(error, where + ": inflated data ends in " + what);
      };
      const uint8_t* p = in.Take(1);
      if (!p) return truncated("the subencoding");
      const int sub = *p;
      const bool rle = sub & 128;
      const int paletteSize = sub & 127;
      if ((!rle && paletteSize > 16) || sub == 129)
        return Fail(error, where + ": unused subencoding " + std::to_string(sub));
      for (int i = 0; i < paletteSize; ++i)
        if (!takePixel(palette[i])) return truncated("the palette");
      auto at = [&](int i) -> uint32_t& {
        return out[static_cast<size_t>(ty + i / tw) * w + tx + i % tw];
      };
      const int area = tw * th;
      if (!rle && paletteSize == 0) {
        for (int i = 0; i < area; ++i)
          if (!takePixel(at(i))) return truncated("raw pixels");
      } else if (!rle && paletteSize == 1) {
        FillRect(out, w, tx, ty, tw, th, palette[0]);
      } else if (!rle) {
        const int bits = paletteSize == 2 ? 1 : paletteSize <= 4 ? 2 : 4;
        const int rowBytes = (tw * bits + 7) / 8;
        for (int row = 0; row < th; ++row) {
          const uint8_t* packed = in.Take(rowBytes);
          if (!packed) return truncated("packed pixels");
          for (int col = 0; col < tw; ++col) {
            const int bit = col * bits;
            const int index = (packed[bit / 8] >> (8 - bits - bit % 8)) & ((1 << bits) - 1);
            if (index >= paletteSize)
              return Fail(error, where + ": packed index " + std::to_string(index) +
                                     " past a palette of " + std::to_string(paletteSize));
            at(row * tw + col) = palette[index];
          }
        }
      } else {
        for (int i = 0; i < area;) {
          uint32_t colour = 0;
          size_t length = 1;
          if (paletteSize == 0) {
            if (!takePixel(colour)) return truncated("a run's pixel");
            if (!in.RunLength(length)) return truncated("a run length");
          } else {
            if (!(p = in.Take(1))) return truncated("a palette run");
            const int index = *p & 127;
            if (index >= paletteSize)
              return Fail(error, where + ": run index " + std::to_string(index) +
                                     " past a palette of " + std::to_string(paletteSize));
            colour = palette[index];
            if ((*p & 128) && !in.RunLength(length)) return truncated("a run length");
          }
          if (length > static_cast<size_t>(area - i))
            return Fail(error, where + ": run of " + std::to_string(length) + " at pixel " +
                                   std::to_string(i) + " passes the tile's " +
                                   std::to_string(area) + " pixels");
          for (size_t k = 0; k < length; ++k) at(i++) = colour;
        }
      }
    }
  }
  return true;
}

}  // namespace

bool ZrleDecoder::Decode(ByteSource& in, int w, int h, const WireFormat& fmt,
                         std::vector<uint32_t>& out, std::string* error) {
  if (!CheckSize(w, h, fmt, error)) return false;
  const uint8_t* p = in.Take(4);
  if (!p) return TakeFailed(in, error, "ZRLE length");
  const uint32_t length = ReadBE32(p);
  if (length > (64u << 20)) return Fail(error, "ZRLE length " + std::to_string(length) + " is absurd");
  const uint8_t* compressed = length ? in.Take(length) : p;
  if (!compressed) return TakeFailed(in, error, "ZRLE data of " + std::to_string(length) + " bytes");
  std::vector<uint8_t> plain;
  if (!stream_->Inflate(compressed, length, plain, error)) return false;
  out.assign(static_cast<size_t>(w) * h, 0);
  Plain tiles(plain);
  if (!DecodeZrleTiles(tiles, w, h, fmt, out, error)) return false;
  if (tiles.Consumed() != plain.size())
    return Fail(error, "ZRLE rectangle leaves " + std::to_string(plain.size() - tiles.Consumed()) +
                           " inflated bytes unused");
  return true;
}

bool ZrleDecoder::Decode(const uint8_t* data, size_t len, int w, int h, const WireFormat& fmt,
                         std::vector<uint32_t>& out, size_t& consumed, std::string* error) {
  return DecodeBuffer(data, len, consumed,
                      [&](ByteSource& in) { return Decode(in, w, h, fmt, out, error); });
}

}  // namespace fernhold::test
