#pragma once
// Account checks with SSPI's NTLM package: the call plays both sides of an NTLM handshake, a
// client side that holds the viewer's credentials and a server side that checks them, passing
// the tokens between the two in memory. The credentials are valid when the server side
// finishes the handshake with success and has logged on a named account: with the Guest
// account enabled, NTLM logs an unknown user name on as Guest, and an anonymous logon proves
// no password either.
#ifndef SECURITY_WIN32
#define SECURITY_WIN32
#endif
#include <windows.h>
// After <windows.h>, which it needs.
#include <sspi.h>

#include <string>

#include "vncserver/platform/CredentialValidator.h"

namespace fernhold::platform {

// The SSPI calls the check makes, and the two that look at the account the server side logged
// on. The system's table comes from secur32 and advapi32; tests hand in a scripted one.
// CompleteAuthToken may be missing (some packages never ask for it); every other entry is
// required, and a table lacking one makes every check fail.
struct SspiTable {
  QUERY_SECURITY_PACKAGE_INFO_FN_A QuerySecurityPackageInfo = nullptr;
  FREE_CONTEXT_BUFFER_FN FreeContextBuffer = nullptr;
  ACQUIRE_CREDENTIALS_HANDLE_FN_A AcquireCredentialsHandle = nullptr;
  INITIALIZE_SECURITY_CONTEXT_FN_A InitializeSecurityContext = nullptr;
  ACCEPT_SECURITY_CONTEXT_FN AcceptSecurityContext = nullptr;
  COMPLETE_AUTH_TOKEN_FN CompleteAuthToken = nullptr;
  DELETE_SECURITY_CONTEXT_FN DeleteSecurityContext = nullptr;
  FREE_CREDENTIALS_HANDLE_FN FreeCredentialsHandle = nullptr;
  QUERY_SECURITY_CONTEXT_TOKEN_FN QuerySecurityContextToken = nullptr;
  // True when the token is the Guest account's, a member of Guests, or anonymous, and when
  // the token cannot be read.
  bool (*IsGuestOrAnonymous)(HANDLE token) = nullptr;
  BOOL(WINAPI* CloseToken)(HANDLE token) = nullptr;
};

// The system's answer for SspiTable::IsGuestOrAnonymous.
bool TokenIsGuestOrAnonymous(HANDLE token);
// Anonymous, the Guest account (under any name) or the Guests group; also a missing or
// malformed SID.
bool IsGuestOrAnonymousSid(PSID sid);

// secur32's own table (InitSecurityInterfaceA); all entries null when it offers none.
SspiTable SystemSspiTable();

class Win32Validator final : public CredentialValidator {
 public:
  // The handshake rounds a check may take before it is given up: NTLM needs two (negotiate
  // and challenge, then authenticate), so a package still asking for more is refused rather
  // than followed for ever.
  static constexpr int kMaxRounds = 4;

  explicit Win32Validator(SspiTable sspi = SystemSspiTable());

  // CredentialValidator. Thread-safe: credentials, contexts and token buffers belong to the
  // call and are released on every path. Domain must be empty or this computer's name (any
  // letter case); an empty domain stands for this computer, so only its own accounts are
  // checked, never a domain's. An empty user name or password, or one holding a zero byte,
  // is refused before the system is asked: SSPI reads missing credentials as the process's
  // own logon or an anonymous one, either of which may be accepted without any password.
  bool ValidateWindowsLogon(const std::string& Domain, const std::string& User,
                            const std::string& Password) override;

 private:
  const SspiTable sspi_;
};

}  // namespace fernhold::platform
