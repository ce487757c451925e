#include "vncserver/platform/posix/PamValidator.h"

#include <security/pam_appl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

namespace fernhold::platform {
namespace {

constexpr char kSystemConfigDir[] = "/etc/pam.d";
constexpr char kOwnService[] = "fernhold";
constexpr char kFallbackService[] = "login";

bool SameNameIgnoringCase(const std::string& a, const std::string& b) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

bool IsThisMachine(const std::string& domain) {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return false;
  return SameNameIgnoringCase(domain, name);
}

// PAM asks through this; the only thing it may learn is the password (hidden prompts). A
// question we cannot answer (a visible prompt) fails the conversation and so the check.
int Converse(int count, const struct pam_message** messages, struct pam_response** responses,
             void* appdata) {
  if (count <= 0 || responses == nullptr) return PAM_CONV_ERR;
  const char* password = static_cast<const char*>(appdata);
  auto* replies =
      static_cast<pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
  if (replies == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    switch (messages[i]->msg_style) {
      case PAM_PROMPT_ECHO_OFF:
        replies[i].resp = ::strdup(password);
        if (replies[i].resp != nullptr) break;
        [[fallthrough]];
      case PAM_PROMPT_ECHO_ON:
        for (int j = 0; j < i; ++j) {
          if (replies[j].resp == nullptr) continue;
          ::explicit_bzero(replies[j].resp, std::strlen(replies[j].resp));
          std::free(replies[j].resp);
        }
        std::free(replies);
        return PAM_CONV_ERR;
      default:  // PAM_ERROR_MSG, PAM_TEXT_INFO: nothing to answer
        break;
    }
  }
  *responses = replies;
  return PAM_SUCCESS;
}

// The delay PAM asked for after a failed attempt, taken instead of sleeping inside the lock.
thread_local unsigned t_requestedDelayMicroseconds = 0;

void RecordFailDelay(int status, unsigned microseconds, void* /*appdata*/) {
  t_requestedDelayMicroseconds = status == PAM_SUCCESS ? 0 : microseconds;
}

// PAM's modules are not all safe to run in parallel (pam_unix's audit logging writes shared
// state; ThreadSanitizer shows the race), so one transaction runs at a time. The failure delay
// that modules request is served after the lock is released: it still slows a guesser down,
// but never holds up another viewer's logon.
std::mutex g_pamMutex;

bool CheckWithPam(const char* service, const std::string& user, const std::string& password,
                  const std::string& configDir) {
  int status = PAM_SUCCESS;
  t_requestedDelayMicroseconds = 0;
  {
    std::lock_guard lock(g_pamMutex);
    const pam_conv conversation{Converse, const_cast<char*>(password.c_str())};
    pam_handle_t* handle = nullptr;
    status = configDir.empty() ? ::pam_start(service, user.c_str(), &conversation, &handle)
                               : ::pam_start_confdir(service, user.c_str(), &conversation,
                                                     configDir.c_str(), &handle);
    if (status != PAM_SUCCESS) {
      if (handle != nullptr) ::pam_end(handle, status);
      return false;
    }
    ::pam_set_item(handle, PAM_FAIL_DELAY, reinterpret_cast<const void*>(&RecordFailDelay));
    status = ::pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    if (status == PAM_SUCCESS)
      status = ::pam_acct_mgmt(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    ::pam_end(handle, status);
  }
  if (status != PAM_SUCCESS && t_requestedDelayMicroseconds > 0) {
    std::this_thread::sleep_for(std::chrono::microseconds(t_requestedDelayMicroseconds));
  }
  return status == PAM_SUCCESS;
}

}  // namespace

PamValidator::PamValidator(std::string configDir) : configDir_(std::move(configDir)) {}

std::string PamValidator::ServiceName() const {
  std::error_code error;
  const std::filesystem::path dir = configDir_.empty() ? kSystemConfigDir : configDir_;
  return std::filesystem::exists(dir / kOwnService, error) ? kOwnService : kFallbackService;
}

bool PamValidator::ValidateWindowsLogon(const std::string& Domain, const std::string& User,
                                        const std::string& Password) {
  try {
    if (User.empty() || Password.empty()) return false;
    // PAM takes C strings: a zero byte would cut the name or password short and check
    // something other than what the viewer sent.
    if (User.find('\0') != std::string::npos || Password.find('\0') != std::string::npos)
      return false;
    if (!Domain.empty() && !IsThisMachine(Domain)) return false;
    return CheckWithPam(ServiceName().c_str(), User, Password, configDir_);
  } catch (...) {
    return false;
  }
}

}  // namespace fernhold::platform
