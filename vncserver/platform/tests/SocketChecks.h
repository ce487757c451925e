#pragma once
// What every backend's sockets must do on loopback, for that backend's tests.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "vncserver/platform/Socket.h"

namespace fernhold::platform::checks {

// Both ends of one loopback connection.
struct Connection {
  std::unique_ptr<Socket> client;
  std::unique_ptr<Socket> server;
};
inline Connection Connect(Network& network) {
  auto listener = network.CreateListenSocket();
  EXPECT_TRUE(listener->Listen(0, "127.0.0.1")) << listener->ErrorText();
  std::string error;
  Connection c;
  c.client = network.Connect("127.0.0.1", listener->LocalPort(), error);
  EXPECT_NE(c.client, nullptr) << error;
  if (c.client && listener->WaitForConnection(5000)) c.server = listener->Accept();
  return c;
}

// n bytes, or what arrived before the end.
inline std::vector<uint8_t> ReceiveExactly(Socket& socket, size_t n) {
  std::vector<uint8_t> received;
  std::vector<uint8_t> buffer(4096);  // small reads keep the sender's buffer full
  while (received.size() < n) {
    const size_t got = socket.Receive(buffer.data(), std::min(buffer.size(), n - received.size()));
    if (got == 0) break;
    received.insert(received.end(), buffer.begin(), buffer.begin() + std::ptrdiff_t(got));
  }
  return received;
}

// Gathered sends: a message of many pieces, large and small, reaches the peer whole and in
// order, also when the system takes only part of it per call.
inline void ExpectGatheredSendArrivesWhole(Network& network) {
  auto [client, server] = Connect(network);
  ASSERT_TRUE(client && server);
  std::vector<std::vector<uint8_t>> pieces = {{1, 2, 3, 4}, {}, std::vector<uint8_t>(12, 5)};
  pieces.emplace_back(3 << 20);  // far more than a socket buffer takes at once
  std::iota(pieces.back().begin(), pieces.back().end(), uint8_t{7});
  pieces.push_back({9});
  for (int i = 0; i < 200; ++i) pieces.push_back({uint8_t(i), uint8_t(i + 1)});  // > one batch
  std::vector<uint8_t> expected;
  for (const auto& p : pieces) expected.insert(expected.end(), p.begin(), p.end());

  auto received =
      std::async(std::launch::async, [&] { return ReceiveExactly(*client, expected.size()); });
  std::vector<std::span<const uint8_t>> spans(pieces.begin(), pieces.end());
  EXPECT_TRUE(SendAllPieces(*server, spans)) << server->ErrorText();
  EXPECT_EQ(received.get(), expected);
}

// The default listener takes both families; an IPv4 peer is named as IPv4. A listener bound
// to one address takes nothing on others.
inline void ExpectListenerFamiliesAndPeerNames(Network& network) {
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
    if (!c.reaches) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    ASSERT_TRUE(listener->WaitForConnection(5000));
    auto server = listener->Accept();
    ASSERT_NE(server, nullptr) << listener->ErrorText();
    EXPECT_EQ(server->RemoteAddress(), c.peerName);
  }
  auto bad = network.CreateListenSocket();
  EXPECT_FALSE(bad->Listen(0, "not-an-address"));
  EXPECT_FALSE(bad->ErrorText().empty());
}

// What is said last before a close arrives, also when the peer sent more that was never read:
// a reset instead of a close would throw it away. The end then reads as kConnectionReset.
inline void ExpectLastWordsBeforeTheClose(Network& network) {
  using namespace std::chrono_literals;
  auto [client, server] = Connect(network);
  ASSERT_TRUE(client && server);
  const std::vector<uint8_t> unread(1000, 0x55);
  ASSERT_TRUE(SendAll(*client, unread.data(), unread.size()));
  std::this_thread::sleep_for(50ms);  // let it reach the server
  const uint8_t word[4] = {0, 0, 0, 1};
  ASSERT_TRUE(SendAll(*server, word, sizeof word));
  server->Close();
  std::this_thread::sleep_for(50ms);  // the close is on its way
  EXPECT_EQ(ReceiveExactly(*client, 4), std::vector<uint8_t>(word, word + 4));
  uint8_t byte;
  EXPECT_EQ(client->Receive(&byte, 1), 0u);
  EXPECT_EQ(client->LastError(), kConnectionReset) << "an orderly end, seen as the peer's close";
}

}  // namespace fernhold::platform::checks
