// What a peer that has not logged on can hold or set off: no input devices, no desktop session
// action, no say in the multi-viewer policy, and only a bounded number of handshakes.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <chrono>
#include <thread>

#include "vncserver/platform/recording/RecordingSessionActions.h"

#include "vncserver/server/VNCServerThread.h"
#include "vncserver/server/tests/ServerFixture.h"

namespace fernhold::test {
namespace {

using namespace std::chrono_literals;

class AdmissionTest : public ServerTest {
 protected:
  AdmissionTest() {
    // Count the devices sessions open: each is an X connection on the real backend.
    auto keyboard = platform_.createKeyboard;
    platform_.createKeyboard = [this, keyboard] {
      ++devicesOpened_;
      return keyboard();
    };
  }
  // A peer that stops after the version exchange, as a scanner or a viewer at its password
  // prompt does.
  std::unique_ptr<TestViewer> AtPasswordPrompt(const std::string& from = "127.0.0.1") {
    auto peer = std::make_unique<TestViewer>();
    peer->BindSource(from);
    EXPECT_TRUE(peer->Connect("127.0.0.1", port_)) << peer->LastError();
    EXPECT_TRUE(peer->ReadServerVersion()) << peer->LastError();
    EXPECT_TRUE(peer->SendClientVersion());
    EXPECT_EQ(peer->ReadSecurityType(), 2);
    return peer;
  }
  // Sessions the listener still counts as logging on.
  int InHandshake() {
    auto listener = server_->Listener();
    std::lock_guard lock(listener->ClientListLock());
    int n = 0;
    for (const auto& s : listener->ClientList()) n += s->InHandshake();
    return n;
  }

  std::atomic<int> devicesOpened_{0};
};

TEST_F(AdmissionTest, PeersThatNeverLogOnOpenNothingAndSetOffNothing) {
  server_->ActionAftterClientDisconnect = TDisconnectAction::daLogoff;
  server_->RemoveWallPaperViewers = true;
  Start();
  {
    TestViewer bare;  // connect and close
    ASSERT_TRUE(bare.Connect("127.0.0.1", port_));
  }
  auto prompt = AtPasswordPrompt();
  ASSERT_TRUE(Eventually([&] { return InHandshake() == 1; }));
  prompt->Close();
  ASSERT_TRUE(Eventually([&] { return ClientCount() == 0; }));
  EXPECT_EQ(devicesOpened_, 0) << "input devices are for viewers only";
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(actions_.Calls().empty()) << Joined(actions_.Calls());

  // A viewer does open them, and its leaving is the last viewer's.
  auto viewer = Connect();
  ASSERT_TRUE(Eventually([&] { return events_.Connected() == 1; }));
  EXPECT_EQ(devicesOpened_, 1);
  viewer->Close();
  EXPECT_TRUE(Eventually([&] {
    return actions_.Calls() ==
           std::vector<std::string>{"RemoveWallpaper", "LogoffUser", "RestoreWallpaper"};
  })) << Joined(actions_.Calls());
}

TEST_F(AdmissionTest, ViewersClosedForANewScreenSizeDoNotLockTheWorkstation) {
  server_->ActionAftterClientDisconnect = TDisconnectAction::daLock;
  server_->RemoveWallPaperViewers = true;
  Start();
  auto viewer = Connect();
  ASSERT_TRUE(Eventually([&] { return events_.Connected() == 1; }));
  screens_.at(0)->Resize(1280, 720);
  EXPECT_TRUE(viewer->WaitForPeerClose());
  // The wallpaper comes back (nobody watches), but the user was not done: no lock.
  EXPECT_TRUE(Eventually([&] {
    return actions_.Calls() == std::vector<std::string>{"RemoveWallpaper", "RestoreWallpaper"};
  })) << Joined(actions_.Calls());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(actions_.Calls().size(), 2u) << Joined(actions_.Calls());
}

TEST_F(AdmissionTest, APeerAtThePasswordPromptDoesNotGetAViewerRefused) {
  server_->MultiViewerConnections = TMultiViewerConnections::mvcRefuseAllNew;
  Start();
  auto prompt = AtPasswordPrompt();
  auto viewer = Connect();
  EXPECT_TRUE(Eventually([&] { return events_.Connected() == 1; }));
  ASSERT_TRUE(viewer->SendUpdateRequest(false));
  EXPECT_TRUE(viewer->ReadUpdate()) << viewer->LastError();
  // Once a viewer is there, the policy holds for the one that was waiting.
  EXPECT_EQ(prompt->AuthenticateVnc(kPassword), 0u);
  ASSERT_TRUE(prompt->SendClientInit(true));
  size_t discarded = 0;
  EXPECT_TRUE(prompt->WaitForPeerClose(5000, &discarded));
  EXPECT_EQ(discarded, 0u);
}

TEST_F(AdmissionTest, HandshakesAreBoundedPerAddressAndInAll) {
  server_->MaxHandshakesPerAddress = 3;
  server_->MaxHandshakes = 5;
  Start();
  std::vector<std::unique_ptr<TestViewer>> peers;
  for (int i = 0; i < 3; ++i) peers.push_back(AtPasswordPrompt("127.0.0.2"));
  ASSERT_TRUE(Eventually([&] { return InHandshake() == 3; }));

  // A fourth from the same address is closed at once, before the server says anything (so
  // soon that the close may reset the connect itself).
  TestViewer fourth;
  fourth.BindSource("127.0.0.2");
  if (fourth.Connect("127.0.0.1", port_)) {
    size_t discarded = 0;
    const bool closed = fourth.WaitForPeerClose(5000, &discarded);
    EXPECT_TRUE(closed || fourth.LastError().find("reset") != std::string::npos)
        << fourth.LastError();
    EXPECT_EQ(discarded, 0u);
  } else {
    EXPECT_NE(fourth.LastError().find("reset"), std::string::npos) << fourth.LastError();
  }
  EXPECT_EQ(InHandshake(), 3);

  // Others fill the overall bound; beyond it the longest-waiting peer makes room.
  peers.push_back(AtPasswordPrompt("127.0.0.3"));
  peers.push_back(AtPasswordPrompt("127.0.0.4"));
  ASSERT_TRUE(Eventually([&] { return InHandshake() == 5; }));
  auto newcomer = AtPasswordPrompt("127.0.0.5");
  EXPECT_TRUE(peers.front()->WaitForPeerClose()) << "the oldest handshake gives way";
  EXPECT_TRUE(Eventually([&] { return InHandshake() == 5; }));

  // A viewer still gets in and is served.
  ASSERT_EQ(newcomer->AuthenticateVnc(kPassword), 0u);
  ASSERT_TRUE(newcomer->SendClientInit(true));
  ASSERT_TRUE(newcomer->ReadServerInit()) << newcomer->LastError();
  ASSERT_TRUE(newcomer->SendUpdateRequest(false));
  EXPECT_TRUE(newcomer->ReadUpdate()) << newcomer->LastError();
  EXPECT_EQ(InHandshake(), 4);
}

// Both families reach the default listener, and an IPv4 viewer is named as one; bound to one
// address, the server takes nothing on others.
TEST_F(AdmissionTest, ListenerFamiliesAndTheNamesViewersGet) {
  std::vector<std::string> ips;
  std::mutex mutex;
  server_->OnIncomingConnection = [&](TVNCServerThread&, const std::string& ip, bool&,
                                      std::string&) {
    std::lock_guard lock(mutex);
    ips.push_back(ip);
  };
  Start();
  for (const std::string to : {"::1", "127.0.0.1"}) {
    TestViewer viewer;
    ASSERT_TRUE(viewer.Connect(to, port_)) << viewer.LastError();
    ASSERT_TRUE(viewer.Handshake(kPassword, true)) << viewer.LastError();
  }
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(ips, (std::vector<std::string>{"::1", "127.0.0.1"}));
  }
  server_->StopServer();
  server_->ListenAddress = "127.0.0.1";
  Start();
  TestViewer ipv6;
  EXPECT_FALSE(ipv6.Connect("::1", port_, 1000));
  TestViewer ipv4;
  EXPECT_TRUE(ipv4.Connect("127.0.0.1", port_)) << ipv4.LastError();
}

// The last viewer's lock may take seconds (a system tool); meanwhile other viewers log on and
// their updates go on.
TEST_F(AdmissionTest, ASlowLastViewerActionHoldsUpNobody) {
  server_->ActionAftterClientDisconnect = TDisconnectAction::daLock;
  Start();
  actions_.Hold();
  struct Releaser {
    platform::RecordingSessionActions& actions;
    ~Releaser() { actions.Release(); }
  } releaser{actions_};
  auto leaving = Connect();
  ASSERT_TRUE(Eventually([&] { return events_.Connected() == 1; }));
  leaving->Close();
  ASSERT_TRUE(Eventually([&] { return !actions_.Calls().empty(); }));  // the lock has begun

  auto viewer = Connect();
  auto* screen = screens_.at(0);
  for (uint32_t colour : {0x102030u, 0x405060u, 0x708090u}) {
    screen->Fill({0, 0, 64, 64}, colour);
    ASSERT_TRUE(viewer->WaitUntil([&](const TestViewer& v) { return v.Rgb(10, 10) == colour; }))
        << viewer->LastError();
  }
  EXPECT_EQ(actions_.Calls(), std::vector<std::string>{"LockWorkStation"}) << "still locking";
  actions_.Release();
  EXPECT_TRUE(Eventually([&] {
    return actions_.Calls() == std::vector<std::string>{"LockWorkStation", "RestoreWallpaper"};
  })) << Joined(actions_.Calls());
}

}  // namespace
}  // namespace fernhold::test
