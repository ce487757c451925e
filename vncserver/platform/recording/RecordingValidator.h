#pragma once
// An in-memory account list standing in for the system's check. It records every question in
// order and answers true when the user name and password match an added account and the
// domain is empty or the computer name it was given.
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "vncserver/platform/CredentialValidator.h"

namespace fernhold::platform {

struct LogonAttempt {
  std::string Domain, User, Password;
  bool operator==(const LogonAttempt&) const = default;
};

class RecordingValidator : public CredentialValidator {
 public:
  explicit RecordingValidator(std::string computerName = "OFFICE-PC");

  // CredentialValidator. Thread-safe; sleeps for the set delay first, outside the lock, so
  // concurrent checks overlap as real ones do.
  bool ValidateWindowsLogon(const std::string& Domain, const std::string& User,
                            const std::string& Password) override;

  // Test controls and observations. Thread-safe.
  void AddAccount(const std::string& User, const std::string& Password);
  // How long each check takes (a system check may take seconds).
  void SetDelay(std::chrono::milliseconds delay);
  std::vector<LogonAttempt> Attempts() const;

 private:
  const std::string computerName_;
  mutable std::mutex mutex_;
  std::vector<LogonAttempt> accounts_;
  std::vector<LogonAttempt> attempts_;
  std::chrono::milliseconds delay_{0};
};

}  // namespace fernhold::platform
