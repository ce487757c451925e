/*
 * Unit tests for TDH and its wire form. They check ModPow against fixed results, including
 * operands near 2^31 and 2^61 and negative bases, and FermatTest on known primes and composites.
 * Further tests cover FindPrimeFrom's stepping and limits, NewGroup over forty seeds against trial
 * division, the values drawn from queued random bytes, agreement with the test viewer,
 * MakeSharedKey's accepted and refused ranges, and the ReadValue kinds. Seeded RecordingRandom
 * sources serve tests that only need some draws; queued words fix exact ones.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <vector>

#include "tests/support/MSLogonViewer.h"
#include "vncserver/auth/DH.h"
#include "vncserver/platform/recording/RecordingRandom.h"

namespace fernhold {
namespace {

constexpr int64_t kMaxNum = int64_t{1} << 31;
constexpr int64_t kMersenne31 = kMaxNum - 1;  // the largest prime below 2^31
constexpr int64_t kMersenne61 = (int64_t{1} << 61) - 1;
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

// Trial division up to the square root, at most about 46,341 divisors below 2^31, as a check that
// does not depend on the primes NewGroup draws.
bool IsPrime(int64_t n) {
  if (n < 2) return false;
  for (int64_t d = 2; d * d <= n; ++d)
    if (n % d == 0) return false;
  return true;
}


// Worked cases: 2^10 = 1024 gives 24 mod 1000. Since 2^31 is 1 modulo 2^31 - 1, 2^63 - 1 =
// 2*(2^31)^2 - 1 reduces to 2 - 1 = 1.
TEST(DHTest, ModPowKnownValues) {
  struct Case {
    int64_t x, y, n, expected;
  } cases[] = {
      {2, 10, 1000, 24},
      {5, 0, 7, 1},
      {5, 3, 1, 0},  // every value modulo 1 is 0
      // Fermat's little theorem with operands right below 2^31: wrong if a product overflows.
      {kMersenne31 - 1, kMersenne31 - 1, kMersenne31, 1},
      {3, kMersenne61 - 1, kMersenne61, 1},
      // Negative bases (a viewer value with its top bit set) are reduced first.
      {-1, 3, 7, 6},
      {-2, kMersenne31 - 1, kMersenne31, 1},
      {kInt64Min, 1, kMersenne31, kMersenne31 - 2},  // -2^63 = -2 (mod 2^31 - 1)
      {kInt64Max, 1, kMersenne31, 1},
      // All 64 exponent bits count: 2^(2^64 - 1) = 2^0 (mod 7), as 2 has order 3.
      {2, -1, 7, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.x << "^" << c.y << " mod " << c.n);
    EXPECT_EQ(TDH::ModPow(c.x, c.y, c.n), c.expected);
  }
}

// 1 is refused because ModPow answers 0 for modulus 1, and 2^31 + 1 is a multiple of 3. For 3, the
// witness range is empty, so the single witness 2 decides it.
TEST(DHTest, FermatTestSeparatesPrimesFromComposites) {
  platform::RecordingRandom random(7);
  TDH dh(random);
  for (int64_t prime :
       std::initializer_list<int64_t>{3, 5, 7, 65537, 1453168433, 2147483629, kMersenne31})
    EXPECT_TRUE(dh.FermatTest(prime, 25)) << prime;
  for (int64_t composite :
       std::initializer_list<int64_t>{1, 9, 15, 65535, 2147483649, 46337LL * 46327})
    EXPECT_FALSE(dh.FermatTest(composite, 25)) << composite;
}

// Each expected value follows the odd-step rule. 24 moves to 25, which fails, then skips 27 and
// stops at 29. kMaxNum starts at 2^31 + 1, already past the bound, so the result is 0.
TEST(DHTest, FindPrimeFromSteps) {
  platform::RecordingRandom random(11);
  TDH dh(random);
  struct Case {
    int64_t start, expected;
  } cases[] = {
      {2, 3},                    // the first candidate is tested though divisible by 3
      {0, 5},                    // 1 fails; 3 is skipped once stepping
      {8, 11},                   // 9 tested and refused
      {24, 29},                  // 25 refused, 27 skipped
      {1453168142, 1453168433},  // the longest prime gap below 2^31 fits the 100 steps
      {kMersenne31 - 1, kMersenne31},
      {kMersenne31, kMersenne31},
      {kMaxNum, 0},  // nothing below MaxNum from here
  };
  for (const Case& c : cases) EXPECT_EQ(dh.FindPrimeFrom(c.start), c.expected) << c.start;
}

// Zero top wire bytes show that each value is below 2^32 and not negative in its 8-byte form.
TEST(DHTest, NewGroupSendsSmallPrimesInOrder) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    platform::RecordingRandom random(seed);
    TDH dh(random);
    dh.NewGroup();
    const int64_t publicValue = dh.NewPublicValue();
    const int64_t generator = dh.ReadValue(dhGenerator), modulus = dh.ReadValue(dhModulus);
    for (int64_t value : {generator, modulus, publicValue, dh.ReadValue(dhPrivateKey)}) {
      EXPECT_GE(value, 0);
      EXPECT_LT(value, kMaxNum);
      const auto wire = Int64ToBytesBE(value);
      EXPECT_EQ(wire[0] | wire[1] | wire[2] | wire[3], 0);
    }
    EXPECT_LE(generator, modulus);
    EXPECT_TRUE(IsPrime(generator)) << generator;
    EXPECT_TRUE(IsPrime(modulus)) << modulus;
    EXPECT_EQ(publicValue, dh.ReadValue(dhPublicValue));
    EXPECT_EQ(publicValue, TDH::ModPow(generator, dh.ReadValue(dhPrivateKey), modulus));
  }
}

TEST(DHTest, SecretAndPrimeStartsAreDrawnFromTheRandomSource) {
  // A draw below 2^31 is the top 31 bits of four source bytes.
  auto word = [](uint32_t w) {
    return std::vector<uint8_t>{static_cast<uint8_t>(w >> 24), static_cast<uint8_t>(w >> 16),
                                static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w)};
  };
  {
    platform::RecordingRandom random;
    // 1453168142 shifted left one bit sits in the top 31 bits, so the first draw below MaxNum is
    // exactly 1453168142. The swap in NewGroup may put its prime in either slot.
    random.Queue(word(1453168142u << 1));  // the first search starts before the longest gap
    TDH dh(random);
    dh.NewGroup();
    EXPECT_TRUE(dh.ReadValue(dhGenerator) == 1453168433 || dh.ReadValue(dhModulus) == 1453168433)
        << dh.ReadValue(dhGenerator) << " " << dh.ReadValue(dhModulus);
  }
  {
    platform::RecordingRandom random;
    // 0 and 1 would make the public value 1 and the generator: they are drawn again.
    for (uint32_t w : {0u, 3u, 0x12345678u}) random.Queue(word(w));
    TDH dh(random);
    dh.NewPublicValue();
    // 0 and 3 map to 0 and 1, which are refused; 0x12345678 maps to 0x091A2B3C. The empty queue
    // afterwards shows that exactly three draws were made.
    EXPECT_EQ(dh.ReadValue(dhPrivateKey), 0x12345678 >> 1);
    EXPECT_EQ(random.QueuedLeft(), 0u);
  }
}

TEST(DHTest, ViewerComputingAsTheProtocolSaysGetsTheSameKey) {
  // Private values from 1 up to 0xFFFFFFFF cover both ends of a 32-bit viewer choice.
  for (uint32_t viewerPrivate : {1u, 2u, 12345u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    SCOPED_TRACE(viewerPrivate);
    platform::RecordingRandom random;
    TDH dh(random);
    dh.NewGroup();
    test::MSLogonViewer viewer(viewerPrivate);
    viewer.TakeOffer({dh.ReadValue(dhGenerator), dh.ReadValue(dhModulus), dh.NewPublicValue()});
    EXPECT_EQ(dh.MakeSharedKey(viewer.PublicValue()), viewer.SharedKey());
    EXPECT_EQ(dh.ReadValue(dhSharedKey), viewer.SharedKey());
  }
}

TEST(DHTest, MakeSharedKeyRange) {
  platform::RecordingRandom random;
  TDH dh(random);
  dh.NewGroup();
  dh.NewPublicValue();
  const int64_t modulus = dh.ReadValue(dhModulus);
  const int64_t privateKey = dh.ReadValue(dhPrivateKey);
  // 2^31 is the first refused value; the test checks the text of the exception as thrown.
  for (int64_t refused : {kMaxNum, kMaxNum + 1, kInt64Max}) {
    try {
      dh.MakeSharedKey(refused);
      ADD_FAILURE() << refused << " was taken";
    } catch (const EDHError& e) {
      EXPECT_STREQ(e.what(), "interKey larger then maxNum");
    }
  }
  // Below the bound, negative values included: no fault, a key within the group.
  for (int64_t taken : {kMaxNum - 1, int64_t{0}, int64_t{-1}, kInt64Min, kInt64Min + 12345}) {
    SCOPED_TRACE(taken);
    int64_t key = -1;
    ASSERT_NO_THROW(key = dh.MakeSharedKey(taken));
    EXPECT_GE(key, 0);
    EXPECT_LT(key, modulus);
    // The reference reduction maps a negative value into [0, modulus) the same way ModPow does, so
    // kInt64Min must give the same key as its positive residue.
    const int64_t reduced = (taken % modulus + modulus) % modulus;
    EXPECT_EQ(key, TDH::ModPow(reduced, privateKey, modulus));
  }
}

TEST(DHTest, ReadValueKindsAndWireForm) {
  platform::RecordingRandom random;
  TDH dh(random);
  dh.NewGroup();
  dh.NewPublicValue();
  // A shared key is made first so that every kind holds a value. Kinds 0 and 6 lie outside 1 to 5
  // and read 0.
  dh.MakeSharedKey(2);
  EXPECT_NE(dh.ReadValue(dhModulus), 0);
  EXPECT_NE(dh.ReadValue(dhGenerator), 0);
  EXPECT_EQ(dh.ReadValue(0), 0);
  EXPECT_EQ(dh.ReadValue(6), 0);

  const auto bytes = Int64ToBytesBE(0x0102030405060708);
  EXPECT_EQ(bytes, (std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(BytesBEToInt64(bytes.data()), 0x0102030405060708);
  const auto negative = Int64ToBytesBE(kInt64Min + 1);
  // kInt64Min + 1 is 0x8000000000000001, so the sign bit lands in the first byte.
  EXPECT_EQ(negative, (std::array<uint8_t, 8>{0x80, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(BytesBEToInt64(negative.data()), kInt64Min + 1);
}

}  // namespace
}  // namespace fernhold
