#pragma once
// Account checks with PAM: pam_authenticate, then pam_acct_mgmt, so that locked and expired
// accounts are refused as well as wrong passwords.
//
// Checking any account but the server's own needs the server to run as root: otherwise PAM's
// password helper only checks the caller's own password.
#include <string>

#include "vncserver/platform/CredentialValidator.h"

namespace fernhold::platform {

class PamValidator final : public CredentialValidator {
 public:
  // configDir empty: the system's PAM configuration. Otherwise service files are read from
  // configDir (modules still come from the system), which lets tests use the shipped file.
  explicit PamValidator(std::string configDir = {});

  // CredentialValidator. Thread-safe: each call has its own PAM handle and conversation.
  // Domain must be empty or this machine's name (any letter case); an empty user name or
  // password, or one holding a zero byte, is refused before PAM is asked.
  bool ValidateWindowsLogon(const std::string& Domain, const std::string& User,
                            const std::string& Password) override;

  // Thread-safe. The service used: "fernhold" when its file is installed, else "login" (PAM
  // would silently take "other" for a service without a file). Looked up on every call.
  std::string ServiceName() const;

 private:
  const std::string configDir_;
};

}  // namespace fernhold::platform
