#pragma once
// A session's rectangle encoders: Hextile, and ZRLE through the session's one deflate stream.
#include <cstddef>
#include <cstdint>
#include <span>

#include "vncserver/encoding/VNCStream.h"
#include "vncserver/base/PixelFormat.h"

namespace fernhold {

// One per session, created and destroyed with it. Not thread-safe: every method runs on the
// session's update-sender thread.
class TVNCEncoder {
 public:
  // Throws EZlibError when the deflate stream cannot be set up.
  explicit TVNCEncoder(DeflateProfile profile = DeflateProfile::kTuned);
  TVNCEncoder(const TVNCEncoder&) = delete;
  TVNCEncoder& operator=(const TVNCEncoder&) = delete;

  // Encodes w x h translated pixels of bitsPerPixel (8, 16 or 32) into out, which must hold
  // HextileWorstCase(w, h, bitsPerPixel / 8) bytes; returns the bytes written.
  size_t EncodeHextile(const uint8_t* pixels, int w, int h, int bitsPerPixel, uint8_t* out);
  // Appends the rectangle's ZRLE data (the zlib bytes, without the length) to out and returns
  // how many bytes it appended: the stream's header before the first rectangle, then
  // EncodeZRLEBody. Throws EZlibError when deflate fails; the stream is then out of step with
  // the viewer's and the session must end.
  size_t EncodeZRLE(const uint8_t* pixels, int w, int h, const PixelFormat& pf, TMemOutStream& out);
  // Appends the rectangle's deflate blocks, ending with a sync flush, and returns their count.
  // They never refer to earlier rectangles, so the same bytes continue any viewer's stream once
  // its header has gone: rectangles are compressed once and shared by every viewer that wants
  // them in the same form.
  size_t EncodeZRLEBody(const uint8_t* pixels, int w, int h, const PixelFormat& pf,
                        TMemOutStream& out);
  // The two bytes that open the viewer's zlib stream the first time, nothing afterwards. The
  // caller sends them in front of its first ZRLE rectangle.
  std::span<const uint8_t> TakeStreamHeader();

  // A tile never takes more than its raw size plus its subencoding byte, background and
  // foreground, whichever way it is sent.
  static size_t HextileWorstCase(int w, int h, int bytesPerPixel);

 private:
  template <typename PixelT>
  struct TileAnalysis {
    PixelT bg;
    PixelT fg;
    bool solid;
    bool twoColoured;
  };

  template <typename PixelT>
  static size_t EncodeHextileTiles(const uint8_t* pixels, int w, int h, uint8_t* out);
  template <typename PixelT>
  static TileAnalysis<PixelT> AnalyseTile(const PixelT* tile, int n);
  template <typename PixelT>
  static size_t EncodeHextileSubrects(PixelT* tile, bool twoColoured, PixelT bg, int th, int tw,
                                      uint8_t* out);

  TZlibOutStream ZStream;
  bool headerTaken_ = false;
};

}  // namespace fernhold
