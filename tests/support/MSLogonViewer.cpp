#include "tests/support/MSLogonViewer.h"

#include <algorithm>
#include <random>

#include "vncserver/auth/DH.h"
#include "vncserver/auth/vncdes.h"
#include "vncserver/base/ByteOrder.h"

namespace fernhold::test {
namespace {

constexpr size_t kUserField = 256;
constexpr size_t kPasswordField = 64;

// Right-to-left, unlike the server, so a shared mistake would not go unnoticed.
int64_t PowMod(int64_t base, uint32_t exponent, int64_t modulus) {
  if (modulus <= 1) return 0;
  const auto m = static_cast<unsigned __int128>(modulus);
  unsigned __int128 b = static_cast<uint64_t>(base) % m, r = 1;
  for (; exponent != 0; exponent >>= 1) {
    if (exponent & 1) r = r * b % m;
    b = b * b % m;
  }
  return static_cast<int64_t>(r);
}

void Append(std::vector<uint8_t>& out, const std::vector<uint8_t>& bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

MSLogonOffer MSLogonOffer::Parse(const uint8_t* bytes) {
  return {BytesBEToInt64(bytes), BytesBEToInt64(bytes + 8), BytesBEToInt64(bytes + 16)};
}

MSLogonViewer::MSLogonViewer(uint32_t viewerPrivate) : private_(viewerPrivate) {}

MSLogonViewer::MSLogonViewer() : private_(std::random_device{}()) {}

void MSLogonViewer::TakeOffer(const MSLogonOffer& offer) {
  publicValue_ = PowMod(offer.Generator, private_, offer.Modulus);
  sharedKey_ = PowMod(offer.ServerPublic, private_, offer.Modulus);
}

std::vector<uint8_t> MSLogonViewer::Answer(std::string_view user, std::string_view password) const {
  return Answer(publicValue_, user, password);
}

std::vector<uint8_t> MSLogonViewer::Answer(int64_t publicValue, std::string_view user,
                                           std::string_view password) const {
  const auto value = Int64ToBytesBE(publicValue);
  std::vector<uint8_t> out(value.begin(), value.end());
  Append(out, EncryptMSLogonField(user, kUserField, sharedKey_));
  Append(out, EncryptMSLogonField(password, kPasswordField, sharedKey_));
  return out;
}

std::vector<uint8_t> EncryptMSLogonField(std::string_view text, size_t size, int64_t sharedKey) {
  std::vector<uint8_t> field(size, 0);
  std::copy_n(text.begin(), std::min(text.size(), size), field.begin());
  const auto key = Int64ToBytesBE(sharedKey);
  const TDESKeySchedule schedule = DESSetKey(key, desEncrypt);
  std::array<uint8_t, 8> chain = key;
  for (size_t offset = 0; offset + 8 <= size; offset += 8) {
    std::span<uint8_t, 8> block(field.data() + offset, 8);
    for (size_t i = 0; i < 8; ++i) block[i] ^= chain[i];
    DESCryptBlock(schedule, block, block);
    std::copy(block.begin(), block.end(), chain.begin());
  }
  return field;
}

std::optional<uint32_t> AuthenticateMSLogon(TestViewer& viewer, std::string_view user,
                                            std::string_view password, int timeoutMs) {
  auto offer = viewer.ReadExactly(MSLogonOffer::kSize, timeoutMs);
  if (!offer) return std::nullopt;
  MSLogonViewer logon;
  logon.TakeOffer(MSLogonOffer::Parse(offer->data()));
  if (!viewer.SendBytes(logon.Answer(user, password))) return std::nullopt;
  auto result = viewer.ReadExactly(4, timeoutMs);
  if (!result) return std::nullopt;
  return ReadBE32(result->data());
}

void ScriptedViewerIO::ReadExact(void* buffer, size_t n) {
  if (!answered_) {
    input_ = viewer_(written_);
    answered_ = true;
  }
  auto* out = static_cast<uint8_t*>(buffer);
  const size_t take = failed_ ? 0 : std::min(n, input_.size() - pos_);
  std::copy_n(input_.begin() + static_cast<std::ptrdiff_t>(pos_), take, out);
  std::fill(out + take, out + n, 0);
  pos_ += take;
  failed_ = failed_ || take < n;
}

void ScriptedViewerIO::WriteBuffer(const void* buffer, size_t n) {
  const auto* in = static_cast<const uint8_t*>(buffer);
  written_.insert(written_.end(), in, in + n);
}

std::vector<uint8_t> ScriptedViewerIO::AfterOffer() const {
  return {written_.begin() +
              static_cast<std::ptrdiff_t>(std::min(written_.size(), MSLogonOffer::kSize)),
          written_.end()};
}

ScriptedViewerIO::Viewer AnsweringViewer(std::string user, std::string password,
                                         std::function<int64_t(const MSLogonViewer&)> publicValue) {
  return [=](const std::vector<uint8_t>& written) {
    if (written.size() < MSLogonOffer::kSize) return std::vector<uint8_t>{};
    MSLogonViewer viewer;
    viewer.TakeOffer(MSLogonOffer::Parse(written.data()));
    return viewer.Answer(publicValue ? publicValue(viewer) : viewer.PublicValue(), user, password);
  };
}

}  // namespace fernhold::test
