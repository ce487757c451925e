#pragma once
// Output streams of the ZRLE encoder: a growing memory stream and a zlib deflate stream that
// feeds another stream. None of them is thread-safe; each belongs to one update-sender thread.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace fernhold {

class EZlibError : public std::runtime_error {
 public:
  explicit EZlibError(const std::string& message) : std::runtime_error(message) {}
};

// How hard deflate works. kTuned is the server's setting; kZlibDefault is zlib's own default
// level and strategy, kept as the yardstick the benchmarks measure kTuned against.
enum class DeflateProfile { kTuned, kZlibDefault };

class TOutStream {
 public:
  TOutStream(const TOutStream&) = delete;
  TOutStream& operator=(const TOutStream&) = delete;
  virtual ~TOutStream() = default;

  // Makes room for at least one item and returns how many fit, up to nItems.
  virtual size_t Overrun(size_t itemSize, size_t nItems);
  virtual size_t Length() const { return 0; }
  virtual void Flush() {}

  size_t Check(size_t itemSize, size_t nItems) {
    const size_t avail = static_cast<size_t>(end_ - ptr_);
    if (itemSize * nItems <= avail) return nItems;
    if (itemSize > avail) return Overrun(itemSize, nItems);
    return avail / itemSize;
  }
  void WriteU8(uint32_t v) {
    if (ptr_ >= end_) Overrun(1, 1);
    *ptr_++ = static_cast<uint8_t>(v);
  }
  // The two low bytes of v, more significant first.
  void WriteU16(uint32_t v) {
    Check(2, 1);
    ptr_[0] = static_cast<uint8_t>(v >> 8);
    ptr_[1] = static_cast<uint8_t>(v);
    ptr_ += 2;
  }
  void WriteU32(uint32_t v) {
    Check(4, 1);
    ptr_[0] = static_cast<uint8_t>(v >> 24);
    ptr_[1] = static_cast<uint8_t>(v >> 16);
    ptr_[2] = static_cast<uint8_t>(v >> 8);
    ptr_[3] = static_cast<uint8_t>(v);
    ptr_ += 4;
  }
  // The three most significant bytes of v, most significant first.
  void WriteLeading3(uint32_t v) {
    Check(3, 1);
    ptr_[0] = static_cast<uint8_t>(v >> 24);
    ptr_[1] = static_cast<uint8_t>(v >> 16);
    ptr_[2] = static_cast<uint8_t>(v >> 8);
    ptr_ += 3;
  }
  // The three least significant bytes of v, most significant first.
  void WriteTrailing3(uint32_t v) {
    Check(3, 1);
    ptr_[0] = static_cast<uint8_t>(v >> 16);
    ptr_[1] = static_cast<uint8_t>(v >> 8);
    ptr_[2] = static_cast<uint8_t>(v);
    ptr_ += 3;
  }
  void WriteBytes(const void* data, size_t n) {
    auto* src = static_cast<const uint8_t*>(data);
    while (n > 0) {
      const size_t chunk = Check(1, n);
      std::memcpy(ptr_, src, chunk);
      ptr_ += chunk;
      src += chunk;
      n -= chunk;
    }
  }

  // Direct access to the free space, for a stream that produces bytes into this one.
  uint8_t* WritePos() { return ptr_; }
  size_t FreeBytes() const { return static_cast<size_t>(end_ - ptr_); }
  void Advance(size_t n) { ptr_ += n; }

 protected:
  TOutStream() = default;

  uint8_t* ptr_ = nullptr;
  uint8_t* end_ = nullptr;
};

class TMemOutStream : public TOutStream {
 public:
  explicit TMemOutStream(size_t capacity = 1024);

  size_t Overrun(size_t itemSize, size_t nItems) override;
  size_t Length() const override { return static_cast<size_t>(ptr_ - start_.get()); }

  uint8_t* Data() { return start_.get(); }
  const uint8_t* Data() const { return start_.get(); }
  size_t Capacity() const { return static_cast<size_t>(end_ - start_.get()); }
  // Forgets the content and keeps the buffer.
  void Clear() { ptr_ = start_.get(); }

 private:
  std::unique_ptr<uint8_t[]> start_;
};

class TZlibOutStream : public TOutStream {
 public:
  static constexpr size_t kDefaultBufferSize = 16384;

  // bufferSize 0 means kDefaultBufferSize. A raw stream writes bare deflate blocks, without the
  // two-byte zlib header, so that its output can be placed anywhere in a zlib stream that a
  // sync flush has left on a byte boundary. Throws EZlibError when deflate cannot start.
  explicit TZlibOutStream(TOutStream* underlying = nullptr, size_t bufferSize = 0,
                          DeflateProfile profile = DeflateProfile::kTuned, bool raw = false);
  // Flushes (errors ignored) when an underlying stream is set, then ends the deflate state.
  ~TZlibOutStream() override;

  // The stream that receives the compressed bytes; nullptr detaches it.
  void SetUnderlying(TOutStream* underlying) { underlying_ = underlying; }
  TOutStream* Underlying() const { return underlying_; }

  size_t Overrun(size_t itemSize, size_t nItems) override;
  // Uncompressed bytes accepted so far.
  size_t Length() const override { return compressed_ + static_cast<size_t>(ptr_ - buffer_.get()); }
  // Compresses what is buffered with a sync flush; an empty buffer produces nothing.
  void Flush() override;
  // Raw streams only: forgets the deflate history and drops anything not yet flushed, so that
  // what follows depends on nothing written before it.
  void Reset();

 private:
  struct ZState;
  void Deflate(int flush);

  TOutStream* underlying_;
  size_t bufferSize_;
  bool raw_;
  size_t compressed_ = 0;
  std::unique_ptr<ZState> z_;
  std::unique_ptr<uint8_t[]> buffer_;
};

}  // namespace fernhold
