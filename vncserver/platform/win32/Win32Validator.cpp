#include "vncserver/platform/win32/Win32Validator.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <span>
#include <vector>

#include "vncserver/platform/win32/Win32System.h"

namespace fernhold::platform {
namespace {

char kPackage[] = "NTLM";
// NTLM ignores the target; the client side only needs some name for it.
char kTarget[] = "AuthSamp";
// NTLM's tokens are under 3 KB; a package that claims more than this is not one to trust
// with an allocation per side.
constexpr unsigned long kMaxTokenLimit = 64 * 1024;

bool IsThisComputer(const std::string& domain) {
  const std::string name = ComputerName();
  return !name.empty() && CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, domain.data(),
                                         static_cast<int>(domain.size()), name.data(),
                                         static_cast<int>(name.size())) == CSTR_EQUAL;
}

void Wipe(void* data, size_t size) {
  if (size > 0) SecureZeroMemory(data, size);
}

// What one side of the handshake holds; released by the exchange on every path.
struct Side {
  CredHandle credentials{};
  bool haveCredentials = false;
  CtxtHandle context{};
  bool haveContext = false;
  bool newConversation = true;
  bool finished = false;
  std::vector<unsigned char> buffer;
  unsigned long tokenSize = 0;

  std::span<unsigned char> Token() { return {buffer.data(), tokenSize}; }
};

enum class Role { kClient, kServer };

class Exchange {
 public:
  Exchange(const SspiTable& sspi, unsigned long maxToken, SEC_WINNT_AUTH_IDENTITY_A& identity)
      : sspi_(sspi), identity_(identity) {
    client_.buffer.resize(maxToken);
    server_.buffer.resize(maxToken);
  }

  ~Exchange() {
    Release(client_);
    Release(server_);
  }

  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Client and server take turns until the server side finishes. Only its success counts:
  // a server that still asks for more after the client has said all it has, or that never
  // finishes, refuses.
  bool Run() {
    for (int round = 0; round < Win32Validator::kMaxRounds; ++round) {
      if (!Step(Role::kClient, client_, round == 0 ? nullptr : &server_)) return false;
      if (!Step(Role::kServer, server_, &client_)) return false;
      if (server_.finished) return LoggedOnNamedAccount();
      if (client_.finished) return false;
    }
    return false;
  }

 private:
  // One call of InitializeSecurityContext (client) or AcceptSecurityContext (server), its
  // token left in the side's buffer.
  bool Step(Role role, Side& side, Side* peer) {
    if (side.newConversation) {
      const SECURITY_STATUS status = sspi_.AcquireCredentialsHandle(
          nullptr, kPackage, role == Role::kClient ? SECPKG_CRED_OUTBOUND : SECPKG_CRED_INBOUND,
          nullptr, role == Role::kClient ? &identity_ : nullptr, nullptr, nullptr,
          &side.credentials, nullptr);
      if (status < 0) return false;
      side.haveCredentials = true;
    }

    SecBuffer out{static_cast<unsigned long>(side.buffer.size()), SECBUFFER_TOKEN,
                  side.buffer.data()};
    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &out};
    SecBuffer in{};
    SecBufferDesc inDesc{SECBUFFER_VERSION, 1, &in};
    if (peer != nullptr) in = {peer->tokenSize, SECBUFFER_TOKEN, peer->buffer.data()};
    unsigned long attributes = 0;
    CtxtHandle* existing = side.haveContext ? &side.context : nullptr;

    SECURITY_STATUS status;
    if (role == Role::kClient) {
      status = sspi_.InitializeSecurityContext(
          &side.credentials, existing, kTarget, 0, 0, SECURITY_NATIVE_DREP,
          peer != nullptr ? &inDesc : nullptr, 0, &side.context, &outDesc, &attributes, nullptr);
    } else {
      status =
          sspi_.AcceptSecurityContext(&side.credentials, existing, &inDesc, 0, SECURITY_NATIVE_DREP,
                                      &side.context, &outDesc, &attributes, nullptr);
    }
    if (status < 0) return false;
    side.haveContext = true;
    // The token is read from our buffer by the other side: a size beyond it would make the
    // next call read past its end.
    if (out.cbBuffer > side.buffer.size()) return false;
    side.tokenSize = out.cbBuffer;

    switch (status) {
      case SEC_E_OK:
      case SEC_I_CONTINUE_NEEDED:
        break;
      case SEC_I_COMPLETE_NEEDED:
      case SEC_I_COMPLETE_AND_CONTINUE:
        if (sspi_.CompleteAuthToken != nullptr) {
          if (sspi_.CompleteAuthToken(&side.context, &outDesc) < 0) return false;
          if (out.cbBuffer > side.buffer.size()) return false;
          side.tokenSize = out.cbBuffer;
        } else if (role == Role::kServer) {
          // A server side that cannot finish its part has not accepted anything.
          return false;
        }
        break;
      default:
        // Other informational answers (incomplete credentials, renegotiation) ask for
        // things an in-memory handshake cannot give.
        return false;
    }
    side.newConversation = false;
    side.finished = status != SEC_I_CONTINUE_NEEDED && status != SEC_I_COMPLETE_AND_CONTINUE;
    return true;
  }

  bool LoggedOnNamedAccount() {
    HANDLE token = nullptr;
    if (sspi_.QuerySecurityContextToken(&server_.context, &token) < 0 || token == nullptr)
      return false;
    const bool guest = sspi_.IsGuestOrAnonymous(token);
    sspi_.CloseToken(token);
    return !guest;
  }

  void Release(Side& side) {
    if (side.haveContext) sspi_.DeleteSecurityContext(&side.context);
    if (side.haveCredentials) sspi_.FreeCredentialsHandle(&side.credentials);
    side.haveContext = side.haveCredentials = false;
    // The tokens carry responses computed from the password.
    Wipe(side.buffer.data(), side.buffer.size());
  }

  const SspiTable& sspi_;
  SEC_WINNT_AUTH_IDENTITY_A& identity_;
  Side client_;
  Side server_;
};

// The package's largest token, or 0 when the package is unknown or reports nothing usable.
unsigned long MaxTokenSize(const SspiTable& sspi) {
  SecPkgInfoA* info = nullptr;
  if (sspi.QuerySecurityPackageInfo(kPackage, &info) < 0) return 0;
  if (info == nullptr) return 0;
  const unsigned long size = info->cbMaxToken;
  sspi.FreeContextBuffer(info);
  return size <= kMaxTokenLimit ? size : 0;
}

bool HasRequiredCalls(const SspiTable& sspi) {
  return sspi.QuerySecurityPackageInfo && sspi.FreeContextBuffer && sspi.AcquireCredentialsHandle &&
         sspi.InitializeSecurityContext && sspi.AcceptSecurityContext &&
         sspi.DeleteSecurityContext && sspi.FreeCredentialsHandle &&
         sspi.QuerySecurityContextToken && sspi.IsGuestOrAnonymous && sspi.CloseToken;
}

// The token's information of one class, or empty when it cannot be read.
std::vector<unsigned char> TokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS kind) {
  DWORD size = 0;
  GetTokenInformation(token, kind, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<unsigned char> data(size);
  if (!GetTokenInformation(token, kind, data.data(), size, &size)) return {};
  return data;
}

}  // namespace

bool IsGuestOrAnonymousSid(PSID sid) {
  if (sid == nullptr || !IsValidSid(sid)) return true;
  if (IsWellKnownSid(sid, WinAnonymousSid) || IsWellKnownSid(sid, WinBuiltinGuestsSid)) return true;
  // The Guest account is the one with the relative ID 501 among its computer's or domain's
  // accounts (S-1-5-21-...-501), whatever it has been renamed to.
  const SID_IDENTIFIER_AUTHORITY* authority = GetSidIdentifierAuthority(sid);
  const SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  const UCHAR count = *GetSidSubAuthorityCount(sid);
  return std::equal(std::begin(nt.Value), std::end(nt.Value), std::begin(authority->Value)) &&
         count >= 2 && *GetSidSubAuthority(sid, 0) == SECURITY_NT_NON_UNIQUE &&
         *GetSidSubAuthority(sid, count - 1) == DOMAIN_USER_RID_GUEST;
}

namespace {}  // namespace

SspiTable SystemSspiTable() {
  SspiTable table;
  const SecurityFunctionTableA* system = InitSecurityInterfaceA();
  if (system == nullptr) return table;
  table.QuerySecurityPackageInfo = system->QuerySecurityPackageInfoA;
  table.FreeContextBuffer = system->FreeContextBuffer;
  table.AcquireCredentialsHandle = system->AcquireCredentialsHandleA;
  table.InitializeSecurityContext = system->InitializeSecurityContextA;
  table.AcceptSecurityContext = system->AcceptSecurityContext;
  table.CompleteAuthToken = system->CompleteAuthToken;
  table.DeleteSecurityContext = system->DeleteSecurityContext;
  table.FreeCredentialsHandle = system->FreeCredentialsHandle;
  table.QuerySecurityContextToken = system->QuerySecurityContextToken;
  table.IsGuestOrAnonymous = TokenIsGuestOrAnonymous;
  table.CloseToken = CloseHandle;
  return table;
}

bool TokenIsGuestOrAnonymous(HANDLE token) {
  const std::vector<unsigned char> user = TokenInformation(token, TokenUser);
  const std::vector<unsigned char> groups = TokenInformation(token, TokenGroups);
  if (user.empty() || groups.empty()) return true;
  if (IsGuestOrAnonymousSid(reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid))
    return true;
  const auto* list = reinterpret_cast<const TOKEN_GROUPS*>(groups.data());
  for (DWORD i = 0; i < list->GroupCount; ++i) {
    if ((list->Groups[i].Attributes & SE_GROUP_USE_FOR_DENY_ONLY) != 0) continue;
    if (IsGuestOrAnonymousSid(list->Groups[i].Sid)) return true;
  }
  return false;
}

Win32Validator::Win32Validator(SspiTable sspi) : sspi_(sspi) {}

bool Win32Validator::ValidateWindowsLogon(const std::string& Domain, const std::string& User,
                                          const std::string& Password) {
  try {
    if (!HasRequiredCalls(sspi_)) return false;
    if (User.empty() || Password.empty()) return false;
    if (User.find('\0') != std::string::npos || Password.find('\0') != std::string::npos)
      return false;
    std::string domain = Domain.empty() ? ComputerName() : Domain;
    if (domain.empty() || !IsThisComputer(domain)) return false;

    const unsigned long maxToken = MaxTokenSize(sspi_);
    if (maxToken == 0) return false;

    // The record takes writable pointers; these copies are the call's own.
    std::string user = User;
    std::string password = Password;
    SEC_WINNT_AUTH_IDENTITY_A identity{};
    identity.User = reinterpret_cast<unsigned char*>(user.data());
    identity.UserLength = static_cast<unsigned long>(user.size());
    identity.Domain = reinterpret_cast<unsigned char*>(domain.data());
    identity.DomainLength = static_cast<unsigned long>(domain.size());
    identity.Password = reinterpret_cast<unsigned char*>(password.data());
    identity.PasswordLength = static_cast<unsigned long>(password.size());
    identity.Flags = SEC_WINNT_AUTH_IDENTITY_ANSI;

    bool accepted = false;
    {
      Exchange exchange(sspi_, maxToken, identity);
      accepted = exchange.Run();
    }
    Wipe(password.data(), password.size());
    return accepted;
  } catch (...) {
    return false;
  }
}

}  // namespace fernhold::platform
