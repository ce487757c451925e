#pragma once
// What every backend's system random source must do, for that backend's tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "vncserver/platform/RandomSource.h"

namespace fernhold::platform {

inline void ExpectFillsEveryByte(RandomSource& random) {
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
  random.Fill(std::span<uint8_t>());  // nothing asked, nothing fails
}

}  // namespace fernhold::platform
