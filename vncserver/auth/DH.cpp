/*
 * TDH runs the server side of the key agreement. NewGroup draws two probable primes through
 * RandomPrime, FindPrimeFrom and FermatTest. NewPublicValue draws the private key and raises
 * Generator to it with ModPow, and MakeSharedKey raises the viewer's value to the same key. The
 * calls need that order: before NewGroup, Modulus is 0 and ModPow answers 0. Every draw goes
 * through RandomBelow, and the two byte helpers give the 8-byte big-endian wire form.
 */
#include "vncserver/auth/DH.h"

#include <utility>

namespace fernhold {

TDH::TDH(platform::RandomSource& random) : random_(random), MaxNum(int64_t{1} << 31) {}

uint32_t TDH::RandomBelow(uint32_t Limit) {
  // Multiply-shift maps a 32-bit word onto [0, Limit): with Limit 2^31, the word 0x12345678 gives
  // 0x091A2B3C, its top 31 bits.
  return static_cast<uint32_t>((uint64_t{platform::RandomWord(random_)} * Limit) >> 32);
}

void TDH::NewGroup() {
  Generator = RandomPrime();
  Modulus = RandomPrime();
  if (Generator > Modulus) std::swap(Generator, Modulus);
}

int64_t TDH::NewPublicValue() {
  do {
    PrivateKey = RandomBelow(static_cast<uint32_t>(MaxNum));
  } while (PrivateKey < 2);
  PublicValue = ModPow(Generator, PrivateKey, Modulus);
  return PublicValue;
}

int64_t TDH::MakeSharedKey(int64_t PeerValue) {
  if (PeerValue >= MaxNum) throw EDHError("interKey larger then maxNum");
  SharedKey = ModPow(PeerValue, PrivateKey, Modulus);
  return SharedKey;
}

int64_t TDH::ReadValue(int Kind) const {
  switch (Kind) {
    case dhModulus:
      return Modulus;
    case dhGenerator:
      return Generator;
    case dhPrivateKey:
      return PrivateKey;
    case dhPublicValue:
      return PublicValue;
    case dhSharedKey:
      return SharedKey;
    default:
      return 0;
  }
}

int64_t TDH::ModPow(int64_t x, int64_t y, int64_t N) {
  if (N <= 1) return 0;
  const auto n = static_cast<uint64_t>(N);
  // A viewer's value arrives as any 64-bit pattern: reducing it first keeps every operand
  // below N, and the 128-bit products below cannot overflow.
  int64_t reduced = x % N;
  if (reduced < 0) reduced += N;
  const auto base = static_cast<uint64_t>(reduced);
  const auto exponent = static_cast<uint64_t>(y);
  uint64_t r = 1;
  // Bits above the top set bit of y only square 1; each set bit multiplies in base after the
  // squaring, so 2^10 mod 1000 ends at 24.
  for (int bit = 63; bit >= 0; --bit) {
    r = static_cast<uint64_t>(static_cast<unsigned __int128>(r) * r % n);
    if ((exponent >> bit) & 1)
      r = static_cast<uint64_t>(static_cast<unsigned __int128>(r) * base % n);
  }
  return static_cast<int64_t>(r);
}

bool TDH::FermatTest(int64_t n, int Rounds) {
  // Below 4 there is no witness range; a = 2 still decides 3 (prime) and 1 (not).
  const auto limit = static_cast<uint32_t>(n > 3 ? n - 3 : 0);
  for (int round = 0; round < Rounds; ++round) {
    const int64_t a = int64_t{RandomBelow(limit)} + 2;
    if (ModPow(a, n - 1, n) != 1) return false;
  }
  return true;
}

int64_t TDH::FindPrimeFrom(int64_t Start) {
  int64_t q = Start;
  // An even start moves to the next odd number. Only the steps skip multiples of 3, so the first
  // candidate is tested even when 3 divides it.
  if (q % 2 == 0) ++q;
  int k = 0;
  while (!FermatTest(q, 25) && k < 100 && q < MaxNum) {
    ++k;
    q += 2;
    if (q % 3 == 0) q += 2;
  }
  // Ending after 100 steps or on reaching MaxNum gives 0, which RandomPrime answers with a fresh
  // random start.
  return (k < 100 && q < MaxNum) ? q : 0;
}

int64_t TDH::RandomPrime() {
  int64_t prime = 0;
  while (prime == 0) prime = FindPrimeFrom(RandomBelow(static_cast<uint32_t>(MaxNum)));
  return prime;
}

std::array<uint8_t, 8> Int64ToBytesBE(int64_t value) {
  std::array<uint8_t, 8> bytes{};
  auto bits = static_cast<uint64_t>(value);
  for (int i = 7; i >= 0; --i, bits >>= 8)
    bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(bits);
  return bytes;
}

int64_t BytesBEToInt64(const uint8_t* bytes) {
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits = (bits << 8) | bytes[i];
  return static_cast<int64_t>(bits);
}

}  // namespace fernhold
