#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vncserver/platform/win32/Win32System.h"
#include "vncserver/platform/win32/Win32Validator.h"
// After <windows.h>, which it needs.
#include <sddl.h>

namespace fernhold::platform {
namespace {

constexpr SECURITY_STATUS kContinue = SEC_I_CONTINUE_NEEDED;
constexpr SECURITY_STATUS kComplete = SEC_I_COMPLETE_NEEDED;
constexpr SECURITY_STATUS kCompleteAndContinue = SEC_I_COMPLETE_AND_CONTINUE;

// How the scripted package behaves. Each side answers its n-th call with the n-th status of
// its list (the last one repeats) and writes a token of its own that the other side must
// receive unchanged.
struct Script {
  SECURITY_STATUS query = SEC_E_OK;
  unsigned long maxToken = 2888;
  SECURITY_STATUS acquireClient = SEC_E_OK;
  SECURITY_STATUS acquireServer = SEC_E_OK;
  std::vector<SECURITY_STATUS> client{kContinue, SEC_E_OK};
  std::vector<SECURITY_STATUS> server{kContinue, SEC_E_OK};
  bool offerComplete = true;
  SECURITY_STATUS complete = SEC_E_OK;
  // The call (0-based, counted over both sides) that reports a token one byte larger than
  // the buffer it was given; -1 for none.
  int oversizeAt = -1;
  // The account the server side logged on.
  SECURITY_STATUS tokenQuery = SEC_E_OK;
  bool guest = false;
};

// What the scripted package saw. Handles are numbered so that a free of the wrong one, or
// of one twice, shows.
struct Record {
  // "C" client step, "S" server step, "complete", "token" (the server side's account asked)
  std::vector<std::string> calls;
  std::set<ULONG_PTR> credentials, freedCredentials;
  std::set<ULONG_PTR> contexts, deletedContexts;
  std::vector<ULONG_PTR> doubleFrees;
  int packageInfosOut = 0;
  int tokensOut = 0;
  bool tokenMismatch = false;
  bool bufferNotMaxToken = false;
  std::string user, domain, password;
  bool identityPointersNull = false;
  unsigned long flags = 0;
  bool serverGotIdentity = false;
  unsigned long clientUse = 0, serverUse = 0;
};

Script g_script;
Record g_record;
ULONG_PTR g_nextHandle = 100;
int g_clientCalls = 0, g_serverCalls = 0;
std::vector<unsigned char> g_lastToken;
SecPkgInfoA g_packageInfo{};

SECURITY_STATUS At(const std::vector<SECURITY_STATUS>& list, int call) {
  return list[std::min<size_t>(static_cast<size_t>(call), list.size() - 1)];
}

std::string Text(const unsigned char* data, unsigned long length) {
  return data == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(data), length);
}

SECURITY_STATUS WINAPI FakeQuery(SEC_CHAR* package, PSecPkgInfoA* info) {
  if (std::strcmp(package, "NTLM") != 0) return SEC_E_SECPKG_NOT_FOUND;
  if (g_script.query < 0) return g_script.query;
  g_packageInfo = {};
  g_packageInfo.cbMaxToken = g_script.maxToken;
  *info = &g_packageInfo;
  ++g_record.packageInfosOut;
  return SEC_E_OK;
}

SECURITY_STATUS WINAPI FakeFreeContextBuffer(void* buffer) {
  if (buffer == &g_packageInfo) --g_record.packageInfosOut;
  return SEC_E_OK;
}

SECURITY_STATUS WINAPI FakeAcquire(SEC_CHAR*, SEC_CHAR* package, unsigned long use, void*,
                                   void* authData, SEC_GET_KEY_FN, void*, PCredHandle handle,
                                   PTimeStamp) {
  if (std::strcmp(package, "NTLM") != 0) return SEC_E_SECPKG_NOT_FOUND;
  const bool client = use == SECPKG_CRED_OUTBOUND;
  (client ? g_record.clientUse : g_record.serverUse) = use;
  if (client && authData != nullptr) {
    const auto* id = static_cast<const SEC_WINNT_AUTH_IDENTITY_A*>(authData);
    g_record.user = Text(id->User, id->UserLength);
    g_record.domain = Text(id->Domain, id->DomainLength);
    g_record.password = Text(id->Password, id->PasswordLength);
    g_record.identityPointersNull = !id->User || !id->Domain || !id->Password;
    g_record.flags = id->Flags;
  }
  if (!client && authData != nullptr) g_record.serverGotIdentity = true;
  const SECURITY_STATUS status = client ? g_script.acquireClient : g_script.acquireServer;
  if (status < 0) return status;
  handle->dwLower = g_nextHandle++;
  handle->dwUpper = 0;
  g_record.credentials.insert(handle->dwLower);
  return status;
}

// Shared by both sides: checks the input token, writes the output token and keeps the
// context handle.
SECURITY_STATUS Play(const char* side, SECURITY_STATUS status, PCtxtHandle existing,
                     PSecBufferDesc input, PCtxtHandle newContext, PSecBufferDesc output) {
  const int call = static_cast<int>(g_record.calls.size());
  g_record.calls.push_back(side);
  if (input != nullptr) {
    const SecBuffer& in = input->pBuffers[0];
    const auto* data = static_cast<const unsigned char*>(in.pvBuffer);
    if (in.BufferType != SECBUFFER_TOKEN ||
        std::vector<unsigned char>(data, data + in.cbBuffer) != g_lastToken)
      g_record.tokenMismatch = true;
  }
  if (status < 0) return status;
  SecBuffer& out = output->pBuffers[0];
  if (out.cbBuffer != g_script.maxToken) g_record.bufferNotMaxToken = true;
  const unsigned long size = std::min<unsigned long>(out.cbBuffer, 16 + call);
  auto* bytes = static_cast<unsigned char*>(out.pvBuffer);
  for (unsigned long i = 0; i < size; ++i)
    bytes[i] = static_cast<unsigned char>(side[0] + call + i);
  out.cbBuffer = size;
  g_lastToken.assign(bytes, bytes + size);
  if (call == g_script.oversizeAt) out.cbBuffer = g_script.maxToken + 1;
  if (existing == nullptr) {
    newContext->dwLower = g_nextHandle++;
    newContext->dwUpper = 0;
    g_record.contexts.insert(newContext->dwLower);
  }
  return status;
}

SECURITY_STATUS WINAPI FakeInitialize(PCredHandle, PCtxtHandle existing, SEC_CHAR*, unsigned long,
                                      unsigned long, unsigned long, PSecBufferDesc input,
                                      unsigned long, PCtxtHandle newContext, PSecBufferDesc output,
                                      unsigned long*, PTimeStamp) {
  return Play("C", At(g_script.client, g_clientCalls++), existing, input, newContext, output);
}

SECURITY_STATUS WINAPI FakeAccept(PCredHandle, PCtxtHandle existing, PSecBufferDesc input,
                                  unsigned long, unsigned long, PCtxtHandle newContext,
                                  PSecBufferDesc output, unsigned long*, PTimeStamp) {
  return Play("S", At(g_script.server, g_serverCalls++), existing, input, newContext, output);
}

SECURITY_STATUS WINAPI FakeComplete(PCtxtHandle, PSecBufferDesc) {
  g_record.calls.push_back("complete");
  return g_script.complete;
}

SECURITY_STATUS WINAPI FakeDelete(PCtxtHandle context) {
  if (!g_record.deletedContexts.insert(context->dwLower).second)
    g_record.doubleFrees.push_back(context->dwLower);
  return SEC_E_OK;
}

SECURITY_STATUS WINAPI FakeFreeCredentials(PCredHandle credentials) {
  if (!g_record.freedCredentials.insert(credentials->dwLower).second)
    g_record.doubleFrees.push_back(credentials->dwLower);
  return SEC_E_OK;
}

SECURITY_STATUS WINAPI FakeQueryToken(PCtxtHandle context, HANDLE* token) {
  g_record.calls.push_back("token");
  if (!g_record.contexts.contains(context->dwLower) ||
      g_record.deletedContexts.contains(context->dwLower))
    return SEC_E_INVALID_HANDLE;
  if (g_script.tokenQuery < 0) return g_script.tokenQuery;
  *token = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0x7000));
  ++g_record.tokensOut;
  return SEC_E_OK;
}

bool FakeIsGuest(HANDLE) { return g_script.guest; }

BOOL WINAPI FakeCloseToken(HANDLE token) {
  if (token == reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0x7000))) --g_record.tokensOut;
  return TRUE;
}

SspiTable ScriptedTable(const Script& script) {
  g_script = script;
  g_record = {};
  g_clientCalls = g_serverCalls = 0;
  g_lastToken.clear();
  SspiTable table;
  table.QuerySecurityPackageInfo = FakeQuery;
  table.FreeContextBuffer = FakeFreeContextBuffer;
  table.AcquireCredentialsHandle = FakeAcquire;
  table.InitializeSecurityContext = FakeInitialize;
  table.AcceptSecurityContext = FakeAccept;
  table.CompleteAuthToken = script.offerComplete ? FakeComplete : nullptr;
  table.DeleteSecurityContext = FakeDelete;
  table.FreeCredentialsHandle = FakeFreeCredentials;
  table.QuerySecurityContextToken = FakeQueryToken;
  table.IsGuestOrAnonymous = FakeIsGuest;
  table.CloseToken = FakeCloseToken;
  return table;
}

std::string Calls() {
  std::string text;
  for (const auto& call : g_record.calls) text += (text.empty() ? "" : " ") + call;
  return text;
}

struct ExchangeCase {
  const char* name;
  Script script;
  bool accepted;
  const char* calls;  // the steps the package saw, in order
};

void PrintTo(const ExchangeCase& c, std::ostream* out) { *out << c.name; }

Script With(void (*change)(Script&)) {
  Script script;
  change(script);
  return script;
}

const ExchangeCase kExchangeCases[] = {
    {"ntlm handshake accepted", Script{}, true, "C S C S token"},
    {"accepted as guest or anonymously", With([](Script& s) { s.guest = true; }), false,
     "C S C S token"},
    {"server side's account unreadable",
     With([](Script& s) { s.tokenQuery = SEC_E_INTERNAL_ERROR; }), false, "C S C S token"},
    {"wrong password: final server step refuses", With([](Script& s) {
       s.server = {kContinue, SEC_E_LOGON_DENIED};
     }),
     false, "C S C S"},
    {"package unknown", With([](Script& s) { s.query = SEC_E_SECPKG_NOT_FOUND; }), false, ""},
    {"package reports no token size", With([](Script& s) { s.maxToken = 0; }), false, ""},
    {"package reports an absurd token size", With([](Script& s) { s.maxToken = 0x7fffffff; }),
     false, ""},
    {"client credentials refused", With([](Script& s) { s.acquireClient = SEC_E_NO_CREDENTIALS; }),
     false, ""},
    {"server credentials refused", With([](Script& s) { s.acquireServer = SEC_E_NO_CREDENTIALS; }),
     false, "C"},
    {"first client step fails", With([](Script& s) { s.client = {SEC_E_INTERNAL_ERROR}; }), false,
     "C"},
    {"first server step fails", With([](Script& s) { s.server = {SEC_E_INVALID_TOKEN}; }), false,
     "C S"},
    {"second client step fails", With([](Script& s) {
       s.client = {kContinue, SEC_E_INTERNAL_ERROR};
     }),
     false, "C S C"},
    {"server completes its token", With([](Script& s) {
       s.server = {kContinue, kComplete};
     }),
     true, "C S C S complete token"},
    {"server completion fails", With([](Script& s) {
       s.server = {kContinue, kComplete};
       s.complete = SEC_E_INTERNAL_ERROR;
     }),
     false, "C S C S complete"},
    {"server needs completion the package cannot give", With([](Script& s) {
       s.server = {kContinue, kComplete};
       s.offerComplete = false;
     }),
     false, "C S C S"},
    {"client completes and continues", With([](Script& s) {
       s.client = {kCompleteAndContinue, SEC_E_OK};
     }),
     true, "C complete S C S token"},
    {"client completion unavailable: the client goes on", With([](Script& s) {
       s.client = {kCompleteAndContinue, SEC_E_OK};
       s.offerComplete = false;
     }),
     true, "C S C S token"},
    {"server still continuing after the client finished",
     With([](Script& s) { s.server = {kContinue}; }), false, "C S C S"},
    {"neither side ever finishes: bounded rounds", With([](Script& s) {
       s.client = {kContinue};
       s.server = {kContinue};
     }),
     false, "C S C S C S C S"},
    {"informational answer the handshake cannot serve",
     With([](Script& s) { s.client = {SEC_I_INCOMPLETE_CREDENTIALS}; }), false, "C"},
    {"client token larger than the package's maximum", With([](Script& s) { s.oversizeAt = 0; }),
     false, "C"},
    {"server token larger than the package's maximum", With([](Script& s) { s.oversizeAt = 1; }),
     false, "C S"},
    {"final server token larger than the package's maximum",
     With([](Script& s) { s.oversizeAt = 3; }), false, "C S C S"},
};

class Win32ValidatorExchange : public ::testing::TestWithParam<ExchangeCase> {};

// Whatever the package answers, the result is the server side's final word, and every
// credentials handle and context acquired is released exactly once.
TEST_P(Win32ValidatorExchange, ResultAndEveryHandleReleased) {
  const ExchangeCase& c = GetParam();
  Win32Validator validator(ScriptedTable(c.script));
  EXPECT_EQ(validator.ValidateWindowsLogon(ComputerName(), "alice", "s3cret"), c.accepted);
  EXPECT_EQ(Calls(), c.calls);
  EXPECT_EQ(g_record.freedCredentials, g_record.credentials);
  EXPECT_EQ(g_record.deletedContexts, g_record.contexts);
  EXPECT_TRUE(g_record.doubleFrees.empty());
  EXPECT_EQ(g_record.packageInfosOut, 0);
  EXPECT_EQ(g_record.tokensOut, 0);
  EXPECT_FALSE(g_record.tokenMismatch) << "a token did not reach the other side unchanged";
  EXPECT_FALSE(g_record.bufferNotMaxToken);
  EXPECT_LE(g_clientCalls, Win32Validator::kMaxRounds);
}

INSTANTIATE_TEST_SUITE_P(Cases, Win32ValidatorExchange, ::testing::ValuesIn(kExchangeCases),
                         [](const auto& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p; ++p)
                             if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                           return name;
                         });

// The client side gets the viewer's credentials as an ANSI record, the server side none (it
// checks with its own), and an empty domain is sent as this computer's name.
TEST(Win32Validator, CredentialsGoToTheClientSideOnly) {
  for (const std::string& domain : {ComputerName(), std::string()}) {
    Win32Validator validator(ScriptedTable(Script{}));
    ASSERT_TRUE(validator.ValidateWindowsLogon(domain, "alice", "pass word"));
    EXPECT_EQ(g_record.user, "alice");
    EXPECT_EQ(g_record.domain, ComputerName());
    EXPECT_EQ(g_record.password, "pass word");
    EXPECT_FALSE(g_record.identityPointersNull);
    EXPECT_EQ(g_record.flags, static_cast<unsigned long>(SEC_WINNT_AUTH_IDENTITY_ANSI));
    EXPECT_EQ(g_record.clientUse, static_cast<unsigned long>(SECPKG_CRED_OUTBOUND));
    EXPECT_EQ(g_record.serverUse, static_cast<unsigned long>(SECPKG_CRED_INBOUND));
    EXPECT_FALSE(g_record.serverGotIdentity);
  }
}

std::string Lower(std::string text) {
  for (char& c : text) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return text;
}

// What is refused before the package is asked, and what is not: the computer's name in any
// letter case is this computer.
TEST(Win32Validator, RefusedBeforeThePackageIsAsked) {
  struct Case {
    std::string domain, user, password;
    bool asked;
  };
  const Case cases[] = {
      {Lower(ComputerName()), "alice", "secret", true},
      {"OTHERDOMAIN", "alice", "secret", false},
      {ComputerName() + "X", "alice", "secret", false},
      {ComputerName(), "", "secret", false},
      {ComputerName(), "alice", "", false},
      {ComputerName(), std::string("al\0ice", 6), "secret", false},
      {ComputerName(), "alice", std::string("sec\0ret", 7), false},
  };
  for (const Case& c : cases) {
    Win32Validator validator(ScriptedTable(Script{}));
    EXPECT_EQ(validator.ValidateWindowsLogon(c.domain, c.user, c.password), c.asked)
        << c.domain << " / " << c.user.size() << " / " << c.password.size();
    EXPECT_EQ(!g_record.calls.empty(), c.asked) << c.domain;
  }
}

// A table without the calls the check needs refuses instead of calling through null.
TEST(Win32Validator, IncompleteTableRefuses) {
  SspiTable table = ScriptedTable(Script{});
  table.AcceptSecurityContext = nullptr;
  Win32Validator validator(table);
  EXPECT_FALSE(validator.ValidateWindowsLogon(ComputerName(), "alice", "secret"));
  EXPECT_TRUE(g_record.calls.empty());
}

// secur32's table fills every entry the check needs.
TEST(Win32Validator, SystemTableIsComplete) {
  const SspiTable table = SystemSspiTable();
  EXPECT_NE(table.QuerySecurityPackageInfo, nullptr);
  EXPECT_NE(table.FreeContextBuffer, nullptr);
  EXPECT_NE(table.AcquireCredentialsHandle, nullptr);
  EXPECT_NE(table.InitializeSecurityContext, nullptr);
  EXPECT_NE(table.AcceptSecurityContext, nullptr);
  EXPECT_NE(table.DeleteSecurityContext, nullptr);
  EXPECT_NE(table.FreeCredentialsHandle, nullptr);
  EXPECT_NE(table.QuerySecurityContextToken, nullptr);
}

// Which accounts and groups prove no password: anonymous, the Guest account whatever its
// computer or domain, the Guests group; not an ordinary account or group.
TEST(Win32Validator, GuestAndAnonymousSids) {
  const struct {
    const char* sid;
    bool guestOrAnonymous;
  } cases[] = {
      {"S-1-5-7", true},                      // anonymous logon
      {"S-1-5-21-1-2-3-501", true},           // a computer's Guest account
      {"S-1-5-21-4000-5000-6000-501", true},  // another's
      {"S-1-5-32-546", true},                 // BUILTIN\Guests
      {"S-1-5-21-1-2-3-500", false},          // Administrator
      {"S-1-5-21-1-2-3-1001", false},         // an ordinary account
      {"S-1-5-32-545", false},                // BUILTIN\Users
      {"S-1-5-11", false},                    // Authenticated Users
      {"S-1-5-32-501", false},                // 501, but not among accounts
  };
  for (const auto& c : cases) {
    PSID sid = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidA(c.sid, &sid)) << c.sid;
    EXPECT_EQ(IsGuestOrAnonymousSid(sid), c.guestOrAnonymous) << c.sid;
    LocalFree(sid);
  }
  EXPECT_TRUE(IsGuestOrAnonymousSid(nullptr));
}

// A token is read whole: the process's own is a named account's; one that cannot be read
// proves nothing.
TEST(Win32Validator, TokenOfTheProcessIsNamed) {
  HANDLE own = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &own));
  EXPECT_FALSE(TokenIsGuestOrAnonymous(own));
  CloseHandle(own);
  EXPECT_TRUE(TokenIsGuestOrAnonymous(nullptr));
}

// A system without the NTLM package (Wine without Samba's ntlm_auth answers the package query
// with SEC_E_SECPKG_NOT_FOUND) makes every check refuse, at once and on every thread. Where
// the package is present this proves nothing, and a right and a wrong password would need an
// account made for the test, so the test stands aside there.
TEST(Win32Validator, SystemWithoutNtlmRefuses) {
  const SspiTable table = SystemSspiTable();
  ASSERT_NE(table.QuerySecurityPackageInfo, nullptr);
  char package[] = "NTLM";
  SecPkgInfoA* info = nullptr;
  if (table.QuerySecurityPackageInfo(package, &info) >= 0) {
    if (info != nullptr) table.FreeContextBuffer(info);
    GTEST_SKIP() << "this system has an NTLM package";
  }
  Win32Validator validator;
  std::vector<std::thread> threads;
  std::vector<int> results(4, -1);
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] {
      results[i] = validator.ValidateWindowsLogon(i % 2 ? std::string() : ComputerName(),
                                                  "Administrator", "password")
                       ? 1
                       : 0;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(results, std::vector<int>(results.size(), 0));
}

}  // namespace
}  // namespace fernhold::platform
