#pragma once
// Diffie-Hellman key agreement for the account logon exchange. Every number the class draws is
// below 2^31, so the agreed key is weak by design: it only has to match what viewers compute.
// That is why the server offers the exchange only where nobody can watch it (see TVNCServer's
// MSLogonTrustedAddresses); the draws still come from the system's cryptographic generator, so
// at least the secret cannot be predicted from the time of the connection.
//
// Not thread-safe: one TDH belongs to one exchange on one session thread. Several TDH objects
// may work at once; they share only their random source, which is thread-safe.
#include <array>
#include <cstdint>
#include <stdexcept>

#include "vncserver/platform/RandomSource.h"

namespace fernhold {

// Raised when a viewer's public value is out of range; ends the session.
class EDHError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ReadValue kinds.
constexpr int dhModulus = 1;
constexpr int dhGenerator = 2;
constexpr int dhPrivateKey = 3;
constexpr int dhPublicValue = 4;
constexpr int dhSharedKey = 5;

class TDH {
 public:
  // Every number is drawn from random, which must outlive the object. Its failures
  // (platform::ERandomUnavailable) pass through the operations that draw.
  explicit TDH(platform::RandomSource& random);

  // Chooses Generator and Modulus, two random probable primes with Generator <= Modulus.
  void NewGroup();
  // Draws PrivateKey (at least 2: 0 and 1 would show in the public value); returns
  // PublicValue = Generator^PrivateKey mod Modulus.
  int64_t NewPublicValue();
  // PeerValue^PrivateKey mod Modulus. Throws EDHError when PeerValue >= MaxNum; a negative
  // value is accepted and reduced like any other (it cannot give the viewer's key).
  int64_t MakeSharedKey(int64_t PeerValue);
  // 1 Modulus, 2 Generator, 3 PrivateKey, 4 PublicValue, 5 SharedKey; 0 for any other kind.
  int64_t ReadValue(int Kind) const;

  // The building blocks, public for tests.
  // x^y mod N by left-to-right square-and-multiply over all 64 bits of y. x is reduced modulo
  // N first (negative x included), so no product overflows for any N below 2^63. 0 when N <= 1.
  static int64_t ModPow(int64_t x, int64_t y, int64_t N);
  // Rounds Fermat tests with random witnesses in [2, n - 2].
  bool FermatTest(int64_t n, int Rounds);
  // The first probable prime from Start (odd candidates, multiples of 3 skipped after the
  // first) within 100 steps and below MaxNum; 0 when there is none.
  int64_t FindPrimeFrom(int64_t Start);
  // A random probable prime below MaxNum.
  int64_t RandomPrime();

 private:
  // A number in [0, Limit), every one equally likely when Limit is a power of two.
  uint32_t RandomBelow(uint32_t Limit);

  platform::RandomSource& random_;
  const int64_t MaxNum;
  int64_t Generator = 0;
  int64_t Modulus = 0;
  int64_t PrivateKey = 0;
  int64_t PublicValue = 0;
  int64_t SharedKey = 0;
};

// The wire form of a Diffie-Hellman number: 8 bytes, most significant first.
std::array<uint8_t, 8> Int64ToBytesBE(int64_t value);
int64_t BytesBEToInt64(const uint8_t* bytes);

}  // namespace fernhold
