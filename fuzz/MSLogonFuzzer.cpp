// The account logon exchange, with the viewer's half from the fuzz input.
//
// Input: 8 bytes that seed the server's random numbers (most significant first; they choose the
// group and the server's secret), then what the viewer sends: its public value, the encrypted
// user name and the encrypted password. The system's check is an account list that knows one
// account.
//
// Checked besides the sanitizers: what the server sends is its three numbers below 2^31 and, only
// when the system was asked, one result word that matches the answer; the system is asked at most
// once, never for a half-read exchange, and with the names trimmed; the logon succeeds exactly
// when the account list says so.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "vncserver/auth/DH.h"
#include "vncserver/auth/MSLogon.h"
#include "vncserver/base/ByteOrder.h"
#include "vncserver/platform/recording/RecordingRandom.h"
#include "vncserver/platform/recording/RecordingValidator.h"

namespace fernhold::fuzz {
namespace {

constexpr char kComputer[] = "OFFICE-PC";
constexpr size_t kSeedBytes = 8;
constexpr size_t kServerNumbers = 24;

class InputIO final : public SessionIO {
 public:
  InputIO(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  void ReadExact(void* buffer, size_t n) override {
    if (failed_ || size_ - offset_ < n) {
      failed_ = true;
      offset_ = size_;
      return;
    }
    std::memcpy(buffer, data_ + offset_, n);
    offset_ += n;
  }
  void WriteBuffer(const void* buffer, size_t n) override {
    const auto* p = static_cast<const uint8_t*>(buffer);
    written.insert(written.end(), p, p + n);
  }
  bool SocketFailed() const override { return failed_; }
  bool DSMActive() const override { return false; }
  void SkipBytes(uint64_t) override { Violated("the exchange skipped input"); }
  void QueueMessage(OutMessage) override { Violated("the exchange queued a message"); }
  void CloseSession() override { failed_ = true; }

  std::vector<uint8_t> written;

 private:
  const uint8_t* data_;
  size_t size_;
  size_t offset_ = 0;
  bool failed_ = false;
};

bool Trimmed(const std::string& text) {
  return text.empty() || (static_cast<uint8_t>(text.front()) > 0x20 &&
                          static_cast<uint8_t>(text.back()) > 0x20);
}

}  // namespace
}  // namespace fernhold::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fernhold;
  using namespace fernhold::fuzz;
  uint64_t seed = 0;
  for (size_t i = 0; i < kSeedBytes; ++i) seed = seed << 8 | (i < size ? data[i] : 0);
  const size_t skip = std::min(size, kSeedBytes);
  InputIO io(data + skip, size - skip);
  platform::RecordingRandom random(seed);
  platform::RecordingValidator validator(kComputer);
  validator.AddAccount("alice", "Tulip-42");

  int verdicts = 0;
  bool verdict = false;
  bool accepted = false;
  bool thrown = false;
  try {
    accepted = AuthMSLogon(io, validator, random, kComputer, [&](bool answer) {
      ++verdicts;
      verdict = answer;
    });
  } catch (const EDHError&) {
    thrown = true;  // a public value out of range ends the session, as the session thread does
  }

  if (io.written.size() < kServerNumbers) Violated("the server's numbers were not all sent");
  for (size_t i = 0; i < kServerNumbers; i += 8) {
    const int64_t value = BytesBEToInt64(io.written.data() + i);
    if (value < 0 || value >= (int64_t{1} << 31)) Violated("a server number is 2^31 or more");
  }
  const auto attempts = validator.Attempts();
  if (attempts.size() > 1) Violated("the system was asked more than once");
  if (thrown || io.SocketFailed()) {
    if (!attempts.empty() || verdicts != 0 || accepted) Violated("a broken exchange was checked");
    if (io.written.size() != kServerNumbers) Violated("a broken exchange got a result word");
    return 0;
  }
  if (attempts.size() != 1 || verdicts != 1) Violated("a whole exchange was not checked");
  const auto& attempt = attempts.front();
  if (!Trimmed(attempt.User) || !Trimmed(attempt.Password) || attempt.Domain != kComputer)
    Violated("the system was asked with untrimmed names or another domain");
  const bool known = attempt.User == "alice" && attempt.Password == "Tulip-42";
  if (accepted != known || verdict != known) Violated("the outcome differs from the system's");
  if (io.written.size() != kServerNumbers + 4 ||
      ReadBE32(io.written.data() + kServerNumbers) != (known ? 0u : 1u)) {
    Violated("the result word does not match the outcome");
  }
  return 0;
}
