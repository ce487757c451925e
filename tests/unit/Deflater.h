#pragma once
// The server side of a connection's ZRLE zlib stream, for building rectangles by hand: one
// stream for all rectangles, each ended with a sync flush.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "vncserver/base/ByteOrder.h"

namespace fernhold::test {

class Deflater {
 public:
  Deflater() { deflateInit(&z_, Z_DEFAULT_COMPRESSION); }
  ~Deflater() { deflateEnd(&z_); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // The 4-byte length word followed by the compressed bytes of plain.
  std::vector<uint8_t> Rect(const std::vector<uint8_t>& plain) {
    std::vector<uint8_t> compressed(plain.size() + 256);
    z_.next_in = const_cast<Bytef*>(plain.data());
    z_.avail_in = static_cast<uInt>(plain.size());
    z_.next_out = compressed.data();
    z_.avail_out = static_cast<uInt>(compressed.size());
    EXPECT_EQ(deflate(&z_, Z_SYNC_FLUSH), Z_OK);
    const uint32_t n = static_cast<uint32_t>(compressed.size() - z_.avail_out);
    std::vector<uint8_t> out(4 + n);
    WriteBE32(out.data(), n);
    std::memcpy(out.data() + 4, compressed.data(), n);
    return out;
  }

 private:
  z_stream z_{};
};

}  // namespace fernhold::test
