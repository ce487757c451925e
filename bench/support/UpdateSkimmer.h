#pragma once
// Reads a TestViewer's server messages to the last byte without decoding pixels: Hextile is
// walked tile by tile and ZRLE skipped by its length, so fifty viewers in the bench process
// cost little next to the server they measure. Only the Raw, Hextile and ZRLE encodings are
// understood; the viewer must not ask for others.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/TestViewer.h"

namespace fernhold::bench {

class UpdateSkimmer {
 public:
  // The viewer has finished its handshake (its pixel format is known).
  explicit UpdateSkimmer(test::TestViewer& viewer) : viewer_(viewer) {}

  // Reads server messages until a whole FramebufferUpdate has arrived, calling onRect (when
  // given) as soon as each of its rectangles has been read to its last byte. False on timeout,
  // a closed connection or a message it cannot walk, with the reason in Error().
  bool ReadUpdate(int timeoutMs, const std::function<void(const test::PixelRect&)>& onRect = {});
  // Bytes of every message read so far.
  uint64_t Bytes() const { return bytes_; }
  const std::string& Error() const { return error_; }

 private:
  bool Read(void* out, size_t n);
  bool Skip(size_t n);
  bool SkipHextile(const test::PixelRect& r, int bytesPerPixel);
  bool Fail(const std::string& why);

  test::TestViewer& viewer_;
  std::vector<uint8_t> scratch_;
  std::chrono::steady_clock::time_point deadline_;
  uint64_t bytes_ = 0;
  std::string error_;
};

}  // namespace fernhold::bench
