// Winsock sockets on loopback: what sessions rely on, with the system's own error numbers.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <numeric>
#include <thread>
#include <vector>

#include "vncserver/platform/win32/Win32Socket.h"

namespace fernhold::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class Win32SocketTest : public ::testing::Test {
 protected:
  struct Connection {
    std::unique_ptr<Socket> client;
    std::unique_ptr<Socket> server;
  };
  // Both ends of one loopback connection.
  Connection Connect() {
    auto listener = network_.CreateListenSocket();
    EXPECT_TRUE(listener->Listen(0, "127.0.0.1")) << listener->ErrorText();
    std::string error;
    Connection c;
    c.client = network_.Connect("127.0.0.1", listener->LocalPort(), error);
    EXPECT_NE(c.client, nullptr) << error;
    if (c.client && listener->WaitForConnection(5000)) c.server = listener->Accept();
    return c;
  }
  Win32Network network_;
};

std::vector<uint8_t> ReceiveExactly(Socket& socket, size_t n) {
  std::vector<uint8_t> received;
  std::vector<uint8_t> buffer(4096);  // small reads keep the sender's buffer full
  while (received.size() < n) {
    const size_t got = socket.Receive(buffer.data(), std::min(buffer.size(), n - received.size()));
    if (got == 0) break;
    received.insert(received.end(), buffer.begin(), buffer.begin() + std::ptrdiff_t(got));
  }
  return received;
}

TEST_F(Win32SocketTest, GatheredSendArrivesWholeAndInOrder) {
  ASSERT_TRUE(network_.Started());
  auto [client, server] = Connect();
  ASSERT_TRUE(client && server);
  std::vector<std::vector<uint8_t>> pieces = {{1, 2, 3, 4}, {}, std::vector<uint8_t>(12, 5)};
  pieces.emplace_back(3 << 20);  // far more than a socket buffer takes at once
  std::iota(pieces.back().begin(), pieces.back().end(), uint8_t{7});
  for (int i = 0; i < 200; ++i) pieces.push_back({uint8_t(i), uint8_t(i + 1)});  // > one batch
  std::vector<uint8_t> expected;
  for (const auto& p : pieces) expected.insert(expected.end(), p.begin(), p.end());

  auto received = std::async(std::launch::async, [&] { return ReceiveExactly(*client, expected.size()); });
  std::vector<std::span<const uint8_t>> spans(pieces.begin(), pieces.end());
  EXPECT_TRUE(SendAllPieces(*server, spans)) << server->ErrorText();
  EXPECT_EQ(received.get(), expected);
}

// The default listener takes both families; an IPv4 peer is named as IPv4. A listener bound
// to one address takes nothing on others.
TEST_F(Win32SocketTest, ListenerFamiliesAndPeerNames) {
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
    auto listener = network_.CreateListenSocket();
    ASSERT_TRUE(listener->Listen(0, c.listenOn)) << listener->ErrorText();
    std::string error;
    auto client = network_.Connect(c.connectTo, listener->LocalPort(), error);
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
  auto bad = network_.CreateListenSocket();
  EXPECT_FALSE(bad->Listen(0, "not-an-address"));
  EXPECT_FALSE(bad->ErrorText().empty());
  EXPECT_FALSE(bad->Listen(70000));
}

// A port in use stays with its first owner.
TEST_F(Win32SocketTest, APortInUseIsRefused) {
  auto first = network_.CreateListenSocket();
  ASSERT_TRUE(first->Listen(0, "127.0.0.1"));
  auto second = network_.CreateListenSocket();
  EXPECT_FALSE(second->Listen(first->LocalPort(), "127.0.0.1"));
  EXPECT_NE(second->LastError(), 0);
}

// What is said last before a close arrives, also when the peer sent more that was never read:
// a reset instead of a close would throw it away. The end then reads as kConnectionReset.
TEST_F(Win32SocketTest, LastWordsArriveBeforeTheClose) {
  auto [client, server] = Connect();
  ASSERT_TRUE(client && server);
  const std::vector<uint8_t> unread(1000, 0x55);
  ASSERT_TRUE(SendAll(*client, unread.data(), unread.size()));
  std::this_thread::sleep_for(50ms);  // let it reach the server
  const uint8_t word[4] = {0, 0, 0, 1};
  ASSERT_TRUE(SendAll(*server, word, sizeof word));
  server->Close();
  EXPECT_TRUE(server->IsClosed());
  EXPECT_EQ(ReceiveExactly(*client, 4), std::vector<uint8_t>(word, word + 4));
  uint8_t byte;
  EXPECT_EQ(client->Receive(&byte, 1), 0u);
  EXPECT_EQ(client->LastError(), kConnectionReset);
  EXPECT_TRUE(client->PeerClosed());
  EXPECT_EQ(server->Send(word, 4), 0u) << "a closed socket sends nothing";
  EXPECT_NE(server->LastError(), 0);
}

// Other threads end a blocked receive with Shutdown; a receive timeout ends one by itself
// with kTimedOut; a stopped listener stops waiting.
TEST_F(Win32SocketTest, BlockedCallsEnd) {
  auto [client, server] = Connect();
  ASSERT_TRUE(client && server);
  EXPECT_FALSE(server->PeerClosed()) << "an open, quiet peer";

  uint8_t byte;
  server->SetReceiveTimeout(200);
  const auto start = Clock::now();
  EXPECT_EQ(server->Receive(&byte, 1), 0u);
  EXPECT_EQ(server->LastError(), kTimedOut);
  EXPECT_GE(Clock::now() - start, 150ms);

  auto blocked = std::async(std::launch::async, [&] { return client->Receive(&byte, 1); });
  EXPECT_EQ(blocked.wait_for(200ms), std::future_status::timeout) << "did not block";
  client->Shutdown();
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready) << "Shutdown left it blocked";
  EXPECT_EQ(blocked.get(), 0u);
  EXPECT_NE(client->LastError(), 0);

  auto listener = network_.CreateListenSocket();
  ASSERT_TRUE(listener->Listen(0, "127.0.0.1"));
  auto waiting = std::async(std::launch::async, [&] { return listener->WaitForConnection(60000); });
  std::this_thread::sleep_for(100ms);
  listener->Shutdown();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready) << "Shutdown left it waiting";
  EXPECT_FALSE(waiting.get());
}

// Winsock's own numbers and texts reach the user.
TEST_F(Win32SocketTest, ErrorsAreTheSystemsOwn) {
  auto listener = network_.CreateListenSocket();
  ASSERT_TRUE(listener->Listen(0, "127.0.0.1"));
  const int port = listener->LocalPort();
  listener.reset();  // nobody listens there now
  std::string error;
  EXPECT_EQ(network_.Connect("127.0.0.1", port, error), nullptr);
  EXPECT_EQ(error, SocketErrorText(10061)) << "WSAECONNREFUSED";
  EXPECT_EQ(SocketErrorText(kConnectionReset), "Connection reset by peer");
  EXPECT_EQ(SocketErrorText(kTimedOut), "Connection timed out");
  EXPECT_NE(SocketErrorText(10061).find_first_not_of("0123456789 "), std::string::npos);
}

}  // namespace
}  // namespace fernhold::platform
