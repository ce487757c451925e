#include <gtest/gtest.h>

#include <set>

#include "vncserver/server/tests/ServerFixture.h"

namespace fernhold::test {
namespace {

class StressTest : public ServerTest {};

// Fifty viewers connect, log on and leave while the server is stopped and started again: every
// session leaves ClientList, each gets exactly one disconnect event, and no thread outlives
// the stop.
TEST_F(StressTest, ViewersComeAndGoWhileTheServerRestarts) {
  server_->MultiViewerConnections = TMultiViewerConnections::mvcKeepAll;
  Start();
  std::atomic<int> admitted{0};
  std::atomic<int> port{port_};
  auto viewerBody = [&](int i) {
    for (int round = 0; round < 3; ++round) {
      TestViewer v;
      if (!v.Connect("127.0.0.1", port.load(), 2000)) continue;
      if (v.Handshake(kPassword, true, "RFB 003.008\n", 2000)) {
        ++admitted;
        v.SendUpdateRequest(false);
        if ((i + round) % 2 == 0) v.ReadUpdate(2000);
      }
      v.Close();
    }
  };
  std::vector<std::thread> viewers;
  for (int i = 0; i < 50; ++i) viewers.emplace_back(viewerBody, i);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  server_->StopServer();
  EXPECT_FALSE(server_->Active());
  ASSERT_TRUE(server_->StartServer());
  port = server_->BoundPort();
  for (auto& t : viewers) t.join();
  server_->StopServer();

  std::lock_guard lock(events_.mutex);
  std::multiset<int32_t> disconnected(events_.disconnected.begin(), events_.disconnected.end());
  for (int32_t id : events_.connected) EXPECT_EQ(disconnected.count(id), 1u) << id;
  EXPECT_GE(events_.disconnected.size(), events_.connected.size());
  for (auto& weak : events_.sessions) EXPECT_TRUE(weak.expired()) << "a session outlived the stop";
  EXPECT_GT(admitted.load(), 0);
}

// A session waiting for the main thread to run its event must not deadlock a stop made on the
// main thread.
TEST_F(StressTest, StopWhileAnEventWaitsForTheMainThread) {
  platform::QueueInvoker mainThread;
  platform_.invoker = &mainThread;
  std::atomic<int> asked{0};
  server_->OnIncomingConnection = [&](TVNCServerThread&, const std::string&, bool&,
                                      std::string&) { ++asked; };
  Start();
  TestViewer v;
  ASSERT_TRUE(v.Connect("127.0.0.1", port_));
  ASSERT_TRUE(v.ReadServerVersion());
  ASSERT_TRUE(v.SendClientVersion());
  // The session now waits for this (the main) thread; stop without ever pumping events first.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  server_->StopServer();
  EXPECT_EQ(asked.load(), 1);
  EXPECT_EQ(events_.Disconnected(), 1u);
  EXPECT_TRUE(v.WaitForPeerClose());
}

}  // namespace
}  // namespace fernhold::test
