#pragma once
// The viewer's side of the account logon exchange (security type -6), for tests: the
// Diffie-Hellman step computed as a viewer computes it, independently of the server's code,
// and the two encrypted credential fields.
//
// Not thread-safe: one test thread owns an MSLogonViewer.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/TestViewer.h"
#include "vncserver/base/SessionIO.h"

namespace fernhold::test {

// What the server sends right after the security word FF FF FF FA: three 8-byte big-endian
// numbers.
struct MSLogonOffer {
  static constexpr size_t kSize = 24;
  int64_t Generator = 0, Modulus = 0, ServerPublic = 0;
  static MSLogonOffer Parse(const uint8_t* bytes);
};

class MSLogonViewer {
 public:
  // viewerPrivate: the viewer's secret exponent.
  explicit MSLogonViewer(uint32_t viewerPrivate);
  // A random secret exponent.
  MSLogonViewer();

  // Computes the public value Generator^private mod Modulus and the shared key
  // ServerPublic^private mod Modulus.
  void TakeOffer(const MSLogonOffer& offer);
  int64_t PublicValue() const { return publicValue_; }
  int64_t SharedKey() const { return sharedKey_; }

  // The 328 bytes the viewer sends: its public value (8), the user name field (256) and the
  // password field (64). The texts are copied byte for byte, zero-padded, and cut to the field.
  std::vector<uint8_t> Answer(std::string_view user, std::string_view password) const;
  // The same with publicValue sent in place of the computed one.
  std::vector<uint8_t> Answer(int64_t publicValue, std::string_view user,
                              std::string_view password) const;

 private:
  uint32_t private_;
  int64_t publicValue_ = 0;
  int64_t sharedKey_ = 0;
};

// A credential field as a viewer encrypts it: text zero-padded to size (a multiple of 8), then
// DES-CBC with key and initialisation vector both the 8 big-endian bytes of sharedKey.
std::vector<uint8_t> EncryptMSLogonField(std::string_view text, size_t size, int64_t sharedKey);

// For a TestViewer that has just read the security word FF FF FF FA: reads the offer, sends
// the answer for user and password and returns the result word (0 accepted, 1 refused);
// nullopt when none arrives before the timeout or the connection closes.
std::optional<uint32_t> AuthenticateMSLogon(TestViewer& viewer, std::string_view user,
                                            std::string_view password,
                                            int timeoutMs = TestViewer::kTimeoutMs);

// A session's byte I/O with a viewer in memory, for running the server's side of the exchange
// without a socket: when the server first reads, the viewer is shown everything written so far
// and answers with the bytes it sends. Reading past them fails the socket, as a closed
// connection does (the missing bytes read as zero).
class ScriptedViewerIO : public SessionIO {
 public:
  using Viewer = std::function<std::vector<uint8_t>(const std::vector<uint8_t>& written)>;
  explicit ScriptedViewerIO(Viewer viewer) : viewer_(std::move(viewer)) {}

  void ReadExact(void* buffer, size_t n) override;
  void WriteBuffer(const void* buffer, size_t n) override;
  bool SocketFailed() const override { return failed_; }
  bool DSMActive() const override { return false; }
  void SkipBytes(uint64_t) override {}
  void QueueMessage(OutMessage) override {}
  void CloseSession() override {}

  const std::vector<uint8_t>& Written() const { return written_; }
  // What the server wrote after the offer: the result word, or nothing.
  std::vector<uint8_t> AfterOffer() const;

 private:
  Viewer viewer_;
  std::vector<uint8_t> written_, input_;
  size_t pos_ = 0;
  bool answered_ = false, failed_ = false;
};

// A viewer that answers the offer as the protocol says, for user and password, sending the
// value publicValue returns in place of its own when given.
ScriptedViewerIO::Viewer AnsweringViewer(
    std::string user, std::string password,
    std::function<int64_t(const MSLogonViewer&)> publicValue = {});

}  // namespace fernhold::test
