#pragma once
// DES with the VNC key bit order, and the VNC password challenge built on it.
//
// The cipher is standard DES except that every key byte is read least significant bit first:
// a key byte's bit 0 plays the role that bit 7 plays in standard DES, so bit 7 (the standard
// parity position after reversal) never affects a result. Data blocks are not reversed.
//
// All functions are thread-safe: a key schedule lives inside the one call that built it, and
// the challenge's random source is thread-safe itself.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "vncserver/platform/RandomSource.h"

namespace fernhold {

// DESSetKey directions. Any value other than desDecrypt builds the encryption schedule.
constexpr uint16_t desEncrypt = 0;
constexpr uint16_t desDecrypt = 1;

// The 16 round subkeys (48 bits each) in the order of use.
struct TDESKeySchedule {
  std::array<uint64_t, 16> subkeys{};
};

using TDESKey = std::array<uint8_t, 8>;
// Challenge and response of VNC authentication: raw bytes, zero bytes included.
using TVNCChallenge = std::array<uint8_t, 16>;

TDESKeySchedule DESSetKey(std::span<const uint8_t, 8> Key, uint16_t Direction);
// Input and Output may be the same buffer.
void DESCryptBlock(const TDESKeySchedule& Schedule, std::span<const uint8_t, 8> Input,
                   std::span<uint8_t, 8> Output);

// A fresh challenge of 16 bytes from random. Whoever can predict it can replay a response
// recorded for it, so it must come from the system's cryptographic generator. Throws
// platform::ERandomUnavailable when random does.
TVNCChallenge MakeVNCChallenge(platform::RandomSource& random);
// The response a viewer that knows Password sends: the key is the first 8 password bytes
// (zero-padded), the two halves of the challenge are encrypted independently.
TVNCChallenge EncryptVNCChallenge(const TVNCChallenge& Challenge, std::string_view Password);
// True when all 16 response bytes match. The comparison takes the same time wherever the
// first difference lies.
bool CheckVNCResponse(const TVNCChallenge& Challenge, const TVNCChallenge& Response,
                      std::string_view Password);

// DES-CBC decryption in place with the key as the initialisation vector. Only whole blocks are
// touched: trailing bytes of a length that is not a multiple of 8 are left as they are.
void DESDecryptCBC(std::span<uint8_t> Buffer, std::span<const uint8_t, 8> Key);

}  // namespace fernhold
