/*
 * AuthMSLogon drives the exchange in a fixed order. A fresh TDH group and public value go out as
 * three 8-byte big-endian numbers, and the viewer's value and both encrypted fields are read in
 * full. The shared key becomes the DES key that decrypts the fields, and the trimmed name and
 * password go to the system with the computer name as the domain. The helpers turn fields into
 * text, zero the plaintext copies once the check is done, and turn validator exceptions into
 * refusals.
 */
#include "vncserver/auth/MSLogon.h"

#include <algorithm>
#include <array>
#include <exception>
#include <span>

#include "vncserver/auth/DH.h"
#include "vncserver/auth/vncdes.h"
#include "vncserver/base/ByteOrder.h"
#include "vncserver/base/RfbTypes.h"
#include "vncserver/base/TraceMessage.h"

namespace fernhold {
namespace {

// What the name lookup answers when it fails: GBK for "I do not know", and "!".
constexpr char kUnknownComputerName[] = "\xB2\xBB\xD6\xAA\xB5\xC0\x21";
// Names of 255 bytes or more count as unknown, the same as empty ones.
constexpr size_t kComputerNameBuffer = 255;

std::string_view AsText(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

void WriteValue(SessionIO& io, int64_t value) {
  const auto bytes = Int64ToBytesBE(value);
  io.WriteBuffer(bytes.data(), bytes.size());
}

// The decrypted credentials should not outlive the check in freed memory.
void Wipe(std::span<uint8_t> bytes) {
  // Writing through volatile keeps the compiler from dropping stores to memory that is never read
  // again.
  volatile uint8_t* p = bytes.data();
  for (size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
}

void Wipe(std::string& text) {
  Wipe(std::span(reinterpret_cast<uint8_t*>(text.data()), text.size()));
}

bool Validate(platform::CredentialValidator& validator, const std::string& domain,
              const std::string& user, const std::string& password) {
  try {
    return validator.ValidateWindowsLogon(domain, user, password);
  } catch (const std::exception& e) {
    TraceMessage(std::string("Logon check failed: ") + e.what());
    return false;
  }
}

}  // namespace

std::string GetLocalComputerName(const std::string& platformName) {
  if (platformName.empty() || platformName.size() >= kComputerNameBuffer)
    return std::string(kUnknownComputerName, sizeof kUnknownComputerName - 1);
  return platformName;
}

std::string TrimLogonText(std::string_view text) {
  auto blank = [](char c) { return static_cast<uint8_t>(c) <= 0x20; };
  auto first = std::find_if_not(text.begin(), text.end(), blank);
  // The backward search stops at first, so a text that is all blanks gives an empty string, and
  // spaces or zero bytes around a name are dropped from both ends.
  auto last = std::find_if_not(text.rbegin(), std::make_reverse_iterator(first), blank).base();
  return std::string(first, last);
}

bool AuthMSLogon(SessionIO& io, platform::CredentialValidator& validator,
                 platform::RandomSource& random, const std::string& computerName,
                 const std::function<void(bool accepted)>& verdict) {
  TDH dh(random);
  dh.NewGroup();
  const int64_t publicValue = dh.NewPublicValue();
  WriteValue(io, dh.ReadValue(dhGenerator));
  WriteValue(io, dh.ReadValue(dhModulus));
  WriteValue(io, publicValue);

  std::array<uint8_t, 8> peer{};
  std::array<uint8_t, kMSLogonUserField> userField{};
  std::array<uint8_t, kMSLogonPasswordField> passwordField{};
  io.ReadExact(peer.data(), peer.size());
  io.ReadExact(userField.data(), userField.size());
  io.ReadExact(passwordField.data(), passwordField.size());

  // Half-read fields cannot validate, and each refused attempt may count against the account
  // (lockout policies), so the system is not asked for a connection that is already gone.
  if (io.SocketFailed()) return false;
  // The 8 big-endian bytes of the shared key are the DES key. An out-of-range viewer value throws
  // here, before any result word is written.
  const auto key = Int64ToBytesBE(dh.MakeSharedKey(BytesBEToInt64(peer.data())));

  DESDecryptCBC(userField, key);
  // Whatever decrypts into the last byte, the field is made to end in a zero byte, which trimming
  // then drops along with any blank padding before it.
  userField.back() = 0;
  DESDecryptCBC(passwordField, key);
  passwordField.back() = 0;
  std::string user = TrimLogonText(AsText(userField));
  std::string password = TrimLogonText(AsText(passwordField));
  Wipe(userField);
  Wipe(passwordField);
  const std::string domain = TrimLogonText(GetLocalComputerName(computerName));

  const bool accepted = Validate(validator, domain, user, password);
  Wipe(user);
  Wipe(password);
  if (verdict) verdict(accepted);
  uint8_t result[4];
  WriteBE32(result, accepted ? kSecurityResultOk : kSecurityResultFailed);
  io.WriteBuffer(result, sizeof result);
  return accepted;
}

}  // namespace fernhold
