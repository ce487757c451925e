#include "vncserver/encoding/EncodedRects.h"

#include <algorithm>

#include "vncserver/encoding/Encodings.h"
#include "vncserver/encoding/TranslateRect.h"

namespace fernhold {

SharedBytes EncodedRects::Get(const ScreenImage& image, uint64_t generation, const Form& form) {
  std::lock_guard lock(mutex_);
  if (generation != generation_) {
    entries_.clear();
    keptBytes_ = 0;
    generation_ = generation;
  }
  const Key key = KeyOf(form);
  if (auto it = entries_.find(key); it != entries_.end()) {
    ++reused_;
    return it->second;
  }
  SharedBytes bytes = Encode(image, form);
  ++encoded_;
  if (entries_.size() < kMaxEntries && keptBytes_ + bytes->size() <= kMaxBytes) {
    keptBytes_ += bytes->size();
    entries_.emplace(key, bytes);
  }
  return bytes;
}

EncodedRects::Key EncodedRects::KeyOf(const Form& form) {
  std::array<uint8_t, 16> format{};
  form.pixelFormat.ToWire(format.data());
  const TVNCRectItem& r = form.rect;
  return {r.Left, r.Top, r.Right, r.Bottom, form.scale, form.encoding, format};
}

SharedBytes EncodedRects::Encode(const ScreenImage& image, const Form& form) {
  const TVNCRectItem& r = form.rect;
  const int w = r.Right - r.Left;
  const int h = r.Bottom - r.Top;
  const PixelFormat& pf = form.pixelFormat;
  const size_t bpp = static_cast<size_t>(pf.BytesPerPixel());
  std::vector<uint8_t> pixels(bpp * static_cast<size_t>(w) * static_cast<size_t>(h));
  TranslateRect(image, form.scale, pf, r, pixels.data());
  if (form.encoding == kEncodingZRLE) {
    TMemOutStream out(pixels.size() / 4 + 1024);
    try {
      encoder_->EncodeZRLEBody(pixels.data(), w, h, pf, out);
    } catch (...) {
      // The next rectangle starts from a stream in a known state.
      encoder_ = std::make_unique<TVNCEncoder>();
      throw;
    }
    return std::make_shared<const std::vector<uint8_t>>(out.Data(), out.Data() + out.Length());
  }
  if (form.encoding == kEncodingHextile) {
    std::vector<uint8_t> block(TVNCEncoder::HextileWorstCase(w, h, static_cast<int>(bpp)));
    block.resize(encoder_->EncodeHextile(pixels.data(), w, h, pf.bitsPerPixel, block.data()));
    return std::make_shared<const std::vector<uint8_t>>(std::move(block));
  }
  return std::make_shared<const std::vector<uint8_t>>(std::move(pixels));
}

void EncodedRects::Clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
  keptBytes_ = 0;
}

uint64_t EncodedRects::Encoded() const {
  std::lock_guard lock(mutex_);
  return encoded_;
}

uint64_t EncodedRects::Reused() const {
  std::lock_guard lock(mutex_);
  return reused_;
}

}  // namespace fernhold
