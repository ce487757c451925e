// The test viewer against scripted servers that send exactly the bytes a test chooses.
#include "tests/support/TestViewer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/unit/Deflater.h"
#include "tests/unit/ScriptedServer.h"

namespace fernhold::test {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes U16(int v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
Bytes U32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}
Bytes RectHeader(int x, int y, int w, int h, int32_t encoding) {
  return Cat({U16(x), U16(y), U16(w), U16(h), U32(static_cast<uint32_t>(encoding))});
}

// The server side of a handshake: 3.6, VNC authentication, ServerInit of 64x48 in Format32.
struct Handshake {
  std::string clientVersion;
  int shared = -1;
  bool Run(Peer& peer, const std::string& password, uint32_t result = 0) {
    peer.Send(std::string("RFB 003.006\n"));
    auto version = peer.Recv(12);
    clientVersion.assign(version.begin(), version.end());
    peer.SendU32(2);
    std::array<uint8_t, 16> challenge{};
    for (size_t i = 0; i < 16; ++i) challenge[i] = static_cast<uint8_t>(200 - i);
    peer.Send(challenge.data(), 16);
    auto response = peer.Recv(16);
    auto expected = VncChallengeResponse(challenge, password);
    if (response != Bytes(expected.begin(), expected.end())) result = 1;
    peer.SendU32(result);
    if (result != 0) return false;
    auto flag = peer.Recv(1);
    if (flag.empty()) return false;
    shared = flag[0];
    Bytes format(16);
    Format32().ToWire(format.data());
    return peer.Send(Cat({U16(64), U16(48), format, U32(4), {'d', 'e', 's', 'k'}}));
  }
};

void IdleUntilStopped(const ScriptedServer& server) {
  while (!server.Stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Scripts that return leave the connection open; this orders their writes before the test's reads.
void WaitUntilFinished(const ScriptedServer& server) {
  while (!server.Finished()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST(TestViewerTest, HandshakeAuthenticatesAndReadsServerInit) {
  Handshake hs;
  ScriptedServer server([&](Peer& peer) { hs.Run(peer, "pass"); });
  TestViewer viewer;
  ASSERT_TRUE(viewer.Connect("127.0.0.1", server.Port())) << viewer.LastError();
  ASSERT_TRUE(viewer.Handshake("pass", false)) << viewer.LastError();
  EXPECT_EQ(viewer.Width(), 64);
  EXPECT_EQ(viewer.Height(), 48);
  EXPECT_EQ(viewer.Format(), Format32());
  EXPECT_EQ(viewer.ServerInit().name, "desk");
  EXPECT_EQ(viewer.ServerInit().bytes.size(), 28u);
  WaitUntilFinished(server);
  EXPECT_EQ(hs.clientVersion, "RFB 003.008\n");
  EXPECT_EQ(hs.shared, 0);
}

TEST(TestViewerTest, RefusalsEndTheHandshakeWithTheirReason) {
  struct Case {
    const char* name;
    std::function<void(Peer&)> script;
    const char* error;
  };
  const Case cases[] = {
      {"wrong password", [](Peer& peer) { Handshake().Run(peer, "other"); }, "authentication failed"},
      {"connection refused",
       [](Peer& peer) {
         peer.Send(std::string("RFB 003.006\n"));
         peer.Recv(12);
         peer.Send(Cat({U32(0), U32(4), {'n', 'o', 'p', 'e'}}));
       },
       "nope"},
      {"server closes", [](Peer& peer) { peer.Close(); }, "closed the connection"},
  };
  for (const auto& c : cases) {
    ScriptedServer server(c.script);
    TestViewer viewer;
    ASSERT_TRUE(viewer.Connect("127.0.0.1", server.Port())) << viewer.LastError();
    EXPECT_FALSE(viewer.Handshake("pass")) << c.name;
    EXPECT_NE(viewer.LastError().find(c.error), std::string::npos) << c.name << ": " << viewer.LastError();
  }
}

TEST(TestViewerTest, ClientMessagesHaveTheirWireLayout) {
  Bytes received;
  ScriptedServer server([&](Peer& peer) {
    if (!Handshake().Run(peer, "pass")) return;
    received = peer.Recv(20 + 12 + 10 + 8 + 6 + 11);
  });
  TestViewer viewer;
  ASSERT_TRUE(viewer.Connect("127.0.0.1", server.Port())) << viewer.LastError();
  ASSERT_TRUE(viewer.Handshake("pass")) << viewer.LastError();
  ASSERT_TRUE(viewer.SendSetPixelFormat(Format16(true)));
  ASSERT_TRUE(viewer.SendSetEncodings({16, -239}));
  ASSERT_TRUE(viewer.SendUpdateRequest(true, 1, 2, 300, 400));
  ASSERT_TRUE(viewer.SendKeyEvent(true, 0xFF0D));
  ASSERT_TRUE(viewer.SendPointerEvent(5, 640, 2));
  ASSERT_TRUE(viewer.SendClientCutText("abc"));
  WaitUntilFinished(server);
  const Bytes expected = {
      0, 0, 0, 0, 16, 16, 1, 1, 0, 31, 0, 63, 0, 31, 11, 5, 0, 0, 0, 0,  // SetPixelFormat
      2, 0, 0, 2, 0, 0, 0, 16, 0xFF, 0xFF, 0xFF, 0x11,                   // SetEncodings
      3, 1, 0, 1, 0, 2, 0x01, 0x2C, 0x01, 0x90,                          // FramebufferUpdateRequest
      4, 1, 0, 0, 0, 0, 0xFF, 0x0D,                                      // KeyEvent
      5, 5, 0x02, 0x80, 0, 2,                                            // PointerEvent
      6, 0, 0, 0, 0, 0, 0, 3, 'a', 'b', 'c'};                            // ClientCutText
  EXPECT_EQ(received, expected);
  EXPECT_EQ(viewer.Format(), Format16(true));
}

TEST(TestViewerTest, AppliesRawHextileAndZrleRectanglesOfOneUpdate) {
  // 32 bpp little-endian: Raw 2x1 at (0,0), a solid Hextile 4x4 at (10,10), a solid ZRLE 5x5
  // at (20,20), with a Bell before the update that ReadUpdate must step over.
  const Bytes update = Cat({{0, 0}, U16(3),                                                   //
                            RectHeader(0, 0, 2, 1, 0), {0x33, 0x22, 0x11, 0, 0xFF, 0, 0, 0},  //
                            RectHeader(10, 10, 4, 4, 5), {2, 0x00, 0x80, 0x00, 0},            //
                            RectHeader(20, 20, 5, 5, 16), Deflater().Rect({1, 0x00, 0x00, 0xFF})});
  Bytes request;
  ScriptedServer server([&](Peer& peer) {
    if (!Handshake().Run(peer, "pass")) return;
    request = peer.Recv(10);
    peer.Send(Cat({{2}, update}));
  });
  TestViewer viewer;
  ASSERT_TRUE(viewer.Connect("127.0.0.1", server.Port())) << viewer.LastError();
  ASSERT_TRUE(viewer.Handshake("pass")) << viewer.LastError();
  ASSERT_TRUE(viewer.SendUpdateRequest(false));
  ASSERT_TRUE(viewer.ReadUpdate()) << viewer.LastError();
  WaitUntilFinished(server);
  EXPECT_EQ(request, (Bytes{3, 0, 0, 0, 0, 0, 0, 64, 0, 48}));
  EXPECT_EQ(viewer.BellsReceived(), 1);
  EXPECT_EQ(viewer.LastMessage(), update);
  EXPECT_EQ(viewer.Rgb(0, 0), 0x112233u);
  EXPECT_EQ(viewer.Rgb(1, 0), 0x0000FFu);
  EXPECT_EQ(viewer.Rgb(2, 0), 0x000000u);
  EXPECT_EQ(viewer.Rgb(13, 13), 0x008000u);
  EXPECT_EQ(viewer.Rgb(14, 14), 0x000000u);
  EXPECT_EQ(viewer.Rgb(24, 24), 0xFF0000u);
  ASSERT_EQ(viewer.LastUpdateRects().size(), 3u);
  const UpdateRect& hextile = viewer.LastUpdateRects()[1];
  EXPECT_EQ(hextile.rect, (PixelRect{10, 10, 4, 4}));
  EXPECT_EQ(hextile.encoding, 5);
  EXPECT_EQ(Bytes(update.begin() + hextile.dataOffset, update.begin() + hextile.dataOffset + hextile.dataLength),
            (Bytes{2, 0x00, 0x80, 0x00, 0}));
}

TEST(TestViewerTest, BadUpdatesFailWithTheRectangleNamed) {
  struct Case {
    const char* name;
    Bytes update;
    const char* error;
  };
  const Case cases[] = {
      {"outside the framebuffer", Cat({{0, 0}, U16(1), RectHeader(60, 0, 8, 1, 0), Bytes(32, 0)}),
       "outside the 64x48"},
      {"unknown encoding", Cat({{0, 0}, U16(1), RectHeader(0, 0, 1, 1, 7), Bytes(4, 0)}),
       "encoding not supported"},
      {"hextile without a background", Cat({{0, 0}, U16(1), RectHeader(0, 0, 4, 4, 5), {0}}),
       "background carried over"},
  };
  for (const auto& c : cases) {
    ScriptedServer server([&](Peer& peer) {
      if (!Handshake().Run(peer, "pass")) return;
      peer.Send(c.update);
      IdleUntilStopped(server);
    });
    TestViewer viewer;
    ASSERT_TRUE(viewer.Connect("127.0.0.1", server.Port())) << viewer.LastError();
    ASSERT_TRUE(viewer.Handshake("pass")) << viewer.LastError();
    EXPECT_FALSE(viewer.ReadUpdate(2000)) << c.name;
    EXPECT_NE(viewer.LastError().find(c.error), std::string::npos) << c.name << ": " << viewer.LastError();
    EXPECT_NE(viewer.LastError().find("rectangle 0 of 1"), std::string::npos) << viewer.LastError();
  }
}

TEST(TestViewerTest, SilenceTimesOutAndACloseIsSeen) {
  std::atomic<bool> closeNow{false};
  ScriptedServer server([&](Peer& peer) {
    if (!Handshake().Run(peer, "pass")) return;
    while (!closeNow && !server.Stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    peer.Send(Bytes{2, 2});  // two bells, then goodbye
    peer.Close();
  });
  TestViewer viewer;
  ASSERT_TRUE(viewer.Connect("127.0.0.1", server.Port())) << viewer.LastError();
  ASSERT_TRUE(viewer.Handshake("pass")) << viewer.LastError();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(viewer.ReadUpdate(300));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(290));
  EXPECT_LT(waited, std::chrono::milliseconds(2000));
  EXPECT_NE(viewer.LastError().find("timed out"), std::string::npos) << viewer.LastError();
  EXPECT_TRUE(viewer.NothingArrives(50)) << viewer.LastError();
  EXPECT_FALSE(viewer.IsClosedByPeer());

  closeNow = true;
  size_t discarded = 0;
  EXPECT_TRUE(viewer.WaitForPeerClose(2000, &discarded)) << viewer.LastError();
  EXPECT_EQ(discarded, 2u);
  EXPECT_TRUE(viewer.IsClosedByPeer());
  EXPECT_FALSE(viewer.ReadExactly(1, 100).has_value());
}

TEST(TestViewerTest, WaitForUpdateCoveringKeepsRequestingUntilTheAreaIsPainted) {
  // Each request is answered with the next 16-pixel band of rows, so covering rows 0..40
  // takes three updates.
  ScriptedServer server([&](Peer& peer) {
    if (!Handshake().Run(peer, "pass")) return;
    for (int band = 0; !server.Stopping(); ++band) {
      if (peer.Recv(10, 200).empty()) continue;
      Bytes pixels(64 * 16 * 4, static_cast<uint8_t>(band + 1));
      peer.Send(Cat({{0, 0}, U16(1), RectHeader(0, band * 16 % 48, 64, 16, 0), pixels}));
    }
  });
  TestViewer viewer;
  ASSERT_TRUE(viewer.Connect("127.0.0.1", server.Port())) << viewer.LastError();
  ASSERT_TRUE(viewer.Handshake("pass")) << viewer.LastError();
  ASSERT_TRUE(viewer.WaitForUpdateCovering({0, 0, 64, 41})) << viewer.LastError();
  EXPECT_EQ(viewer.UpdatesReceived(), 3);
  EXPECT_EQ(viewer.Rgb(0, 40), 0x030303u);
}

}  // namespace
}  // namespace fernhold::test
