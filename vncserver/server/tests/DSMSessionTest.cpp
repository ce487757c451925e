// Sessions through a real server on the recording backend with fake stream plugins (real shared
// objects): configuration across starts, sessions with instances of their own, failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vncserver/base/ByteOrder.h"
#include "vncserver/base/RfbTypes.h"
#include "vncserver/dsm/tests/FakePlugin.h"
#include "vncserver/server/tests/ServerFixture.h"

namespace fernhold::test {
namespace {

// FakePlugin gives the name of the fake plugin library that the server's DSMPluginUsed and the
// viewer's UsePlugin take. StateOf reads what that fake recorded through the server's plugin host;
// tests check it against null before using it.
std::string Fake(const char* name) { return FakePlugin(name); }
FakePluginState* StateOf(TVNCServer& server) { return FakeStateOf(server.DSMPluginHost()); }

// Each test picks its plugin before Start, because the server reads DSMPlugin and DSMPluginUsed
// when it starts.
class DSMSessionTest : public ServerTest {
 protected:
  void UsePlugin(const char* name) {
    server_->DSMPlugin = true;
    server_->DSMPluginUsed = Fake(name);
  }
  // Connects a viewer that wraps its stream in the named plugin, keyed with the server password,
  // and leaves the handshake to the caller. EXPECT is used so that a setup failure is reported and
  // the caller's own checks still run.
  std::unique_ptr<TestViewer> PluginViewer(const std::string& plugin) {
    auto viewer = std::make_unique<TestViewer>();
    EXPECT_TRUE(viewer->UsePlugin(plugin, kPassword)) << viewer->LastError();
    EXPECT_TRUE(viewer->Connect("127.0.0.1", port_)) << viewer->LastError();
    return viewer;
  }
  // Counts notifier messages equal to "VNC: " followed by the given text; messages that only
  // contain the text do not count.
  size_t Count(const std::string& message) {
    size_t n = 0;
    for (const auto& m : notifier_.Messages()) n += m == "VNC: " + message;
    return n;
  }
  // A viewer that gets the whole screen, types a key and chats, both ways.
  void Converse(TestViewer& viewer, uint32_t keysym, const std::string& chat) {
    // Hextile makes the whole-screen update go through the encoder, so screen data also passes
    // through the plugin.
    ASSERT_TRUE(viewer.SendSetEncodings({rfb::kEncodingHextile}));
    ASSERT_TRUE(viewer.WaitForUpdateCovering({0, 0, viewer.Width(), viewer.Height()}))
        << viewer.LastError();
    ASSERT_TRUE(viewer.SendKeyEvent(true, keysym));
    ASSERT_TRUE(viewer.SendKeyEvent(false, keysym));
    // Chat header is eight bytes: the type byte, three zero bytes, then the text length as
    // big-endian 32 bits. For "hello" those last bytes are 00 00 00 05. The text follows as its
    // own span.
    uint8_t header[8] = {kMsgTextChat};
    WriteBE32(header + 4, static_cast<uint32_t>(chat.size()));
    ASSERT_TRUE(viewer.SendMessage(header, {std::span(reinterpret_cast<const uint8_t*>(chat.data()),
                                                      chat.size())}));
    // Waits until the server has raised the chat with exactly this text, which shows the whole
    // message was read in step.
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard lock(events_.mutex);
      for (const auto& c : events_.chats)
        if (c.first == chat) return true;
      return false;
    }));
  }
};

// The fake records the parameter string it is given. With fake_password it gets the server
// password followed by ",server-app"; with fake_nopassword it gets "NoPassword" in the password's
// place.
TEST_F(DSMSessionTest, PluginIsToldThePasswordOnlyWhenItAsks) {
  struct Case {
    const char* plugin;
    const char* params;
  };
  for (const Case& c : std::vector<Case>{{"fake_password", "secret,server-app"},
                                         {"fake_nopassword", "NoPassword,server-app"}}) {
    // Each pass builds its own server on the fixture's platform and stops it at the end.
    TVNCServer server(platform_);
    server.Port = 0;
    server.Password = kPassword;
    server.DSMPlugin = true;
    server.DSMPluginUsed = Fake(c.plugin);
    ASSERT_TRUE(server.StartServer());
    ASSERT_NE(StateOf(server), nullptr) << c.plugin;
    EXPECT_STREQ(StateOf(server)->lastParams, c.params);
    server.StopServer();
  }
}

// Start, stop, start: startups and setParams each staying at 1 shows the plugin is loaded and
// configured once for the server component, not once per start.
TEST_F(DSMSessionTest, ConfiguredOnceAcrossStartsAndSessionsUseIt) {
  UsePlugin("fake_password");
  Start();
  server_->StopServer();
  Start();
  ASSERT_NE(StateOf(*server_), nullptr);
  EXPECT_EQ(StateOf(*server_)->startups, 1);
  EXPECT_EQ(StateOf(*server_)->setParams, 1);
  // Sessions reset their own instances, never the component's.
  auto viewer = PluginViewer(Fake("fake_password"));
  ASSERT_TRUE(viewer->Handshake(kPassword)) << viewer->LastError();
  Converse(*viewer, 'a', "hello");
  EXPECT_EQ(StateOf(*server_)->resets, 0);
}

// Naming another plugin on two restarts while one is loaded produces the "takes effect" notice
// only once. The loaded plugin keeps its first parameters.
TEST_F(DSMSessionTest, AnotherPluginNamedWhileOneIsLoadedIsSaidToWaitOnce) {
  UsePlugin("fake_password");
  Start();
  for (int i = 0; i < 2; ++i) {
    server_->StopServer();
    server_->DSMPluginUsed = Fake("fake_nopassword");
    Start();
  }
  size_t said = 0;
  for (const auto& m : notifier_.Messages())
    said += m.find("takes effect when the server component is recreated") != std::string::npos;
  EXPECT_EQ(said, 1u) << Joined(notifier_.Messages());
  EXPECT_STREQ(StateOf(*server_)->lastParams, "secret,server-app");
}

// A plugin that refuses its parameters is reported at each start (1, then 2 messages). The server
// runs without the plugin in between, and a plain viewer converses normally.
TEST_F(DSMSessionTest, RefusedConfigurationIsReportedOnceServesPlainlyAndIsRetriedAtNextStart) {
  UsePlugin("fake_refuses");
  Start();
  EXPECT_EQ(Count(kDSMNotConfigured), 1u);
  EXPECT_FALSE(server_->DSMActive());
  auto viewer = Connect();
  Converse(*viewer, 'b', "plain");
  viewer->Close();
  server_->StopServer();
  Start();
  EXPECT_EQ(Count(kDSMNotConfigured), 2u);
}

// Both a missing file and a library without a Reset export leave the server plain and still
// serving updates. Only the library is named in a message.
TEST_F(DSMSessionTest, MissingFileOrLibraryWithoutAnExportLeavesTheServerPlain) {
  for (const char* plugin : {"no_such_plugin", "fake_noreset"}) {
    UsePlugin(plugin);
    Start();
    EXPECT_FALSE(server_->DSMActive()) << plugin;
    auto viewer = Connect();
    EXPECT_TRUE(viewer->WaitForUpdateCovering({0, 0, 64, 64})) << viewer->LastError();
    server_->StopServer();
  }
  // The library is refused by name, the missing file silently.
  const auto messages = Joined(notifier_.Messages());
  EXPECT_NE(messages.find("lacks Reset"), std::string::npos) << messages;
  EXPECT_EQ(messages.find("no_such_plugin"), std::string::npos) << messages;
}

// With DSMPlugin switched off, the library stays loaded but the next start serves plain sessions;
// key events still reach the keyboard.
TEST_F(DSMSessionTest, SwitchedOffAfterALoadReadsAndWritesPlainly) {
  UsePlugin("fake_password");
  Start();
  server_->StopServer();
  server_->DSMPlugin = false;
  Start();
  EXPECT_TRUE(server_->DSMPluginHost().Loaded());
  auto viewer = Connect();
  Converse(*viewer, 'c', "plain again");
  EXPECT_TRUE(Eventually([&] { return !keyboardLog_.Events().empty(); }));
}

// Two plugin viewers each have their own plugin instance, so their streams do not mix. A plain
// viewer between them fails its handshake and leaves the other two working.
TEST_F(DSMSessionTest, ViewersWithAndWithoutThePluginDoNotDisturbEachOther) {
  UsePlugin("fake_password");
  Start();
  auto first = PluginViewer(Fake("fake_password"));
  auto second = PluginViewer(Fake("fake_password"));
  ASSERT_TRUE(first->Handshake(kPassword)) << first->LastError();
  ASSERT_TRUE(second->Handshake(kPassword)) << second->LastError();
  // A viewer without the plugin reads the plugin's bytes as the version and gives up.
  TestViewer plain;
  ASSERT_TRUE(plain.Connect("127.0.0.1", port_));
  EXPECT_FALSE(plain.Handshake(kPassword));
  plain.Close();
  Converse(*first, 'd', "first");
  Converse(*second, 'e', "second");
  // Chat from the host reaches the viewer as two units: the header, then the text.
  auto session = events_.Session(0);
  ASSERT_NE(session, nullptr);
  session->SendChatText("from the host");
  int type;
  // Framebuffer updates may arrive before the chat, so they are read past until another message
  // type comes.
  do {
    type = first->ReadMessage();
  } while (type == rfb::kFramebufferUpdate);
  ASSERT_EQ(type, kMsgServerTextChat) << first->LastError();
  // Seven more bytes after the type byte: three padding bytes, then the text length big-endian at
  // offset 3.
  auto header = first->ReadExactly(7);
  ASSERT_TRUE(header);
  auto text = first->ReadExactly(ReadBE32(header->data() + 3));
  ASSERT_TRUE(text);
  EXPECT_EQ(std::string(text->begin(), text->end()), "from the host");
}

TEST_F(DSMSessionTest, FailedTransformEndsTheSessionAndIsReported) {
  UsePlugin("fake_transform_fails");
  Start();
  // The server uses fake_transform_fails while the viewer uses fake_password, so the server's own
  // transform fails during the handshake.
  auto viewer = PluginViewer(Fake("fake_password"));
  // Two units (version, security type) go out; the challenge fails.
  EXPECT_FALSE(viewer->Handshake(kPassword));
  EXPECT_TRUE(viewer->WaitForPeerClose()) << viewer->LastError();
  EXPECT_TRUE(Eventually([&] { return Count(kDSMTransformError) == 1; }))
      << Joined(notifier_.Messages());
}

TEST_F(DSMSessionTest, UnitThatFailsToRestoreEndsTheSessionAndIsReported) {
  UsePlugin("fake_password");
  Start();
  TestViewer viewer;
  ASSERT_TRUE(viewer.Connect("127.0.0.1", port_));
  // The plugin's unit for the version is 14 bytes, longer than the plain 12-byte version string.
  ASSERT_TRUE(viewer.ReadExactly(14));  // the version as the plugin sends it
  // The version without the plugin's mark: as many bytes as the unit wants, but not its own.
  ASSERT_TRUE(viewer.SendBytes("RFB 003.008\nXY", 14));
  EXPECT_TRUE(viewer.WaitForPeerClose()) << viewer.LastError();
  EXPECT_TRUE(Eventually([&] { return Count(kDSMRestoreStep2Error) == 1; }))
      << Joined(notifier_.Messages());
}

// With MaxDSMSessions at 1, a second viewer gets version 3.6, security type 0 and a reason text.
// The slot comes back once the first session has ended.
TEST_F(DSMSessionTest, BeyondMaxDSMSessionsAViewerIsRefusedWithAReason) {
  UsePlugin("fake_password");
  server_->MaxDSMSessions = 1;
  Start();
  auto first = PluginViewer(Fake("fake_password"));
  ASSERT_TRUE(first->Handshake(kPassword)) << first->LastError();
  TestViewer refused;
  ASSERT_TRUE(refused.Connect("127.0.0.1", port_));
  EXPECT_EQ(refused.ReadServerVersion(), "RFB 003.006\n");
  ASSERT_TRUE(refused.SendClientVersion());
  EXPECT_EQ(refused.ReadSecurityType(), 0);
  const auto reason = refused.ReadFailureReason();
  ASSERT_TRUE(reason) << refused.LastError();
  EXPECT_NE(reason->find("Too many encrypted sessions"), std::string::npos);
  // The place comes back when the session ends.
  first->Close();
  ASSERT_TRUE(Eventually([&] { return ClientCount() == 0; }));
  auto next = PluginViewer(Fake("fake_password"));
  EXPECT_TRUE(next->Handshake(kPassword)) << next->LastError();
}

TEST_F(DSMSessionTest, UnitOverSixteenMiBEndsTheSession) {
  UsePlugin("fake_password");
  Start();
  auto viewer = PluginViewer(Fake("fake_password"));
  ASSERT_TRUE(viewer->Handshake(kPassword)) << viewer->LastError();
  uint8_t cut[8] = {kMsgClientCutText};
  // Announces a cut text of 16 MiB plus one byte (16777217). Only the header is sent; the server
  // closes the session on the announced size alone.
  WriteBE32(cut + 4, (16u << 20) + 1);
  ASSERT_TRUE(viewer->SendMessage(cut));
  EXPECT_TRUE(viewer->WaitForPeerClose()) << viewer->LastError();
}

}  // namespace
}  // namespace fernhold::test
