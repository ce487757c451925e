#include "vncserver/platform/recording/RecordingValidator.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace fernhold::platform {

RecordingValidator::RecordingValidator(std::string computerName)
    : computerName_(std::move(computerName)) {}

bool RecordingValidator::ValidateWindowsLogon(const std::string& Domain, const std::string& User,
                                              const std::string& Password) {
  std::chrono::milliseconds delay;
  {
    std::lock_guard lock(mutex_);
    attempts_.push_back({Domain, User, Password});
    delay = delay_;
  }
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  std::lock_guard lock(mutex_);
  const bool known = std::any_of(accounts_.begin(), accounts_.end(), [&](const LogonAttempt& a) {
    return a.User == User && a.Password == Password;
  });
  return known && (Domain.empty() || Domain == computerName_);
}

void RecordingValidator::AddAccount(const std::string& User, const std::string& Password) {
  std::lock_guard lock(mutex_);
  accounts_.push_back({"", User, Password});
}

void RecordingValidator::SetDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  delay_ = delay;
}

std::vector<LogonAttempt> RecordingValidator::Attempts() const {
  std::lock_guard lock(mutex_);
  return attempts_;
}

}  // namespace fernhold::platform
