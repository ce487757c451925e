#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "vncserver/platform/win32/Win32Random.h"

namespace fernhold::platform {
namespace {

TEST(Win32Random, FillsEveryByteOfSmallAndLargeBuffers) {
  Win32Random random;
  std::array<uint8_t, 16> a{}, b{};
  random.Fill(a);
  random.Fill(b);
  EXPECT_NE(a, b);
  std::vector<uint8_t> big(1 << 20, 0);
  random.Fill(big);
  const auto zeros = std::count(big.begin(), big.end(), uint8_t{0});
  EXPECT_LT(zeros, 8192) << "about 4096 zero bytes expected in a megabyte of random ones";
  EXPECT_NE(std::count(big.end() - 4096, big.end(), uint8_t{0}), 4096) << "tail left unfilled";
  random.Fill(std::span<uint8_t>());  // nothing asked, nothing fails
}

}  // namespace
}  // namespace fernhold::platform
