#include "vncserver/encoding/VNCStream.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace fernhold {

size_t TOutStream::Overrun(size_t, size_t) { return 0; }

TMemOutStream::TMemOutStream(size_t capacity) : start_(new uint8_t[std::max<size_t>(capacity, 1)]) {
  ptr_ = start_.get();
  end_ = ptr_ + std::max<size_t>(capacity, 1);
}

size_t TMemOutStream::Overrun(size_t itemSize, size_t nItems) {
  const size_t used = Length();
  const size_t capacity = std::max(used + itemSize * nItems, Capacity() * 2);
  std::unique_ptr<uint8_t[]> grown(new uint8_t[capacity]);
  std::memcpy(grown.get(), start_.get(), used);
  start_ = std::move(grown);
  ptr_ = start_.get() + used;
  end_ = start_.get() + capacity;
  return nItems;
}

struct TZlibOutStream::ZState {
  z_stream zs{};
};

TZlibOutStream::TZlibOutStream(TOutStream* underlying, size_t bufferSize, DeflateProfile profile,
                               bool raw)
    : underlying_(underlying),
      bufferSize_(bufferSize == 0 ? kDefaultBufferSize : bufferSize),
      raw_(raw),
      z_(new ZState),
      buffer_(new uint8_t[bufferSize_]) {
  const int windowBits = raw ? -15 : 15;
  const int level = profile == DeflateProfile::kTuned ? 5 : Z_DEFAULT_COMPRESSION;
  if (deflateInit2(&z_->zs, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw EZlibError("ZlibOutStream: deflatinit failed");
  if (profile == DeflateProfile::kTuned) {
    // Chosen on real screenshots. Text tiles repeat glyph patterns at distances that only
    // hash-chain matching finds (run-only matching sent 3x the bytes of a text page), but long
    // chains buy almost nothing: 16 links and a nice length of 32 stay within 5 % of zlib's
    // default level on a text page and a photo desktop for about half its deflate time on
    // text. Photo tiles cost the same at any level that keeps their size, so no faster setting
    // keeps the bytes.
    deflateTune(&z_->zs, 8, 16, 32, 16);
  }
  ptr_ = buffer_.get();
  end_ = ptr_ + bufferSize_;
}

TZlibOutStream::~TZlibOutStream() {
  // Without an underlying stream there is nowhere to put the bytes; the session that would have
  // received them is gone anyway.
  if (underlying_ != nullptr) {
    try {
      Flush();
    } catch (...) {
    }
  }
  deflateEnd(&z_->zs);
}

size_t TZlibOutStream::Overrun(size_t itemSize, size_t nItems) {
  if (itemSize > bufferSize_) throw EZlibError("ZLibOutStream overrun: max itemSize Exceeded");
  while (FreeBytes() < itemSize) Deflate(Z_NO_FLUSH);
  return std::min(nItems, FreeBytes() / itemSize);
}

void TZlibOutStream::Flush() {
  if (ptr_ == buffer_.get()) return;
  Deflate(Z_SYNC_FLUSH);
}

void TZlibOutStream::Reset() {
  if (!raw_) throw EZlibError("ZlibOutStream: only a raw stream can forget its history");
  // Bytes left over from a rectangle that failed half-way belong to nobody any more.
  ptr_ = buffer_.get();
  if (deflateReset(&z_->zs) != Z_OK) throw EZlibError("ZlibOutStream: deflate failed");
}

void TZlibOutStream::Deflate(int flush) {
  if (underlying_ == nullptr) throw EZlibError("ZlibOutStream: no underlying stream");
  z_stream& zs = z_->zs;
  zs.next_in = buffer_.get();
  zs.avail_in = static_cast<uInt>(ptr_ - buffer_.get());
  bool progress = false;
  do {
    underlying_->Check(1, 1);
    const size_t room = std::min<size_t>(underlying_->FreeBytes(), UINT_MAX);
    zs.next_out = underlying_->WritePos();
    zs.avail_out = static_cast<uInt>(room);
    const uInt inBefore = zs.avail_in;
    const int rc = deflate(&zs, flush);
    // Z_BUF_ERROR only says that this call could make no progress; it is not fatal.
    if (rc != Z_OK && rc != Z_BUF_ERROR) throw EZlibError("ZlibOutStream: deflate failed");
    const size_t produced = room - zs.avail_out;
    underlying_->Advance(produced);
    progress = progress || produced > 0 || zs.avail_in != inBefore;
  } while (zs.avail_out == 0);
  if (!progress) throw EZlibError("ZlibOutStream: deflate failed");

  const size_t consumed = static_cast<size_t>(zs.next_in - buffer_.get());
  compressed_ += consumed;
  if (zs.avail_in > 0) std::memmove(buffer_.get(), zs.next_in, zs.avail_in);
  ptr_ = buffer_.get() + zs.avail_in;
}

}  // namespace fernhold
