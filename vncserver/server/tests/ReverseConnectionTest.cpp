#include <gtest/gtest.h>

#include "vncserver/server/tests/ServerFixture.h"

namespace fernhold::test {
namespace {

// A viewer listening for servers: accepts one connection and reads what arrives.
class ListeningViewer {
 public:
  explicit ListeningViewer(const std::string& address = {}) {
    EXPECT_TRUE(listen_.Listen(0, address));
  }
  int Port() const { return listen_.LocalPort(); }
  bool Accept() {
    if (!listen_.WaitForConnection(5000)) return false;
    socket_ = listen_.Accept();
    if (socket_) socket_->SetReceiveTimeout(5000);
    return socket_ != nullptr;
  }
  std::vector<uint8_t> Read(size_t n) {
    std::vector<uint8_t> out(n);
    size_t got = 0;
    while (got < n) {
      size_t r = socket_->Receive(out.data() + got, n - got);
      if (r == 0) break;
      got += r;
    }
    out.resize(got);
    return out;
  }
  void Send(std::vector<uint8_t> bytes) { socket_->Send(bytes.data(), bytes.size()); }

 private:
  SystemListenSocket listen_;
  std::unique_ptr<platform::Socket> socket_;
};

std::vector<uint8_t> Text(const std::string& s) { return {s.begin(), s.end()}; }

class ReverseConnectionTest : public ServerTest {};

TEST_F(ReverseConnectionTest, IdentificationBlockThenAnUnauthenticatedSession) {
  Start();
  for (const std::string id : {"ID:1234", ""}) {
    SCOPED_TRACE(id);
    ListeningViewer viewer;
    ASSERT_TRUE(server_->AddClient("127.0.0.1", viewer.Port(), !id.empty(), id));
    ASSERT_TRUE(viewer.Accept());
    if (!id.empty()) {
      std::vector<uint8_t> block = Text(id);
      block.resize(250, 0);  // the 7 bytes and 243 zero bytes
      EXPECT_EQ(viewer.Read(250), block);
    }
    EXPECT_EQ(viewer.Read(12), Text("RFB 003.006\n"));
    viewer.Send(Text("RFB 003.003\n"));
    EXPECT_EQ(viewer.Read(4), (std::vector<uint8_t>{0, 0, 0, 1}));
    // No challenge: ClientInit comes next.
    viewer.Send({1});
    auto init = viewer.Read(24 + 9);
    ASSERT_EQ(init.size(), 33u);
    EXPECT_EQ(init[0] << 8 | init[1], 1920);
  }
  EXPECT_TRUE(Eventually([&] { return events_.Connected() == 2; })) << events_.Connected() << " " << events_.Disconnected();
}

TEST_F(ReverseConnectionTest, ReachesAViewerListeningOnIpv6) {
  Start();
  ListeningViewer viewer("::1");
  ASSERT_TRUE(server_->AddClient("::1", viewer.Port(), false, "")) << Joined(notifier_.Messages());
  ASSERT_TRUE(viewer.Accept());
  EXPECT_EQ(viewer.Read(12), Text("RFB 003.006\n"));
}

TEST_F(ReverseConnectionTest, FailuresAreReportedAndChangeNothing) {
  // Not started.
  EXPECT_FALSE(server_->AddClient("127.0.0.1", 1, false, ""));
  Start();
  // Nothing listens on the port.
  int closedPort = 0;
  {
    SystemListenSocket probe;
    ASSERT_TRUE(probe.Listen(0));
    closedPort = probe.LocalPort();
  }
  EXPECT_FALSE(server_->AddClient("127.0.0.1", closedPort, false, ""));
  // An identification text that does not fit its block.
  ListeningViewer viewer;
  EXPECT_FALSE(server_->AddClient("127.0.0.1", viewer.Port(), true, std::string(251, 'x')));
  auto messages = notifier_.Messages();
  ASSERT_EQ(messages.size(), 3u);
  for (auto& m : messages) EXPECT_NE(m.find("Error Add Client:"), std::string::npos) << m;
  EXPECT_NE(messages[1].find("refused"), std::string::npos) << messages[1];
  EXPECT_EQ(ClientCount(), 0u);
}

}  // namespace
}  // namespace fernhold::test
