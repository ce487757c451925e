#pragma once
// The system's check of an account's user name and password, for the account logon exchange.
//
// One call answers one question with no network peer and no state kept between calls. A
// Windows backend plays both sides of an NTLM handshake inside the call (a client side holding
// the credentials, a server side checking them, tokens passed in memory); a POSIX backend asks
// PAM. Either way the handshake state belongs to the call, so concurrent calls never share it.
#include <string>

namespace fernhold::platform {

class CredentialValidator {
 public:
  virtual ~CredentialValidator() = default;
  // Thread-safe; runs on the calling session's thread and may take seconds (a refused
  // password is delayed on purpose). Never throws: every failure, of the check or of the
  // system, gives false. Domain is the computer's name or empty; another domain is refused.
  virtual bool ValidateWindowsLogon(const std::string& Domain, const std::string& User,
                                    const std::string& Password) = 0;
};

}  // namespace fernhold::platform
