// Winsock sockets on loopback: what sessions rely on, with the system's own error numbers.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <numeric>
#include <thread>
#include <vector>

#include "vncserver/platform/tests/SocketChecks.h"
#include "vncserver/platform/win32/Win32Socket.h"

namespace fernhold::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class Win32SocketTest : public ::testing::Test {
 protected:
  Win32Network network_;
};

TEST_F(Win32SocketTest, GatheredSendArrivesWholeAndInOrder) {
  ASSERT_TRUE(network_.Started());
  checks::ExpectGatheredSendArrivesWhole(network_);
}

TEST_F(Win32SocketTest, ListenerFamiliesAndPeerNames) {
  checks::ExpectListenerFamiliesAndPeerNames(network_);
  auto bad = network_.CreateListenSocket();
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

// Beyond what every platform does at a close: the peer's end is seen without a read, and a
// closed socket fails at once.
TEST_F(Win32SocketTest, LastWordsArriveBeforeTheClose) {
  checks::ExpectLastWordsBeforeTheClose(network_);
  auto [client, server] = checks::Connect(network_);
  ASSERT_TRUE(client && server);
  server->Close();
  EXPECT_TRUE(server->IsClosed());
  std::this_thread::sleep_for(50ms);  // the close is on its way
  EXPECT_TRUE(client->PeerClosed());
  const uint8_t word[4] = {0, 0, 0, 1};
  EXPECT_EQ(server->Send(word, 4), 0u);
  EXPECT_NE(server->LastError(), 0);
}

// Other threads end a blocked receive with Shutdown; a receive timeout ends one by itself
// with kTimedOut; a stopped listener stops waiting.
TEST_F(Win32SocketTest, BlockedCallsEnd) {
  auto [client, server] = checks::Connect(network_);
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
