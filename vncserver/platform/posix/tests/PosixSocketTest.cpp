// Gathered sends, whole messages and the end of a connection on POSIX sockets; a gathered send
// that stops part-way resumes where it stopped.
#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <thread>
#include <vector>

#include "vncserver/platform/posix/PosixSocket.h"
#include "vncserver/platform/tests/SocketChecks.h"

namespace fernhold::platform {
namespace {

std::vector<uint8_t> Joined(const std::vector<std::vector<uint8_t>>& pieces) {
  std::vector<uint8_t> all;
  for (const auto& p : pieces) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(PosixSocket, GatheredSendArrivesWholeAndInOrder) {
  PosixNetwork network;
  checks::ExpectGatheredSendArrivesWhole(network);
}

TEST(PosixSocket, ListenerFamiliesAndPeerNames) {
  PosixNetwork network;
  checks::ExpectListenerFamiliesAndPeerNames(network);
}

TEST(PosixSocket, LastWordsArriveBeforeTheClose) {
  PosixNetwork network;
  checks::ExpectLastWordsBeforeTheClose(network);
}

// A socket that takes at most a few bytes per call, as a full send buffer does.
class TrickleSocket final : public Socket {
 public:
  size_t Receive(uint8_t*, size_t) override { return 0; }
  size_t Send(const uint8_t* buffer, size_t n) override {
    n = std::min<size_t>(n, 5);
    sent.insert(sent.end(), buffer, buffer + n);
    return n;
  }
  size_t SendPieces(std::span<const std::span<const uint8_t>> pieces) override {
    size_t budget = 5, taken = 0;
    for (const auto& p : pieces) {
      const size_t n = std::min(budget - taken, p.size());
      sent.insert(sent.end(), p.begin(), p.begin() + std::ptrdiff_t(n));
      taken += n;
      if (taken == budget) break;
    }
    return failAfter-- == 0 ? 0 : taken;
  }
  void Shutdown() override {}
  void Close() override {}
  bool IsClosed() const override { return false; }
  int LastError() const override { return 0; }
  std::string ErrorText() const override { return {}; }
  std::string RemoteAddress() const override { return {}; }
  void SetSendBufferSize(int) override {}
  void SetReceiveTimeout(int) override {}

  std::vector<uint8_t> sent;
  int failAfter = -1;
};

TEST(PosixSocket, PartialGatheredSendsResumeWhereTheyStopped) {
  std::vector<std::vector<uint8_t>> pieces = {{1, 2, 3}, {}, {4, 5, 6, 7, 8, 9, 10}, {11}, {12, 13}};
  std::vector<std::span<const uint8_t>> spans(pieces.begin(), pieces.end());
  TrickleSocket trickle;
  EXPECT_TRUE(SendAllPieces(trickle, spans));
  EXPECT_EQ(trickle.sent, Joined(pieces));

  TrickleSocket failing;
  failing.failAfter = 1;
  EXPECT_FALSE(SendAllPieces(failing, spans)) << "an error stops the send";
}

}  // namespace
}  // namespace fernhold::platform
