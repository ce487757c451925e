#pragma once
// A viewer-side decoder for the Raw, Hextile and ZRLE rectangle encodings, written from the
// public protocol description alone. It shares no code with the server's encoders, so a test
// that decodes what the server sent checks the wire bytes, not the encoder's own idea of them.
//
// Decoding is strict: anything the protocol forbids (a carried-over Hextile colour that is not
// valid, a ZRLE palette index past the palette, a run past the tile, unused subencodings,
// leftover decompressed bytes) fails with a message instead of being guessed at, because a real
// viewer may draw garbage where this one would have been lenient.
//
// Nothing here is thread-safe per object; use one decoder per connection and thread.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vncserver/base/PixelFormat.h"

namespace fernhold::test {

// The RFB pixel format as the viewer sees it on the wire.
struct WireFormat {
  int bpp = 32;
  int depth = 24;
  bool bigEndian = false;
  bool trueColour = true;
  int redMax = 255, greenMax = 255, blueMax = 255;
  int redShift = 16, greenShift = 8, blueShift = 0;

  static WireFormat FromPixelFormat(const PixelFormat& pf);
  PixelFormat ToPixelFormat() const;
  // The 16-byte record of ServerInit and SetPixelFormat.
  static WireFormat FromWire(const uint8_t* record16);
  void ToWire(uint8_t* record16) const;

  int BytesPerPixel() const { return bpp / 8; }
  // ZRLE's compact pixel: 3 bytes for true colour, 32 bpp, depth <= 24 with every channel
  // inside the low or the high three bytes of the pixel value; otherwise a whole pixel.
  int BytesPerCPixel() const;
  std::string ToString() const;
  bool operator==(const WireFormat&) const = default;
};

// Formats tests commonly ask for.
WireFormat Format32(bool bigEndian = false);  // depth 24, red 16, green 8, blue 0
WireFormat Format16(bool bigEndian = false);  // 5-6-5, red 11, green 5, blue 0
WireFormat Format8();                          // 3-3-2 true colour, red 0, green 3, blue 6 (BGR233)

// One pixel of BytesPerPixel() bytes in the format's byte order.
uint32_t ReadPixel(const uint8_t* p, const WireFormat& fmt);
void WritePixel(uint8_t* p, uint32_t pixel, const WireFormat& fmt);
// Pixel value -> 0xRRGGBB, each channel scaled from 0..max to 0..255 with rounding.
uint32_t ToRgb(uint32_t pixel, const WireFormat& fmt);
// 0xRRGGBB -> pixel value, each channel scaled from 0..255 to 0..max with rounding.
uint32_t FromRgb(uint32_t rgb, const WireFormat& fmt);
// Converts a whole decoded block of pixel values to 0xRRGGBB.
std::vector<uint32_t> ToRgb(const std::vector<uint32_t>& pixels, const WireFormat& fmt);

// Where a decoder takes its bytes from. Take returns a pointer to the next n bytes (valid until
// the next call) or null when they cannot be had; Error() then says why.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual const uint8_t* Take(size_t n) = 0;
  virtual std::string Error() const = 0;
};

// A ByteSource over a buffer in memory.
class BufferSource : public ByteSource {
 public:
  BufferSource(const uint8_t* data, size_t len) : data_(data), len_(len) {}
  const uint8_t* Take(size_t n) override;
  std::string Error() const override;
  size_t Consumed() const { return pos_; }

 private:
  const uint8_t* data_;
  size_t len_;
  size_t pos_ = 0;
  size_t wanted_ = 0;
};

// Each decoder fills out with w*h pixel values in the wire format, row-major, and returns
// false on malformed or truncated data (with *error set when error is given). consumed is the
// count of input bytes the rectangle used.
bool DecodeRaw(const uint8_t* data, size_t len, int w, int h, const WireFormat& fmt,
               std::vector<uint32_t>& out, size_t& consumed, std::string* error = nullptr);
bool DecodeHextile(const uint8_t* data, size_t len, int w, int h, const WireFormat& fmt,
                   std::vector<uint32_t>& out, size_t& consumed, std::string* error = nullptr);
bool DecodeRaw(ByteSource& in, int w, int h, const WireFormat& fmt, std::vector<uint32_t>& out,
               std::string* error = nullptr);
bool DecodeHextile(ByteSource& in, int w, int h, const WireFormat& fmt,
                   std::vector<uint32_t>& out, std::string* error = nullptr);

// ZRLE keeps one zlib stream for the whole connection: create one decoder per connection and
// feed it every ZRLE rectangle in order.
class ZrleDecoder {
 public:
  ZrleDecoder();
  ~ZrleDecoder();
  ZrleDecoder(const ZrleDecoder&) = delete;
  ZrleDecoder& operator=(const ZrleDecoder&) = delete;

  // data starts with the 4-byte big-endian length, followed by that many bytes of zlib data.
  bool Decode(const uint8_t* data, size_t len, int w, int h, const WireFormat& fmt,
              std::vector<uint32_t>& out, size_t& consumed, std::string* error = nullptr);
  bool Decode(ByteSource& in, int w, int h, const WireFormat& fmt, std::vector<uint32_t>& out,
              std::string* error = nullptr);
  // Bytes inflated so far on this connection's stream.
  uint64_t TotalInflated() const;

 private:
  struct Stream;
  std::unique_ptr<Stream> stream_;
};

}  // namespace fernhold::test
