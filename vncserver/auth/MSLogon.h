#pragma once
// The account logon exchange (security type -6): Diffie-Hellman key agreement, the viewer's
// user name and password encrypted under the agreed key, a check with the system, and a
// 4-byte result word.
#include <functional>
#include <string>
#include <string_view>

#include "vncserver/base/SessionIO.h"
#include "vncserver/platform/CredentialValidator.h"
#include "vncserver/platform/RandomSource.h"

namespace fernhold {

// Field sizes of the encrypted user name and password.
constexpr size_t kMSLogonUserField = 256;
constexpr size_t kMSLogonPasswordField = 64;

// Session thread, during the handshake, right after the security word FF FF FF FA. Writes the
// generator, modulus and public value, reads the viewer's public value and the two fields,
// validates them with the computer's name (platform::Platform::computerName, empty when
// unknown) as the domain, and writes the result word (0 accepted, 1 refused).
// Returns true when the viewer may go on; false when the session must end (refused, or the
// socket failed, in which case the system is not asked and no result word is sent).
// The key exchange draws on random. verdict, when given, hears the system's answer before the
// result word goes out, so that whatever the answer changes is in place by the time the viewer
// can act on it (it is not called when the system was not asked).
// Throws EDHError, before any result word, when the viewer's public value is 2^31 or more, and
// platform::ERandomUnavailable before writing anything when random fails.
bool AuthMSLogon(SessionIO& io, platform::CredentialValidator& validator,
                 platform::RandomSource& random, const std::string& computerName,
                 const std::function<void(bool accepted)>& verdict = {});

// The domain for a computer name as the platform reports it: the name itself, or a fixed
// 7-byte text when it is empty or longer than the 254 bytes the name buffer holds.
std::string GetLocalComputerName(const std::string& platformName);

// The bytes of text without those of value 0x20 or less at either end (spaces, control
// characters and zero bytes); interior bytes, zero bytes included, stay.
std::string TrimLogonText(std::string_view text);

}  // namespace fernhold
