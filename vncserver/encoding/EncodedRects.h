#pragma once
// Rectangles of the current screen copy, translated and encoded once and shared by every viewer
// that asks for the same rectangle in the same form (pixel format, scale, encoding). With many
// viewers watching the same changes this keeps the cost of a change from growing with their
// number: only queueing and writing remain per viewer.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

#include "vncserver/base/RectItems.h"
#include "vncserver/base/ScreenImage.h"
#include "vncserver/encoding/VNCEncoder.h"
#include "vncserver/base/PixelFormat.h"

namespace fernhold {

using SharedBytes = std::shared_ptr<const std::vector<uint8_t>>;

class EncodedRects {
 public:
  // What a session wants: a rectangle in viewer coordinates, in the viewer's form.
  struct Form {
    TVNCRectItem rect;
    int scale = 1;
    PixelFormat pixelFormat;
    int32_t encoding = 0;
    bool operator==(const Form&) const = default;
  };

  // Bounds on what is kept for one screen copy; beyond them rectangles are still encoded but
  // not kept.
  static constexpr size_t kMaxBytes = size_t{96} << 20;
  static constexpr size_t kMaxEntries = 4096;

  EncodedRects() = default;
  EncodedRects(const EncodedRects&) = delete;
  EncodedRects& operator=(const EncodedRects&) = delete;

  // The rectangle's bytes as they follow its header: Raw pixels, Hextile tiles, or for ZRLE the
  // deflate blocks of TVNCEncoder::EncodeZRLEBody (the caller adds the length and, once per
  // viewer, the stream header). generation names the screen copy's content: whatever was kept
  // for another generation is dropped. The caller holds CaptureLock for the whole call, so the
  // image cannot change meanwhile; thread-safe otherwise. Throws EZlibError when deflate
  // fails.
  SharedBytes Get(const ScreenImage& image, uint64_t generation, const Form& form);

  // Thread-safe. Lets go of everything kept, so that a server nobody watches holds no
  // encodings of an old screen.
  void Clear();

  // Thread-safe. How many rectangles were encoded and how many were served from what was kept,
  // since the start.
  uint64_t Encoded() const;
  uint64_t Reused() const;

 private:
  SharedBytes Encode(const ScreenImage& image, const Form& form);

  // A form as one ordered value: rectangle, scale, encoding and the pixel format as it travels.
  using Key = std::tuple<int32_t, int32_t, int32_t, int32_t, int, int32_t, std::array<uint8_t, 16>>;
  static Key KeyOf(const Form& form);

  mutable std::mutex mutex_;
  uint64_t generation_ = 0;
  // Looked up once per rectangle and viewer, under CaptureLock: a map, since a busy screen
  // makes thousands of rectangles per change.
  std::map<Key, SharedBytes> entries_;
  size_t keptBytes_ = 0;
  uint64_t encoded_ = 0;
  uint64_t reused_ = 0;
  std::unique_ptr<TVNCEncoder> encoder_ = std::make_unique<TVNCEncoder>();
};

}  // namespace fernhold
