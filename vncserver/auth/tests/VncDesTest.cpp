/*
 * Tests the VNC flavour of DES and the challenge built on it. It checks published DES known
 * answers after reversing each key byte's bits, and shows that bit 7 of a key byte is ignored. It
 * covers how the challenge response derives its key from the password, compares all 16 bytes and
 * treats the two halves apart. DESDecryptCBC is checked against a local CBC encoder and, when
 * built with libgcrypt, against libgcrypt itself. Blocks move between byte arrays and uint64_t in
 * big-endian order, so hex constants read like the published tables.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "vncserver/auth/vncdes.h"

#if FERNHOLD_HAVE_GCRYPT
#include <gcrypt.h>
#endif

namespace fernhold {
namespace {

// The first byte becomes the most significant, so {01 23 45 67 89 AB CD EF} gives
// 0x0123456789ABCDEF.
uint64_t Block(std::span<const uint8_t, 8> bytes) {
  uint64_t value = 0;
  for (uint8_t b : bytes) value = (value << 8) | b;
  return value;
}

// The inverse of Block: the lowest byte of value goes to index 7.
std::array<uint8_t, 8> Bytes(uint64_t value) {
  std::array<uint8_t, 8> bytes;
  for (int i = 7; i >= 0; --i, value >>= 8) bytes[i] = static_cast<uint8_t>(value);
  return bytes;
}

// Mirrors the bit order within a byte, so 0x01 becomes 0x80 and 0x0E becomes 0x70.
uint8_t Reversed(uint8_t b) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i) r = static_cast<uint8_t>(r | ((b >> i) & 1) << (7 - i));
  return r;
}

// A key written in ordinary DES bit order, turned into the VNC order that DESSetKey reads.
TDESKey FromStandardKey(uint64_t standardKey) {
  // For example, a standard key byte of 0x80 becomes 0x01 after the loop below.
  TDESKey key = Bytes(standardKey);
  for (uint8_t& b : key) b = Reversed(b);
  return key;
}

// A new schedule per call, with the block encrypted in place.
uint64_t Encrypt(const TDESKey& key, uint64_t plain) {
  auto block = Bytes(plain);
  DESCryptBlock(DESSetKey(key, desEncrypt), block, block);
  return Block(block);
}

uint64_t Decrypt(const TDESKey& key, uint64_t cipher) {
  auto block = Bytes(cipher);
  DESCryptBlock(DESSetKey(key, desDecrypt), block, block);
  return Block(block);
}

// All 8 bits of each byte are random, the ignored bit 7 included.
TDESKey RandomKey(std::mt19937& rng) {
  TDESKey key;
  for (uint8_t& b : key) b = static_cast<uint8_t>(rng());
  return key;
}

// Published known answers in ordinary key bit order: the worked textbook example, the
// FIPS 81 example, and entries of the NBS validation tables (variable plaintext, variable
// key, permutation and substitution tests).
struct KnownAnswer {
  uint64_t key, plain, cipher;
};
constexpr KnownAnswer kKnownAnswers[] = {
    {0x133457799BBCDFF1, 0x0123456789ABCDEF, 0x85E813540F0AB405},
    {0x0E329232EA6D0D73, 0x8787878787878787, 0x0000000000000000},
    {0x0123456789ABCDEF, 0x4E6F772069732074, 0x3FA40E8A984D4815},
    {0x0101010101010101, 0x8000000000000000, 0x95F8A5E5DD31D900},
    {0x0101010101010101, 0x4000000000000000, 0xDD7F121CA5015619},
    {0x0101010101010101, 0x0000000000000001, 0x166B40B44ABA4BD6},
    {0x8001010101010101, 0x0000000000000000, 0x95A8D72813DAA94D},
    {0x4001010101010101, 0x0000000000000000, 0x0EEC1487DD8C26D5},
    {0x1046913489980131, 0x0000000000000000, 0x88D55E54F54C97B4},
    {0x7CA110454A1A6E57, 0x01A1D6D039776742, 0x690F5B0D9A26939B},
};

// Each entry is checked both ways with the same converted key.
TEST(DESTest, PublishedKnownAnswersWithKeyBitsReversed) {
  for (const KnownAnswer& known : kKnownAnswers) {
    SCOPED_TRACE(testing::Message() << std::hex << "key " << known.key);
    TDESKey key = FromStandardKey(known.key);
    EXPECT_EQ(Encrypt(key, known.plain), known.cipher);
    EXPECT_EQ(Decrypt(key, known.cipher), known.plain);
  }
}

// 7 is neither direction constant, yet the result must equal the known encryption.
TEST(DESTest, DirectionOtherThanDecryptEncrypts) {
  TDESKey key = FromStandardKey(kKnownAnswers[0].key);
  auto block = Bytes(kKnownAnswers[0].plain);
  DESCryptBlock(DESSetKey(key, 7), block, block);
  EXPECT_EQ(Block(block), kKnownAnswers[0].cipher);
}

TEST(DESTest, KeyByteBitZeroSelectsTheStandardMostSignificantBit) {
  // Only bit 0 of key byte 0 set: the standard key 80 00 .. 00, whose known answer (with the
  // ignored parity bits set) is in the variable-key table.
  EXPECT_EQ(Encrypt(TDESKey{0x01, 0, 0, 0, 0, 0, 0, 0}, 0), 0x95A8D72813DAA94Du);
  // 0x02 reverses to 0x40, matching the 4001010101010101 entry.
  EXPECT_EQ(Encrypt(TDESKey{0x02, 0, 0, 0, 0, 0, 0, 0}, 0), 0x0EEC1487DD8C26D5u);
}

TEST(DESTest, BitSevenOfAKeyByteNeverMattersButTheOthersDo) {
  // A fixed seed, so a failing trial repeats exactly.
  std::mt19937 rng(5);
  for (int trial = 0; trial < 50; ++trial) {
    TDESKey key = RandomKey(rng);
    // mt19937 yields 32 bits per draw, so two draws fill one 64-bit block.
    uint64_t plain = (uint64_t{rng()} << 32) | rng();
    uint64_t cipher = Encrypt(key, plain);
    for (size_t byte = 0; byte < 8; ++byte) {
      for (int bit = 0; bit < 8; ++bit) {
        TDESKey changed = key;
        changed[byte] ^= static_cast<uint8_t>(1 << bit);
        // Bit 7 of a VNC key byte is the standard parity bit, so flipping it must leave the cipher
        // unchanged.
        if (bit == 7) {
          EXPECT_EQ(Encrypt(changed, plain), cipher) << "byte " << byte;
        } else {
          EXPECT_NE(Encrypt(changed, plain), cipher) << "byte " << byte << " bit " << bit;
        }
      }
    }
  }
}

// "secret12" is exactly 8 bytes. Longer passwords add nothing to the key, and "secret1" differs in
// its zero-padded eighth byte.
TEST(VNCChallengeTest, OnlyTheFirstEightPasswordBytesFormTheKey) {
  TVNCChallenge challenge{};
  // Distinct bytes: i*37+1 wraps modulo 256 without repeating within 16 values.
  for (size_t i = 0; i < challenge.size(); ++i) challenge[i] = static_cast<uint8_t>(i * 37 + 1);
  TVNCChallenge viewer = EncryptVNCChallenge(challenge, "secret12");
  EXPECT_TRUE(CheckVNCResponse(challenge, viewer, "secret12-and-more"));
  EXPECT_FALSE(CheckVNCResponse(challenge, viewer, "secret1"));
}

// An empty password gives the all-zero key. Each half of the response must equal that half
// encrypted alone with that key, and explicit zero bytes act like missing ones.
TEST(VNCChallengeTest, ShortAndEmptyPasswordsArePaddedWithZeroBytes) {
  TVNCChallenge challenge{};
  for (size_t i = 0; i < challenge.size(); ++i) challenge[i] = static_cast<uint8_t>(0xF0 - i);
  TDESKey zero{};
  uint64_t left = Encrypt(zero, Block(std::span<const uint8_t, 16>(challenge).first<8>()));
  uint64_t right = Encrypt(zero, Block(std::span<const uint8_t, 16>(challenge).last<8>()));
  TVNCChallenge empty = EncryptVNCChallenge(challenge, "");
  EXPECT_EQ(Block(std::span<const uint8_t, 16>(empty).first<8>()), left);
  EXPECT_EQ(Block(std::span<const uint8_t, 16>(empty).last<8>()), right);
  EXPECT_EQ(EncryptVNCChallenge(challenge, std::string_view("\0\0\0", 3)), empty);

  TVNCChallenge shortPassword = EncryptVNCChallenge(challenge, "ab");
  EXPECT_EQ(shortPassword, EncryptVNCChallenge(challenge, std::string_view("ab\0\0\0\0\0\0", 8)));
  EXPECT_NE(shortPassword, empty);
}

// Builds the challenge whose correct response is exactly `response`.
TVNCChallenge ChallengeFor(const TVNCChallenge& response, std::string_view password) {
  TDESKey key{};
  // The same key rule the response uses: the first 8 password bytes, the rest zero.
  for (size_t i = 0; i < key.size() && i < password.size(); ++i) {
    key[i] = static_cast<uint8_t>(password[i]);
  }
  // Decrypting each half with the response's key undoes the half-by-half encryption.
  TDESKeySchedule schedule = DESSetKey(key, desDecrypt);
  TVNCChallenge challenge;
  std::span<const uint8_t, 16> in(response);
  std::span<uint8_t, 16> out(challenge);
  DESCryptBlock(schedule, in.first<8>(), out.first<8>());
  DESCryptBlock(schedule, in.last<8>(), out.last<8>());
  return challenge;
}

TEST(VNCChallengeTest, ResponsesWithZeroBytesAreComparedInFull) {
  // A response that is all zero bytes, and one whose only zero is its first byte: a check that
  // treated the response as text would stop at the zero and accept forgeries.
  TVNCChallenge allZero{};
  TVNCChallenge leadingZero;
  for (size_t i = 0; i < leadingZero.size(); ++i) leadingZero[i] = static_cast<uint8_t>(i + 1);
  leadingZero[0] = 0;
  for (const TVNCChallenge& response : {allZero, leadingZero}) {
    TVNCChallenge challenge = ChallengeFor(response, "pass");
    // Confirms ChallengeFor before relying on it.
    ASSERT_EQ(EncryptVNCChallenge(challenge, "pass"), response);
    EXPECT_TRUE(CheckVNCResponse(challenge, response, "pass"));
    // Every one of the 128 single-bit changes must be rejected, including those after a zero byte.
    for (size_t bit = 0; bit < 128; ++bit) {
      TVNCChallenge forged = response;
      forged[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
      EXPECT_FALSE(CheckVNCResponse(challenge, forged, "pass")) << "bit " << bit;
    }
  }
}

// Swapping the challenge's halves must swap the response's halves, so no state carries from one
// half to the other.
TEST(VNCChallengeTest, HalvesAreEncryptedIndependently) {
  TVNCChallenge challenge;
  for (size_t i = 0; i < challenge.size(); ++i) challenge[i] = static_cast<uint8_t>(i * i + 3);
  TVNCChallenge swapped;
  std::copy(challenge.begin() + 8, challenge.end(), swapped.begin());
  std::copy(challenge.begin(), challenge.begin() + 8, swapped.begin() + 8);

  TVNCChallenge response = EncryptVNCChallenge(challenge, "halves");
  TVNCChallenge swappedResponse = EncryptVNCChallenge(swapped, "halves");
  EXPECT_TRUE(std::equal(response.begin(), response.begin() + 8, swappedResponse.begin() + 8));
  EXPECT_TRUE(std::equal(response.begin() + 8, response.end(), swappedResponse.begin()));
}

// Standard CBC encryption with IV = key (raw key bytes), built on the block cipher that the
// known answers above pin down.
std::vector<uint8_t> EncryptCBC(std::vector<uint8_t> data, const TDESKey& key) {
  TDESKeySchedule schedule = DESSetKey(key, desEncrypt);
  // The chain starts as the raw key bytes, then holds the previous cipher block.
  std::array<uint8_t, 8> chain = key;
  // Only whole blocks are encrypted; a trailing partial block is returned unchanged.
  for (size_t offset = 0; offset + 8 <= data.size(); offset += 8) {
    std::span<uint8_t, 8> block(data.data() + offset, 8);
    for (size_t i = 0; i < 8; ++i) block[i] ^= chain[i];
    DESCryptBlock(schedule, block, block);
    std::copy(block.begin(), block.end(), chain.begin());
  }
  return data;
}

TEST(DESDecryptCBCTest, UndoesCBCEncryptionWithTheKeyAsIV) {
  std::mt19937 rng(11);
  for (size_t length : {8u, 64u, 256u}) {
    TDESKey key = RandomKey(rng);
    std::vector<uint8_t> plain(length);
    for (uint8_t& b : plain) b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> buffer = EncryptCBC(plain, key);
    // Makes sure encryption changed something, so the round trip below is not passed by doing
    // nothing.
    ASSERT_NE(buffer, plain);
    DESDecryptCBC(buffer, key);
    EXPECT_EQ(buffer, plain) << "length " << length;
  }
}

// Two encrypted blocks followed by 3 loose bytes: the blocks must decrypt while the loose bytes
// stay as they are.
TEST(DESDecryptCBCTest, LeavesATrailingPartialBlockAlone) {
  TDESKey key{1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<uint8_t> plain(16, 0x5A);
  std::vector<uint8_t> buffer = EncryptCBC(plain, key);
  buffer.insert(buffer.end(), {0xAA, 0xBB, 0xCC});
  DESDecryptCBC(buffer, key);
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), buffer.begin()));
  // The first and last of the three trailing bytes.
  EXPECT_EQ(buffer[16], 0xAA);
  EXPECT_EQ(buffer[18], 0xCC);
}

#if FERNHOLD_HAVE_GCRYPT
// An independent DES: libgcrypt, fed the key in ordinary bit order.
class GcryptDES {
 public:
  // libgcrypt takes the key in standard bit order, so each byte is reversed. The CBC IV uses the
  // unreversed bytes, matching EncryptCBC's IV.
  GcryptDES(const TDESKey& vncKey, int mode) {
    gcry_check_version(nullptr);
    gcry_cipher_open(&handle_, GCRY_CIPHER_DES, mode, 0);
    TDESKey standard = vncKey;
    for (uint8_t& b : standard) b = Reversed(b);
    gcry_cipher_setkey(handle_, standard.data(), standard.size());  // weak keys still load
    if (mode == GCRY_CIPHER_MODE_CBC) gcry_cipher_setiv(handle_, vncKey.data(), vncKey.size());
  }
  ~GcryptDES() { gcry_cipher_close(handle_); }
  void Encrypt(std::vector<uint8_t>& data) {
    ASSERT_EQ(gcry_cipher_encrypt(handle_, data.data(), data.size(), nullptr, 0), 0u);
  }

 private:
  gcry_cipher_hd_t handle_ = nullptr;
};

// 2000 random keys and blocks; each trial opens a fresh ECB handle and compares one block.
TEST(DESAgainstLibgcryptTest, BlocksMatchForRandomKeys) {
  std::mt19937 rng(23);
  for (int trial = 0; trial < 2000; ++trial) {
    TDESKey key = RandomKey(rng);
    std::vector<uint8_t> block(8);
    for (uint8_t& b : block) b = static_cast<uint8_t>(rng());
    uint64_t ours = Encrypt(key, Block(std::span<const uint8_t, 8>(block.data(), 8)));
    GcryptDES reference(key, GCRY_CIPHER_MODE_ECB);
    reference.Encrypt(block);
    ASSERT_EQ(ours, Block(std::span<const uint8_t, 8>(block.data(), 8))) << "trial " << trial;
  }
}

// libgcrypt encrypts in CBC with IV = raw key bytes, and DESDecryptCBC must restore the plaintext.
TEST(DESAgainstLibgcryptTest, DecryptCBCUndoesLibgcryptCBC) {
  std::mt19937 rng(29);
  for (size_t length : {64u, 256u}) {
    TDESKey key = RandomKey(rng);
    std::vector<uint8_t> plain(length);
    for (uint8_t& b : plain) b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> buffer = plain;
    GcryptDES reference(key, GCRY_CIPHER_MODE_CBC);
    reference.Encrypt(buffer);
    DESDecryptCBC(buffer, key);
    EXPECT_EQ(buffer, plain) << "length " << length;
  }
}
#else
// Without libgcrypt only the block comparison is reported, as skipped.
TEST(DESAgainstLibgcryptTest, BlocksMatchForRandomKeys) {
  GTEST_SKIP() << "built without libgcrypt";
}
#endif

}  // namespace
}  // namespace fernhold
