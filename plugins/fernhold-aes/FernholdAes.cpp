// fernhold-aes.dsm: a stream plugin that encrypts and authenticates every unit with AES-256-GCM.
//
// Keys. When configured, the password becomes a master key through PBKDF2-HMAC-SHA256
// (kIterations rounds, the fixed salt kMasterSalt, 32 bytes). Each direction of a session has a
// key of its own, made with HKDF-SHA256 from the master key and fresh random salts that travel
// in the first unit of each direction:
//   server to viewer: HKDF(master, salt = S,       info = "fernhold-aes server to viewer")
//   viewer to server: HKDF(master, salt = S || V,  info = "fernhold-aes viewer to server")
// where S is the server's salt and V the viewer's (16 bytes each). The viewer always receives
// S before it sends (the server speaks first), so both of its directions depend on a salt the
// server chose: a recorded session replayed to a new one fails.
//
// Units. An empty unit stays empty. Otherwise a unit of n plain bytes is
//   [16-byte salt, first unit of a direction only] [n bytes ciphertext] [16-byte GCM tag]
// with the nonce 0x00000000 followed by the unit's number in its direction (64-bit
// big-endian, from 0). A unit replayed, dropped, reordered or altered fails its tag.
#include <dlfcn.h>
#include <gcrypt.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kIterations = 60000;
constexpr char kMasterSalt[] = "fernhold-aes master key v1";
constexpr size_t kKeySize = 32;
constexpr size_t kSaltSize = 16;
constexpr size_t kTagSize = 16;
constexpr size_t kNonceSize = 12;

struct Direction {
  bool started = false;
  uint64_t counter = 0;
  uint8_t salt[kSaltSize] = {};
  gcry_cipher_hd_t cipher = nullptr;

  void Clear() {
    if (cipher) gcry_cipher_close(cipher);
    cipher = nullptr;
    started = false;
    counter = 0;
    std::memset(salt, 0, sizeof salt);
  }
};

// One instance of this library serves one session (the server loads a private copy per
// session); its callers serialise the calls.
struct State {
  // The library is unloaded when its session ends, Shutdown or not: nothing may stay behind.
  ~State() {
    out.Clear();
    in.Clear();
  }
  bool configured = false;
  bool server = false;
  uint8_t master[kKeySize] = {};
  Direction out, in;
  std::vector<uint8_t> transformed, restoring;
} g;

char kDescription[] = "Fernhold AES-256-GCM stream encryption";
char kParamsNeeded[] = "VNCPasswordNeeded";

bool Hmac(const uint8_t* key, size_t keyLength, const uint8_t* data, size_t length,
          const uint8_t* data2, size_t length2, uint8_t out[32]) {
  gcry_md_hd_t md;
  if (gcry_md_open(&md, GCRY_MD_SHA256, GCRY_MD_FLAG_HMAC) != 0) return false;
  bool ok = gcry_md_setkey(md, key, keyLength) == 0;
  if (ok) {
    gcry_md_write(md, data, length);
    if (length2 > 0) gcry_md_write(md, data2, length2);
    std::memcpy(out, gcry_md_read(md, GCRY_MD_SHA256), 32);
  }
  gcry_md_close(md);
  return ok;
}

// HKDF-SHA256 (RFC 5869) with one block of output: the 32-byte key.
bool Hkdf(const uint8_t* salt, size_t saltLength, const char* info, uint8_t key[kKeySize]) {
  uint8_t prk[32];
  if (!Hmac(salt, saltLength, g.master, kKeySize, nullptr, 0, prk)) return false;
  std::string expand(info);
  expand.push_back('\x01');
  const bool ok = Hmac(prk, sizeof prk, reinterpret_cast<const uint8_t*>(expand.data()),
                       expand.size(), nullptr, 0, key);
  std::memset(prk, 0, sizeof prk);
  return ok;
}

// The key of a direction, from the salts both sides know by now.
bool OpenCipher(Direction& d, bool serverToViewer) {
  uint8_t salts[2 * kSaltSize];
  const Direction& server = g.server ? g.out : g.in;
  const Direction& viewer = g.server ? g.in : g.out;
  std::memcpy(salts, server.salt, kSaltSize);
  size_t saltLength = kSaltSize;
  if (!serverToViewer) {
    std::memcpy(salts + kSaltSize, viewer.salt, kSaltSize);
    saltLength += kSaltSize;
  }
  uint8_t key[kKeySize];
  if (!Hkdf(salts, saltLength,
            serverToViewer ? "fernhold-aes server to viewer" : "fernhold-aes viewer to server",
            key)) {
    return false;
  }
  const bool ok = gcry_cipher_open(&d.cipher, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM, 0) == 0 &&
                  gcry_cipher_setkey(d.cipher, key, kKeySize) == 0;
  std::memset(key, 0, sizeof key);
  return ok;
}

bool SetNonce(Direction& d) {
  uint8_t nonce[kNonceSize] = {};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(d.counter >> (56 - 8 * i));
  return gcry_cipher_setiv(d.cipher, nonce, sizeof nonce) == 0;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) char* Description() { return kDescription; }

__attribute__((visibility("default"))) int Startup() {
  // libgcrypt keeps process-wide state (its random pool, its initialisation): it stays loaded
  // when the last copy of this plugin goes, instead of being unloaded and set up again.
  if (Dl_info info{}; dladdr(reinterpret_cast<void*>(&gcry_check_version), &info) != 0 &&
      info.dli_fname != nullptr) {
    dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  }
  // Idempotent: every loaded copy of the plugin calls it, and the library is shared.
  if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
    gcry_check_version(nullptr);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  }
  return 1;
}

__attribute__((visibility("default"))) int Shutdown() {
  g.out.Clear();
  g.in.Clear();
  std::memset(g.master, 0, sizeof g.master);
  g.configured = false;
  return 1;
}

__attribute__((visibility("default"))) char* GetParams() { return kParamsNeeded; }

// "password,server-app" on the server; any other application name is a viewer.
__attribute__((visibility("default"))) int SetParams(void*, char* params) {
  if (params == nullptr) return 0;
  const std::string text(params);
  const size_t comma = text.rfind(',');
  if (comma == std::string::npos || comma == 0) return 0;  // no password: nothing to key with
  const std::string password = text.substr(0, comma);
  if (password == "NoPassword") return 0;
  g.server = text.substr(comma + 1) == "server-app";
  if (gcry_kdf_derive(password.data(), password.size(), GCRY_KDF_PBKDF2, GCRY_MD_SHA256,
                      kMasterSalt, sizeof kMasterSalt - 1, kIterations, kKeySize,
                      g.master) != 0) {
    return 0;
  }
  g.configured = true;
  return 1;
}

__attribute__((visibility("default"))) int Reset() {
  g.out.Clear();
  g.in.Clear();
  return 1;
}

__attribute__((visibility("default"))) uint8_t* TransformBuffer(uint8_t* data, int length,
                                                                int* transformedLength) {
  if (!g.configured || length < 0 || transformedLength == nullptr) return nullptr;
  *transformedLength = 0;
  if (g.transformed.empty()) g.transformed.resize(64);
  if (length == 0) return g.transformed.data();
  Direction& d = g.out;
  size_t at = 0;
  if (!d.started) {
    // The viewer's first unit answers the server's: without the server's salt there is no key.
    if (!g.server && !g.in.started) return nullptr;
    gcry_randomize(d.salt, kSaltSize, GCRY_STRONG_RANDOM);
    if (!OpenCipher(d, g.server)) return nullptr;
    d.started = true;
    at = kSaltSize;
  }
  const size_t n = static_cast<size_t>(length);
  g.transformed.resize(at + n + kTagSize);
  if (at > 0) std::memcpy(g.transformed.data(), d.salt, kSaltSize);
  if (!SetNonce(d) ||
      gcry_cipher_encrypt(d.cipher, g.transformed.data() + at, n, data, n) != 0 ||
      gcry_cipher_gettag(d.cipher, g.transformed.data() + at + n, kTagSize) != 0) {
    return nullptr;
  }
  ++d.counter;
  *transformedLength = static_cast<int>(at + n + kTagSize);
  return g.transformed.data();
}

__attribute__((visibility("default"))) uint8_t* RestoreBuffer(uint8_t* data, int length,
                                                              int* restoredLength) {
  if (!g.configured || length < 0 || restoredLength == nullptr) return nullptr;
  Direction& d = g.in;
  if (data == nullptr) {
    // How many wire bytes carry `length` plain bytes, and the buffer to read them into.
    const size_t n = static_cast<size_t>(length);
    const size_t wire = n == 0 ? 0 : n + kTagSize + (d.started ? 0 : kSaltSize);
    if (g.restoring.size() < wire || g.restoring.empty()) g.restoring.resize(wire > 0 ? wire : 64);
    *restoredLength = static_cast<int>(wire);
    return g.restoring.data();
  }
  *restoredLength = 0;
  if (length == 0) return data;
  const size_t wire = static_cast<size_t>(length);
  if (wire > g.restoring.size()) return nullptr;
  size_t at = 0;
  if (!d.started) {
    if (wire < kSaltSize + kTagSize) return nullptr;
    // The server needs its own salt for the viewer's key: it always speaks first.
    if (g.server && !g.out.started) return nullptr;
    std::memcpy(d.salt, g.restoring.data(), kSaltSize);
    if (!OpenCipher(d, !g.server)) return nullptr;
    d.started = true;
    at = kSaltSize;
  }
  if (wire < at + kTagSize) return nullptr;
  const size_t n = wire - at - kTagSize;
  uint8_t* body = g.restoring.data() + at;
  if (!SetNonce(d) || gcry_cipher_decrypt(d.cipher, body, n, nullptr, 0) != 0 ||
      gcry_cipher_checktag(d.cipher, body + n, kTagSize) != 0) {
    return nullptr;
  }
  ++d.counter;
  std::memcpy(data, body, n);
  *restoredLength = static_cast<int>(n);
  return data;
}

__attribute__((visibility("default"))) void FreeBuffer(uint8_t*) {}

}  // extern "C"
