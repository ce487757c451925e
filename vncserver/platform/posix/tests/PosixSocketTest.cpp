// Gathered sends: a message of many pieces, large and small, must reach the peer whole and in
// order, also when the kernel takes only part of it per call.
#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <thread>
#include <vector>

#include "vncserver/platform/posix/PosixSocket.h"

namespace fernhold::platform {
namespace {

std::vector<std::vector<uint8_t>> Pieces() {
  std::vector<std::vector<uint8_t>> pieces = {{1, 2, 3, 4}, {}, std::vector<uint8_t>(12, 5)};
  pieces.emplace_back(3 << 20);  // far more than a socket buffer takes at once
  std::iota(pieces.back().begin(), pieces.back().end(), uint8_t{7});
  pieces.push_back({9});
  for (int i = 0; i < 200; ++i) pieces.push_back({uint8_t(i), uint8_t(i + 1)});  // > one batch
  return pieces;
}

std::vector<uint8_t> Joined(const std::vector<std::vector<uint8_t>>& pieces) {
  std::vector<uint8_t> all;
  for (const auto& p : pieces) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Both ends of one loopback connection.
struct Connection {
  std::unique_ptr<Socket> client;
  std::unique_ptr<Socket> server;
};
Connection Connect() {
  PosixNetwork network;
  auto listener = network.CreateListenSocket();
  EXPECT_TRUE(listener->Listen(0, "127.0.0.1")) << listener->ErrorText();
  std::string error;
  Connection c;
  c.client = network.Connect("127.0.0.1", listener->LocalPort(), error);
  EXPECT_NE(c.client, nullptr) << error;
  if (c.client && listener->WaitForConnection(5000)) c.server = listener->Accept();
  return c;
}

TEST(PosixSocket, GatheredSendArrivesWholeAndInOrder) {
  auto [client, server] = Connect();
  ASSERT_TRUE(client && server);

  const auto pieces = Pieces();
  const std::vector<uint8_t> expected = Joined(pieces);
  std::vector<uint8_t> received;
  std::thread reader([&] {
    std::vector<uint8_t> buffer(4096);  // small reads keep the sender's buffer full
    while (received.size() < expected.size()) {
      const size_t n = client->Receive(buffer.data(), buffer.size());
      if (n == 0) return;
      received.insert(received.end(), buffer.begin(), buffer.begin() + std::ptrdiff_t(n));
    }
  });
  std::vector<std::span<const uint8_t>> spans(pieces.begin(), pieces.end());
  EXPECT_TRUE(SendAllPieces(*server, spans));
  reader.join();
  EXPECT_EQ(received, expected);
}

// The default listener takes both families; an IPv4 peer is named as IPv4. A listener bound
// to one address takes nothing on others.
TEST(PosixSocket, ListenerFamiliesAndPeerNames) {
  PosixNetwork network;
  struct Case {
    std::string listenOn;
    std::string connectTo;
    bool reaches;
    std::string peerName;
  } cases[] = {
      {"", "127.0.0.1", true, "127.0.0.1"},
      {"", "::1", true, "::1"},
      {"127.0.0.1", "127.0.0.1", true, "127.0.0.1"},
      {"127.0.0.1", "::1", false, ""},
      {"::1", "127.0.0.1", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("listen on '" + c.listenOn + "', connect to " + c.connectTo);
    auto listener = network.CreateListenSocket();
    ASSERT_TRUE(listener->Listen(0, c.listenOn)) << listener->ErrorText();
    std::string error;
    auto client = network.Connect(c.connectTo, listener->LocalPort(), error);
    ASSERT_EQ(client != nullptr, c.reaches) << error;
    if (!c.reaches) continue;
    ASSERT_TRUE(listener->WaitForConnection(5000));
    auto server = listener->Accept();
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->RemoteAddress(), c.peerName);
  }
  auto bad = network.CreateListenSocket();
  EXPECT_FALSE(bad->Listen(0, "not-an-address"));
  EXPECT_FALSE(bad->ErrorText().empty());
}

// What is said last before a close arrives, also when the peer sent more that was never read:
// a reset instead of a close would throw it away.
TEST(PosixSocket, LastWordsArriveBeforeTheClose) {
  auto [client, server] = Connect();
  ASSERT_TRUE(client && server);
  const std::vector<uint8_t> unread(1000, 0x55);
  ASSERT_TRUE(SendAll(*client, unread.data(), unread.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it reach the server
  const uint8_t word[4] = {0, 0, 0, 1};
  ASSERT_TRUE(SendAll(*server, word, sizeof word));
  server->Close();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the close is on its way
  uint8_t got[4] = {};
  size_t have = 0;
  while (have < 4) {
    const size_t n = client->Receive(got + have, 4 - have);
    ASSERT_GT(n, 0u) << client->ErrorText();
    have += n;
  }
  EXPECT_EQ(std::vector<uint8_t>(got, got + 4), std::vector<uint8_t>(word, word + 4));
  EXPECT_EQ(client->Receive(got, 1), 0u);
  EXPECT_EQ(client->LastError(), kConnectionReset) << "an orderly end, seen as the peer's close";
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
