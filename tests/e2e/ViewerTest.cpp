// End to end: the fernhold program on one Xvfb, the standard TigerVNC viewer full-screen on
// another, and screenshots of both compared.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>

#include "tests/e2e/ServerProcess.h"
#include "tests/support/TestViewer.h"
#include "tests/support/ViewerHarness.h"
#include "tests/support/Xvfb.h"

namespace fernhold::test {
namespace {

// One password for the server and every viewer in this file.
constexpr char kPassword[] = "e2e-pass";

// A desktop with blocks of colour the low-colour modes can show exactly, on even coordinates so
// that halving the size averages nothing away.
void PaintDesktop(const std::string& display) {
  // Six colours, used again in the same order for the twelve blocks.
  const uint32_t colours[] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF, 0x000000, 0xFFFF00};
  FillRectangle(display, {0, 0, 1024, 768}, 0x0000FF);
  for (int i = 0; i < 12; ++i) {
    // Block i lies at x = 40 + 80i and one of three rows at y = 60, 260 or 460; block 11 ends at x
    // = 984 and the lowest row at y = 580, all within 1024x768 and all even.
    FillRectangle(display, {40 + i * 80, 60 + (i % 3) * 200, 64, 120}, colours[i % 6]);
  }
}

// The viewer password plus any extra viewer parameters, in the form the harness passes to the
// viewer.
ViewerOptions Options(std::vector<std::string> parameters = {}) {
  ViewerOptions options;
  options.password = kPassword;
  options.parameters = std::move(parameters);
  return options;
}

class ViewerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipped, not failed, on machines without the viewer.
    if (ViewerHarness::ViewerBinary().empty()) GTEST_SKIP() << "no TigerVNC viewer installed";
    ASSERT_TRUE(served_.Running());
    PaintDesktop(served_.Display());
    // Park the served pointer where the comparison leaves it out.
    WarpPointer(served_.Display(), 1000, 740);
  }
  // The viewer's own pointer sits over the served pointer's place, so one excluded area hides
  // both cursors (Xvfb's screenshots include its software cursor).
  static void ParkPointer(const Xvfb& viewerDisplay, int scale = 1) {
    // Dividing by the scale keeps the viewer's pointer over the served pointer's place on the
    // shrunk screen: at scale 2, (1000, 740) becomes (500, 370).
    WarpPointer(viewerDisplay.Display(), 1000 / scale, 740 / scale);
  }
  // Scales the area around the served pointer; the +1 makes up for integer division, so an odd
  // width of 81 becomes 41 at scale 2 and never shrinks to leave a cursor pixel outside. The list
  // is empty when no area is found.
  std::vector<PixelRect> CursorAreas(int scale = 1) {
    std::vector<PixelRect> areas;
    if (auto a = AroundPointer(served_.Display(), 40)) {
      areas.push_back({a->x / scale, a->y / scale, a->w / scale + 1, a->h / scale + 1});
    }
    return areas;
  }
  // The same size as the desktop PaintDesktop draws.
  Xvfb served_{1024, 768, 24};
  int port_ = FreeTcpPort();
  ServerProcess server_;
};

TEST_F(ViewerTest, FullColourViewerShowsTheScreenAndFollowsChanges) {
  ASSERT_TRUE(server_.Start(served_.Display(), port_, kPassword)) << server_.Output();
  Xvfb viewerDisplay(1024, 768, 24);
  ParkPointer(viewerDisplay);
  ViewerHarness viewer(viewerDisplay.Display());
  ASSERT_TRUE(viewer.Start("127.0.0.1", port_, Options()));
  // Polls screenshots of both displays for up to 30 seconds until they match outside the cursor
  // areas.
  ImageDiff diff = viewer.WaitForMatch(served_.Display(), CursorAreas(), 30000);
  EXPECT_TRUE(diff.Same()) << diff.ToString() << "\n" << viewer.Log() << server_.Output();

  // A change drawn by another X client reaches the viewer.
  const auto drawn = std::chrono::steady_clock::now();
  FillRectangle(served_.Display(), {300, 300, 200, 100}, 0x00FFFF);
  diff = viewer.WaitForMatch(served_.Display(), CursorAreas(), 30000);
  EXPECT_TRUE(diff.Same()) << diff.ToString();
  // Reported, not asserted: how long the change took to show in the viewer (screenshot polling
  // included).
  const auto shown = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - drawn);
  // Stored in the test report as a property; the printf shows the same number in the console.
  RecordProperty("change_to_viewer_ms", static_cast<int>(shown.count()));
  std::printf("change reached the viewer after %lld ms\n", static_cast<long long>(shown.count()));
  EXPECT_TRUE(viewer.Running()) << viewer.Log();

  // A clean stop: every viewer closed, exit status 0.
  EXPECT_EQ(server_.Stop(SIGTERM), 0) << server_.Output();
  // The viewer ends by itself once the server has closed its connection.
  EXPECT_TRUE(viewer.WaitForExit(10000));
}

TEST_F(ViewerTest, LowColourViewerShowsTheScreen) {
  ASSERT_TRUE(server_.Start(served_.Display(), port_, kPassword)) << server_.Output();
  Xvfb viewerDisplay(1024, 768, 24);
  ParkPointer(viewerDisplay);
  ViewerHarness viewer(viewerDisplay.Display());
  // AutoSelect=0 stops the viewer from choosing its own colour depth, so the low colour level
  // stays fixed.
  ASSERT_TRUE(viewer.Start("127.0.0.1", port_,
                           Options({"AutoSelect=0", "FullColor=0", "LowColorLevel=2"})));
  ImageDiff diff = viewer.WaitForMatch(served_.Display(), CursorAreas(), 30000);
  EXPECT_TRUE(diff.Same()) << diff.ToString() << "\n" << viewer.Log();
  // Even coordinates and size again, so the low-colour comparison stays exact.
  FillRectangle(served_.Display(), {500, 100, 64, 64}, 0xFF00FF);
  diff = viewer.WaitForMatch(served_.Display(), CursorAreas(), 30000);
  EXPECT_TRUE(diff.Same()) << diff.ToString();
}

TEST_F(ViewerTest, HalfScaleShowsTheHalvedScreen) {
  ASSERT_TRUE(server_.Start(served_.Display(), port_, kPassword, {{"ServerScale", "2"}}))
      << server_.Output();
  // Half of 1024x768, so the full-screen viewer shows exactly the halved screen.
  Xvfb viewerDisplay(512, 384, 24);
  ParkPointer(viewerDisplay, 2);
  ViewerHarness viewer(viewerDisplay.Display());
  ASSERT_TRUE(viewer.Start("127.0.0.1", port_, Options()));
  // Keeps the top-left pixel of each 2x2 block, e.g. half (10, 5) is full (20, 10); this equals
  // any averaging only because the blocks lie on even coordinates, so each 2x2 block is one
  // colour.
  auto halved = [&]() -> std::optional<Screenshot> {
    auto full = TakeScreenshot(served_.Display());
    if (!full) return std::nullopt;
    Screenshot half{512, 384, std::vector<uint32_t>(512 * 384)};
    for (int y = 0; y < 384; ++y)
      for (int x = 0; x < 512; ++x) half.pixels[static_cast<size_t>(y) * 512 + x] = full->At(2 * x, 2 * y);
    return half;
  };
  ImageDiff diff;
  // Thirty one-second tries, each with a fresh halved screenshot, so a served screen that changed
  // meanwhile is compared anew.
  for (int attempt = 0; attempt < 30; ++attempt) {
    auto expected = halved();
    ASSERT_TRUE(expected);
    diff = viewer.WaitForMatch(*expected, CursorAreas(2), 1000);
    if (diff.Same()) break;
  }
  EXPECT_TRUE(diff.Same()) << diff.ToString() << "\n" << viewer.Log();
}

TEST_F(ViewerTest, WrongPasswordIsRefused) {
  ASSERT_TRUE(server_.Start(served_.Display(), port_, kPassword)) << server_.Output();
  TestViewer v;
  ASSERT_TRUE(v.Connect("127.0.0.1", port_));
  ASSERT_TRUE(v.ReadServerVersion());
  ASSERT_TRUE(v.SendClientVersion());
  // In RFB, security type 2 is VNC authentication; a result word of 1 is a failed authentication.
  ASSERT_EQ(v.ReadSecurityType(), 2);
  EXPECT_EQ(v.AuthenticateVnc("wrong"), 1u);
  EXPECT_EQ(server_.Stop(SIGINT), 0);
}

// What a viewer writes reaches the host's log as one line that drives no terminal.
TEST_F(ViewerTest, ViewerTextIsPrintedEscaped) {
  ASSERT_TRUE(server_.Start(served_.Display(), port_, kPassword)) << server_.Output();
  TestViewer v;
  ASSERT_TRUE(v.Connect("127.0.0.1", port_));
  ASSERT_TRUE(v.Handshake(kPassword)) << v.LastError();
  // An escape sequence and a CR LF followed by text shaped like one of the program's own log
  // lines.
  const std::string text = "\x1b[31mred\r\nViewer 4242 connected from 6.6.6.6";
  // The chat message: type 11, three padding bytes, a four-byte big-endian length whose last byte
  // carries the size, since the text is shorter than 256 bytes.
  std::vector<uint8_t> chat = {11, 0, 0, 0, 0, 0, 0, uint8_t(text.size())};
  chat.insert(chat.end(), text.begin(), text.end());
  ASSERT_TRUE(v.SendBytes(chat));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // "Chat (" in the output shows that the logged line has arrived.
  while (server_.Output().find("Chat (") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string output = server_.Output();
  // Control characters must come out as backslash escapes, the whole text on one line ending in a
  // single newline.
  EXPECT_NE(output.find("\\x1b[31mred\\r\\nViewer 4242 connected from 6.6.6.6\n"),
            std::string::npos)
      << output;
  EXPECT_EQ(output.find("\nViewer 4242"), std::string::npos) << "a forged line";
  EXPECT_EQ(output.find('\x1b'), std::string::npos) << "a raw escape sequence";
  EXPECT_EQ(server_.Stop(SIGINT), 0);
}

TEST_F(ViewerTest, ZrleViewerDecodesTheScreenOverSeveralUpdates) {
  ASSERT_TRUE(server_.Start(served_.Display(), port_, kPassword)) << server_.Output();
  TestViewer v;
  ASSERT_TRUE(v.Connect("127.0.0.1", port_));
  ASSERT_TRUE(v.Handshake(kPassword));
  // Encodings in order of preference: in RFB, 16 is ZRLE, 5 Hextile and 0 Raw.
  ASSERT_TRUE(v.SendSetEncodings({16, 5, 0}));
  auto matches = [&](const TestViewer& tv) {
    auto shot = TakeScreenshot(served_.Display());
    if (!shot) return false;
    // The test viewer's own decoded framebuffer, compared with the served screen.
    Screenshot got{tv.Width(), tv.Height(), tv.Framebuffer()};
    return CompareImages(*shot, got, CursorAreas()).Same();
  };
  ASSERT_TRUE(v.WaitForUpdateCovering({0, 0, 1024, 768}, 10000));
  EXPECT_TRUE(v.WaitUntil(matches, 10000));
  for (int i = 0; i < 3; ++i) {
    // The colour is 0x102030 times 3, 4 or 5, that is 0x306090, 0x4080C0 and 0x50A0F0; no byte
    // overflows into the next.
    FillRectangle(served_.Display(), {100 + i * 150, 500, 120, 90}, 0x102030u * (i + 3));
    EXPECT_TRUE(v.WaitUntil(matches, 10000)) << "change " << i;
  }
  // Only the rectangles of the last update are checked: each must be ZRLE.
  for (auto& r : v.LastUpdateRects()) EXPECT_EQ(r.encoding, 16);
}

// The X server going away must end the program with a message, not hang it or kill it.
TEST(DisplayLossTest, ProgramStopsWithAMessageWhenItsDisplayDies) {
  // Held through a pointer so the X server can be stopped in the middle of the test.
  auto served = std::make_unique<Xvfb>(640, 480, 24);
  ASSERT_TRUE(served->Running());
  const int port = FreeTcpPort();
  ServerProcess server;
  ASSERT_TRUE(server.Start(served->Display(), port, kPassword)) << server.Output();
  TestViewer v;
  ASSERT_TRUE(v.Connect("127.0.0.1", port));
  ASSERT_TRUE(v.Handshake(kPassword));
  ASSERT_TRUE(v.WaitForUpdateCovering({0, 0, 640, 480}));
  // Stops the X server while a viewer is connected.
  served.reset();
  // The program must end on its own with status 1 within 30 seconds.
  EXPECT_EQ(server.WaitForExit(30000), 1) << server.Output();
  EXPECT_NE(server.Output().find("the display is gone"), std::string::npos) << server.Output();
  EXPECT_TRUE(v.WaitForPeerClose());
}

}  // namespace
}  // namespace fernhold::test
