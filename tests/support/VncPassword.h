#pragma once
// VNC password helpers for the test viewers: the challenge response and the viewer's
// password-file format (the password DES-encrypted with a fixed, publicly known key).
#include <array>
#include <cstdint>
#include <string>

namespace fernhold::test {

// The 16-byte response to a VNC authentication challenge.
std::array<uint8_t, 16> VncChallengeResponse(const std::array<uint8_t, 16>& challenge,
                                             const std::string& password);
// The 8 bytes a standard viewer's password file holds for password (first 8 characters).
std::array<uint8_t, 8> VncPasswordFileBytes(const std::string& password);
// Writes those bytes to path; false when the file cannot be written.
bool WriteVncPasswordFile(const std::string& path, const std::string& password);

}  // namespace fernhold::test
