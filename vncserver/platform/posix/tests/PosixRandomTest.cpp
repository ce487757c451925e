#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "vncserver/platform/posix/PosixRandom.h"

namespace fernhold::platform {
namespace {

TEST(PosixRandomTest, FillsEveryByteOfSmallAndLargeBuffers) {
  PosixRandom random;
  std::array<uint8_t, 16> a{}, b{};
  random.Fill(a);
  random.Fill(b);
  EXPECT_NE(a, b);
  // Large requests may come back in parts; each part must land after the last.
  std::vector<uint8_t> big(1 << 20, 0);
  random.Fill(big);
  const auto zeros = std::count(big.begin(), big.end(), uint8_t{0});
  EXPECT_LT(zeros, 8192) << "about 4096 zero bytes expected in a megabyte of random ones";
  EXPECT_NE(std::count(big.end() - 4096, big.end(), uint8_t{0}), 4096) << "tail left unfilled";
}

}  // namespace
}  // namespace fernhold::platform
