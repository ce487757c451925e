#include "tests/support/VncPassword.h"

#include <fstream>

#include "vncserver/auth/vncdes.h"

namespace fernhold::test {

std::array<uint8_t, 16> VncChallengeResponse(const std::array<uint8_t, 16>& challenge,
                                             const std::string& password) {
  return EncryptVNCChallenge(challenge, password);
}

std::array<uint8_t, 8> VncPasswordFileBytes(const std::string& password) {
  // The viewer's file is the zero-padded password encrypted under this fixed key, in the same
  // key bit order as the challenge response.
  static constexpr std::array<uint8_t, 8> kFixedKey = {23, 82, 107, 6, 35, 78, 88, 7};
  std::array<uint8_t, 8> block{};
  for (size_t i = 0; i < block.size() && i < password.size(); ++i)
    block[i] = static_cast<uint8_t>(password[i]);
  std::array<uint8_t, 8> out{};
  DESCryptBlock(DESSetKey(kFixedKey, desEncrypt), block, out);
  return out;
}

bool WriteVncPasswordFile(const std::string& path, const std::string& password) {
  auto bytes = VncPasswordFileBytes(password);
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return static_cast<bool>(file.flush());
}

}  // namespace fernhold::test
