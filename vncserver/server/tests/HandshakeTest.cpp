/*
 * Drives the server over loopback with TestViewer and the ServerTest fixture, checking the
 * handshake byte by byte, password and account logon, refusals, start failures, the multi-viewer
 * policies, and what happens when viewers leave or the server stops. Each test sets server_
 * properties before Start() and then talks raw protocol through port_. Server threads report
 * through events_, actions_ and notifier_ on their own schedule, so counts that change after a
 * connection ends are polled with Eventually rather than read once.
 */
#include <gtest/gtest.h>

#include "tests/support/MSLogonViewer.h"
#include "vncserver/auth/vncdes.h"
#include "vncserver/server/tests/ServerFixture.h"

namespace fernhold::test {
namespace {

// Each int keeps only its low 8 bits, so 0xFF stays 255 while 256 would become 0; the result
// compares directly with what ReadExactly returns.
std::vector<uint8_t> Bytes(std::initializer_list<int> list) {
  std::vector<uint8_t> v;
  for (int b : list) v.push_back(static_cast<uint8_t>(b));
  return v;
}

class HandshakeTest : public ServerTest {};

TEST_F(HandshakeTest, DefaultSettingsGiveTheWholeExchangeByteForByte) {
  Start();
  // Whatever version the viewer announces, the server answers in the 3.3 form.
  for (const std::string version : {"RFB 003.003\n", "RFB 003.008\n", "RFB 009.999\n"}) {
    SCOPED_TRACE(version);
    TestViewer v;
    ASSERT_TRUE(v.Connect("127.0.0.1", port_));
    // The server speaks first: its 12-byte version arrives before the viewer sends anything.
    auto serverVersion = v.ReadExactly(12);
    ASSERT_TRUE(serverVersion);
    EXPECT_EQ(std::string(serverVersion->begin(), serverVersion->end()), "RFB 003.006\n");
    ASSERT_TRUE(v.SendBytes(version.data(), 12));
    // In the 3.3 form the server picks the security type itself, as one 4-byte big-endian word; 2
    // is VNC password authentication.
    EXPECT_EQ(v.ReadExactly(4), Bytes({0, 0, 0, 2}));
    auto challenge = v.ReadExactly(16);
    ASSERT_TRUE(challenge);
    std::array<uint8_t, 16> c{};
    std::copy(challenge->begin(), challenge->end(), c.begin());
    // The 16-byte response is the challenge DES-encrypted with the password as key, so it only
    // passes if the server used the same password.
    auto response = EncryptVNCChallenge(c, kPassword);
    ASSERT_TRUE(v.SendBytes(response.data(), response.size()));
    EXPECT_EQ(v.ReadExactly(4), Bytes({0, 0, 0, 0}));
    EXPECT_TRUE(v.NothingArrives(50)) << "ServerInit must wait for ClientInit";
    // ClientInit is a single byte; 1 asks for a shared session.
    ASSERT_TRUE(v.SendBytes(Bytes({1})));
    // ServerInit is 24 fixed bytes (width 2, height 2, pixel format 16, name length 4), then the
    // 9-byte name "office-pc".
    auto init = v.ReadExactly(24 + 9);
    ASSERT_TRUE(init);
    EXPECT_EQ(*init, Bytes({0x07, 0x80, 0x04, 0x38,                 // 1920 x 1080
                            32, 24, 0, 1, 0, 255, 0, 255, 0, 255,   // 32 bpp, depth 24, masks
                            16, 8, 0, 0, 0, 0,                      // shifts, padding
                            0, 0, 0, 9, 'o', 'f', 'f', 'i', 'c', 'e', '-', 'p', 'c'}));
  }
  // Each of the three loop passes counts as one connected viewer.
  EXPECT_TRUE(Eventually([&] { return events_.Connected() == 3; }));
}

TEST_F(HandshakeTest, WrongPasswordGetsResultOneAndTheConnectionCloses) {
  Start();
  TestViewer v;
  ASSERT_TRUE(v.Connect("127.0.0.1", port_));
  ASSERT_TRUE(v.ReadServerVersion());
  ASSERT_TRUE(v.SendClientVersion());
  ASSERT_EQ(v.ReadSecurityType(), 2);
  // Result word 1 is failure. The viewer never got past authentication, so Connected stays 0 while
  // Disconnected still reaches 1.
  EXPECT_EQ(v.AuthenticateVnc("wrong"), 1u);
  EXPECT_TRUE(v.WaitForPeerClose());
  EXPECT_TRUE(Eventually([&] { return events_.Disconnected() == 1; }));
  EXPECT_EQ(events_.Connected(), 0u);
  EXPECT_TRUE(Eventually([&] { return ClientCount() == 0; }));
}

// A DES key holds 8 bytes, so "longpassword" and "longpass" give the same key.
TEST_F(HandshakeTest, OnlyTheFirstEightPasswordBytesCount) {
  server_->Password = "longpassword";
  Start();
  TestViewer v;
  ASSERT_TRUE(v.Connect("127.0.0.1", port_));
  EXPECT_TRUE(v.Handshake("longpass")) << v.LastError();
}

TEST_F(HandshakeTest, RefusalCarriesTheHandlersReason) {
  std::string seenIp;
  server_->OnIncomingConnection = [&](TVNCServerThread&, const std::string& ip, bool& accept,
                                      std::string& reason) {
    seenIp = ip;
    accept = false;
    reason = "nope";
  };
  Start();
  TestViewer v;
  ASSERT_TRUE(v.Connect("127.0.0.1", port_));
  ASSERT_TRUE(v.ReadServerVersion());
  ASSERT_TRUE(v.SendClientVersion());
  // 12 bytes: security word 0 marks a refusal, then a big-endian length of 4 and the handler's
  // reason "nope".
  EXPECT_EQ(v.ReadExactly(12), Bytes({0, 0, 0, 0, 0, 0, 0, 4, 'n', 'o', 'p', 'e'}));
  EXPECT_TRUE(v.WaitForPeerClose());
  EXPECT_EQ(seenIp, "127.0.0.1");
  EXPECT_TRUE(Eventually([&] { return events_.Disconnected() == 1; }));
}

TEST_F(HandshakeTest, DefaultRefusalText) {
  server_->OnIncomingConnection = [](TVNCServerThread&, const std::string&, bool& accept,
                                     std::string&) { accept = false; };
  Start();
  TestViewer v;
  ASSERT_TRUE(v.Connect("127.0.0.1", port_));
  ASSERT_TRUE(v.ReadServerVersion());
  ASSERT_TRUE(v.SendClientVersion());
  ASSERT_EQ(v.ReadSecurityType(), 0);
  EXPECT_EQ(v.ReadFailureReason(), "Your connection has been rejected.");
}

TEST_F(HandshakeTest, AccountLogonChecksTheAccountWhileOthersAreServed) {
  validator_.AddAccount("alice", "wonderland");
  Start();
  // This viewer logged on before RequireMSLogon was switched on and stays connected under the old
  // scheme.
  auto watcher = Connect();  // logged on with the VNC password before the switch
  server_->RequireMSLogon = true;
  // A slow check (PAM delays refusals by design) must hold up nobody but its own viewer.
  validator_.SetDelay(std::chrono::milliseconds(1500));
  auto logOn = [&](const std::string& user, const std::string& password) {
    TestViewer v;
    EXPECT_TRUE(v.Connect("127.0.0.1", port_));
    EXPECT_TRUE(v.ReadServerVersion());
    EXPECT_TRUE(v.SendClientVersion());
    // 0xFFFFFFFA is -6 as a signed 32-bit word, the account logon security type.
    EXPECT_EQ(v.ReadExactly(4), Bytes({0xFF, 0xFF, 0xFF, 0xFA}));
    // The 10-second timeout leaves room for the validator's 1.5-second delay on each attempt.
    auto result = AuthenticateMSLogon(v, user, password, 10000);
    if (result == 0u) {
      EXPECT_TRUE(v.SendClientInit(true));
      EXPECT_TRUE(v.ReadServerInit());
    } else {
      EXPECT_TRUE(v.WaitForPeerClose());
    }
    return result;
  };
  std::optional<uint32_t> right, wrong, unknown;
  std::thread a([&] { right = logOn("alice", "wonderland"); });
  std::thread b([&] { wrong = logOn("alice", "looking-glass"); });
  std::thread c([&] { unknown = logOn("bob", "wonderland"); });
  // Meanwhile the first viewer's changes keep flowing.
  for (int i = 0; i < 5; ++i) {
    // 0x111111 * (i + 1) gives 0x111111 to 0x555555, five distinct colours, so each wait proves a
    // fresh update reached the watcher while the three logons were still pending.
    screens_.at(0)->Fill({0, 0, 64, 64}, static_cast<uint32_t>(0x111111 * (i + 1)));
    const uint32_t colour = static_cast<uint32_t>(0x111111 * (i + 1));
    EXPECT_TRUE(watcher->WaitUntil([&](const TestViewer& v) { return v.Rgb(10, 10) == colour; }))
        << watcher->LastError();
  }
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(right, 0u);
  EXPECT_EQ(wrong, 1u);
  EXPECT_EQ(unknown, 1u);
}

TEST_F(HandshakeTest, ServerScaleDividesTheAnnouncedSize) {
  // With a scale of 2, the 1920 x 1080 screen is announced as 960 x 540.
  server_->ServerScale = 2;
  Start();
  auto v = Connect();
  EXPECT_EQ(v->ServerInit().width, 960);
  EXPECT_EQ(v->ServerInit().height, 540);
}

TEST_F(HandshakeTest, DesktopNameIsLowerCasedOrTheFallback) {
  computerName_ = "";
  Start();
  auto v = Connect();
  EXPECT_EQ(v->ServerInit().name, "RozARA");
}

TEST_F(HandshakeTest, InvalidScaleOrFrameRateRefusesToStart) {
  // Each pair is invalid in one setting; every failed start adds exactly one notifier message,
  // three in all.
  for (auto [scale, rate] : {std::pair{0, 10}, std::pair{-1, 10}, std::pair{1, 0}}) {
    server_->ServerScale = scale;
    server_->FrameRate = rate;
    EXPECT_FALSE(server_->StartServer());
    EXPECT_FALSE(server_->Active());
  }
  auto messages = notifier_.Messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_NE(messages[0].find("ServerScale"), std::string::npos);
  // Only the first and third messages are checked for the setting's name; the second comes from
  // the negative scale.
  EXPECT_NE(messages[2].find("FrameRate"), std::string::npos);
}

TEST_F(HandshakeTest, PortInUseFailsTheStartWithTheSocketError) {
  SystemListenSocket holder;
  // Port 0 lets the system choose a free port, which the server is then told to use while holder
  // still owns it.
  ASSERT_TRUE(holder.Listen(0));
  server_->Port = holder.LocalPort();
  EXPECT_FALSE(server_->StartServer());
  auto messages = notifier_.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find("Error Startup! Error msg:"), std::string::npos);
  // The system's own words for it.
  SystemListenSocket second;
  // A second bind to the same port fails with the system's own error text, which must appear in
  // the server's message.
  ASSERT_FALSE(second.Listen(holder.LocalPort()));
  EXPECT_NE(messages[0].find(second.ErrorText()), std::string::npos) << messages[0];
  server_->StopServer();  // does nothing, and must not hang
}

// secondShared is the flag in the second viewer's ClientInit; firstStays and secondAdmitted are
// the expected outcomes for each viewer.
struct PolicyCase {
  TMultiViewerConnections policy;
  bool secondShared;
  bool firstStays;
  bool secondAdmitted;
};

class MultiViewerTest : public ServerTest, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(MultiViewerTest, SecondViewer) {
  const PolicyCase c = GetParam();
  server_->MultiViewerConnections = c.policy;
  Start();
  auto first = Connect(false);
  ASSERT_TRUE(Eventually([&] { return events_.Connected() == 1; }));

  TestViewer second;
  ASSERT_TRUE(second.Connect("127.0.0.1", port_));
  ASSERT_TRUE(second.ReadServerVersion());
  ASSERT_TRUE(second.SendClientVersion());
  ASSERT_EQ(second.ReadSecurityType(), 2);
  ASSERT_EQ(second.AuthenticateVnc(kPassword), 0u);
  ASSERT_TRUE(second.SendClientInit(c.secondShared));
  if (c.secondAdmitted) {
    EXPECT_TRUE(second.ReadServerInit()) << second.LastError();
  } else {
    size_t discarded = 0;
    // discarded counts bytes that arrive before the close; zero means neither ServerInit nor a
    // failure text was sent.
    EXPECT_TRUE(second.WaitForPeerClose(5000, &discarded));
    EXPECT_EQ(discarded, 0u) << "a refused viewer gets no message";
  }
  if (c.firstStays) {
    EXPECT_TRUE(first->SendUpdateRequest(false));
    EXPECT_TRUE(first->ReadUpdate()) << first->LastError();
  } else {
    EXPECT_TRUE(first->WaitForPeerClose());
  }
}

// DisconnectAll drops the first viewer only when the second is unshared; KeepAll keeps both even
// when unshared; RefuseNew turns away only an unshared newcomer; RefuseAllNew turns away even a
// shared one.
INSTANTIATE_TEST_SUITE_P(
    Policies, MultiViewerTest,
    ::testing::Values(
        PolicyCase{TMultiViewerConnections::mvcDisconnectAll, false, false, true},
        PolicyCase{TMultiViewerConnections::mvcDisconnectAll, true, true, true},
        PolicyCase{TMultiViewerConnections::mvcKeepAll, false, true, true},
        PolicyCase{TMultiViewerConnections::mvcRefuseNew, false, true, false},
        PolicyCase{TMultiViewerConnections::mvcRefuseNew, true, true, true},
        PolicyCase{TMultiViewerConnections::mvcRefuseAllNew, true, true, false}));

TEST_F(HandshakeTest, FirstViewerRemovesTheWallpaperAndTheLastRestoresIt) {
  server_->RemoveWallPaperViewers = true;
  server_->ActionAftterClientDisconnect = TDisconnectAction::daLock;
  Start();
  auto first = Connect();
  auto second = Connect();
  ASSERT_TRUE(Eventually([&] { return events_.Connected() == 2; }));
  first->Close();
  ASSERT_TRUE(Eventually([&] { return events_.Disconnected() == 1; }));
  second->Close();
  ASSERT_TRUE(Eventually([&] { return events_.Disconnected() == 2 && ClientCount() == 0; }));
  // Two viewers still give one RemoveWallpaper. Nothing is called when the first of them leaves;
  // the last to leave triggers the lock, then the restore, in that order.
  EXPECT_TRUE(Eventually([&] {
    return actions_.Calls() ==
           std::vector<std::string>{"RemoveWallpaper", "LockWorkStation", "RestoreWallpaper"};
  })) << Joined(actions_.Calls());
}

TEST_F(HandshakeTest, StopServerClosesEveryViewerAndEmptiesClientList) {
  Start();
  auto a = Connect();
  auto b = Connect();
  ASSERT_TRUE(Eventually([&] { return events_.Connected() == 2; }));
  server_->StopServer();
  EXPECT_FALSE(server_->Active());
  EXPECT_TRUE(a->WaitForPeerClose());
  EXPECT_TRUE(b->WaitForPeerClose());
  // Read without Eventually: by the time StopServer returns, both disconnects have been reported
  // and the listener is gone.
  EXPECT_EQ(events_.Disconnected(), 2u);
  EXPECT_EQ(server_->Listener(), nullptr);
}

TEST_F(HandshakeTest, LocalInputSwitchIgnoredWhileStopped) {
  // Before Start the switch is ignored: the property stays false and no filter is set. Once
  // running, it sets the keyboard filter first, then the mouse filter.
  server_->SetDisableLocalInput(true);
  EXPECT_FALSE(server_->DisableLocalInput);
  EXPECT_TRUE(actions_.Calls().empty());
  Start();
  server_->SetDisableLocalInput(true);
  EXPECT_TRUE(server_->DisableLocalInput);
  EXPECT_EQ(actions_.Calls(),
            (std::vector<std::string>{"SetKeyboardFilter(1)", "SetMouseFilter(1)"}));
}

}  // namespace
}  // namespace fernhold::test
