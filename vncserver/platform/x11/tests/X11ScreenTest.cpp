#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "vncserver/platform/x11/X11Screen.h"

namespace fernhold::platform {
namespace {
// Named before Xlib's headers turn None into a macro.
constexpr ScreenNotice::Kind kNothing = ScreenNotice::Kind::None;
using Shape = CursorShape;
}  // namespace
}  // namespace fernhold::platform

#include <X11/extensions/XTest.h>

#include "tests/support/Xvfb.h"
#include "vncserver/platform/x11/X11Errors.h"
#include "vncserver/platform/x11/tests/TestClient.h"

namespace fernhold::platform {
namespace {

using test::TestClient;
using test::WaitUntil;
using test::Xvfb;
using Kind = ScreenNotice::Kind;

// One server per depth, shared by the tests that do not stop it.
Xvfb& SharedServer(int depth) {
  static std::map<int, std::unique_ptr<Xvfb>> servers;
  auto& server = servers[depth];
  if (!server) server = std::make_unique<Xvfb>(640, 480, depth);
  return *server;
}

// Takes notices until one satisfies wanted or the time is up; returns every notice seen.
std::vector<ScreenNotice> NoticesUntil(
    X11Screen& screen, const std::function<bool(const ScreenNotice&)>& wanted,
    std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
  std::vector<ScreenNotice> seen;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    for (ScreenNotice n = screen.NextNotice(); n.kind != kNothing; n = screen.NextNotice()) {
      seen.push_back(n);
      if (wanted(n)) return seen;
    }
    screen.WaitForNotice(50);
  }
  return seen;
}

bool Has(const std::vector<ScreenNotice>& notices, Kind kind) {
  for (const auto& n : notices) {
    if (n.kind == kind) return true;
  }
  return false;
}

void Drain(X11Screen& screen) {
  NoticesUntil(
      screen, [](const ScreenNotice&) { return false; }, std::chrono::milliseconds(200));
}

TEST(X11ScreenFormat, SizeAndMasksComeFromTheVisual) {
  struct Case {
    int depth;
    int bitsPerPixel;
    uint32_t red, green, blue;
  };
  for (Case c :
       {Case{24, 32, 0xFF0000, 0x00FF00, 0x0000FF}, Case{16, 16, 0xF800, 0x07E0, 0x001F}}) {
    SCOPED_TRACE(c.depth);
    Xvfb& server = SharedServer(c.depth);
    ASSERT_TRUE(server.Running());
    X11Screen screen(server.Display());
    std::string error;
    ASSERT_TRUE(screen.Open(error)) << error;
    EXPECT_EQ(screen.Width(), 640);
    EXPECT_EQ(screen.Height(), 480);
    ScreenFormat format = screen.Format();
    EXPECT_EQ(format.bitsPerPixel, c.bitsPerPixel);
    EXPECT_EQ(format.redMask, c.red);
    EXPECT_EQ(format.greenMask, c.green);
    EXPECT_EQ(format.blueMask, c.blue);
    EXPECT_TRUE(format.trueColour);
  }
}

TEST(X11ScreenFormat, PaletteDisplayIsRefusedWithAClearMessage) {
  Xvfb server(320, 240, 8);
  ASSERT_TRUE(server.Running());
  X11Screen screen(server.Display());
  std::string error;
  EXPECT_FALSE(screen.Open(error));
  EXPECT_NE(error.find("PseudoColor"), std::string::npos) << error;
  EXPECT_NE(error.find("depth 24"), std::string::npos) << error;
  EXPECT_FALSE(screen.Capture({0, 0, 1, 1}, nullptr, 0));
}

TEST(X11ScreenFormat, MissingDisplayIsNamedInTheMessage) {
  X11Screen screen(":64999");
  std::string error;
  EXPECT_FALSE(screen.Open(error));
  EXPECT_NE(error.find(":64999"), std::string::npos) << error;
  EXPECT_FALSE(screen.Lost());
}

// Capture must give exactly what a client drew, at the same place of the caller's image, and
// leave the rest of the image alone, whichever way the pixels travel.
struct CaptureCase {
  const char* name;
  int depth;
  X11Screen::Options options;
  bool expectShm;
};

class X11ScreenCapture : public ::testing::TestWithParam<CaptureCase> {};

TEST_P(X11ScreenCapture, EqualsWhatAClientDrew) {
  const CaptureCase& c = GetParam();
  Xvfb& server = SharedServer(c.depth);
  ASSERT_TRUE(server.Running());
  X11Screen screen(server.Display(), c.options);
  std::string error;
  ASSERT_TRUE(screen.Open(error)) << error;
  EXPECT_EQ(screen.UsingShm(), c.expectShm);

  const bool deep = c.depth == 24;
  const unsigned long background = deep ? 0x203040 : 0x2104;
  const unsigned long block = deep ? 0xFF8000 : 0xFC00;
  const unsigned long dot = deep ? 0x00FFFF : 0x07FF;
  TestClient client(server.Display());
  client.Fill(0, 0, 640, 480, background);
  client.Fill(10, 20, 100, 50, block);
  client.Fill(200, 100, 1, 1, dot);

  const int bytes = screen.Format().bitsPerPixel / 8;
  const int stride = 640 * bytes;
  std::vector<uint8_t> image(static_cast<size_t>(stride) * 480, 0xAB);
  const TVNCRectItem area{5, 15, 205, 105};
  ASSERT_TRUE(screen.Capture(area, image.data(), stride));

  auto pixelAt = [&](int x, int y) {
    const uint8_t* p = image.data() + static_cast<size_t>(y) * stride + x * bytes;
    return bytes == 4 ? uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24)
                      : uint32_t(p[0] | p[1] << 8);
  };
  const uint32_t untouched = bytes == 4 ? 0xABABABAB : 0xABAB;
  const uint32_t mask = deep ? 0xFFFFFF : 0xFFFF;
  int wrong = 0;
  for (int y = 0; y < 480 && wrong < 5; ++y) {
    for (int x = 0; x < 640 && wrong < 5; ++x) {
      uint32_t expected = untouched;
      if (x >= area.Left && x < area.Right && y >= area.Top && y < area.Bottom) {
        expected = static_cast<uint32_t>(background);
        if (x >= 10 && x < 110 && y >= 20 && y < 70) expected = static_cast<uint32_t>(block);
        if (x == 200 && y == 100) expected = static_cast<uint32_t>(dot);
      }
      uint32_t got = pixelAt(x, y);
      if (expected != untouched) got &= mask;  // the pad byte of a 32-bit pixel is undefined
      if (got != expected) {
        ++wrong;
        ADD_FAILURE() << "pixel (" << x << ", " << y << ") is " << std::hex << got << ", expected "
                      << expected;
      }
    }
  }
}

X11Screen::Options WithShm(bool useShm, size_t segmentBytes = size_t{32} << 20,
                           bool failAttach = false) {
  X11Screen::Options options;
  options.useShm = useShm;
  options.maxSegmentBytes = segmentBytes;
  options.failShmAttach = failAttach;
  return options;
}

INSTANTIATE_TEST_SUITE_P(
    Paths, X11ScreenCapture,
    ::testing::Values(CaptureCase{"Shm24", 24, WithShm(true), true},
                      CaptureCase{"ShmInBands24", 24, WithShm(true, 640 * 4 * 7), true},
                      CaptureCase{"GetImage24", 24, WithShm(false), false},
                      CaptureCase{"AttachFails24", 24, WithShm(true, size_t{32} << 20, true),
                                  false},
                      CaptureCase{"Shm16", 16, WithShm(true), true},
                      CaptureCase{"ShmInBands16", 16, WithShm(true, 640 * 2 * 3), true},
                      CaptureCase{"GetImage16", 16, WithShm(false), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(X11ScreenCaptureBounds, RectangleOutsideTheScreenIsRefused) {
  Xvfb& server = SharedServer(24);
  X11Screen screen(server.Display());
  std::string error;
  ASSERT_TRUE(screen.Open(error)) << error;
  std::vector<uint8_t> image(640 * 4 * 480);
  EXPECT_FALSE(screen.Capture({600, 400, 700, 480}, image.data(), 640 * 4));
  EXPECT_TRUE(screen.Capture({0, 0, 0, 0}, image.data(), 640 * 4));
  EXPECT_TRUE(screen.UsingShm());
}

class X11ScreenNotices : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Running());
    std::string error;
    ASSERT_TRUE(screen_.Open(error)) << error;
    ASSERT_TRUE(screen_.NoticesAvailable());
    ASSERT_TRUE(screen_.StartNotices());
    Drain(screen_);
  }
  Xvfb server_{640, 480, 24};
  X11Screen screen_{server_.Display()};
  TestClient client_{server_.Display()};
};

TEST_F(X11ScreenNotices, DrawingGivesItsRectangle) {
  client_.Fill(30, 40, 50, 60, 0x112233);
  auto notices = NoticesUntil(screen_, [](const ScreenNotice& n) {
    return n.kind == Kind::Rect && n.rect == TVNCRectItem{30, 40, 80, 100};
  });
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(notices.back().rect, (TVNCRectItem{30, 40, 80, 100}));

  // Reports keep coming for the same place after the server's region was reset.
  client_.Fill(30, 40, 50, 60, 0x445566);
  notices = NoticesUntil(screen_, [](const ScreenNotice& n) {
    return n.kind == Kind::Rect && n.rect == TVNCRectItem{30, 40, 80, 100};
  });
  EXPECT_TRUE(Has(notices, Kind::Rect));

  screen_.StopNotices();
  Drain(screen_);
  client_.Fill(0, 0, 10, 10, 0);
  notices = NoticesUntil(
      screen_, [](const ScreenNotice&) { return false; }, std::chrono::milliseconds(300));
  EXPECT_FALSE(Has(notices, Kind::Rect));
}

TEST_F(X11ScreenNotices, WindowsAreSeenInNoticesAndCaptures) {
  // Applications draw into their own windows, not the root: both must still reach us, in
  // screen coordinates.
  ::Display* d = client_.Get();
  Window window = XCreateSimpleWindow(d, client_.Root(), 200, 150, 100, 80, 0, 0, 0x0000C0);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  XChangeWindowAttributes(d, window, CWOverrideRedirect, &attributes);
  XMapWindow(d, window);
  GC gc = XCreateGC(d, window, 0, nullptr);
  XSetForeground(d, gc, 0xE0E000);
  XFillRectangle(d, window, gc, 10, 10, 20, 20);
  XFreeGC(d, gc);
  XSync(d, False);

  auto notices = NoticesUntil(screen_, [](const ScreenNotice& n) {
    return n.kind == Kind::Rect && n.rect == TVNCRectItem{210, 160, 230, 180};
  });
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(notices.back().rect, (TVNCRectItem{210, 160, 230, 180}));

  std::vector<uint8_t> image(640 * 4 * 480);
  ASSERT_TRUE(screen_.Capture({200, 150, 300, 230}, image.data(), 640 * 4));
  auto pixel = [&](int x, int y) {
    uint32_t value;
    std::memcpy(&value, image.data() + static_cast<size_t>(y) * 640 * 4 + x * 4, 4);
    return value & 0xFFFFFF;
  };
  EXPECT_EQ(pixel(205, 155), 0x0000C0u);
  EXPECT_EQ(pixel(215, 165), 0xE0E000u);
  XDestroyWindow(d, window);
  XSync(d, False);
}

TEST_F(X11ScreenNotices, CursorChangeIsNoticedAndItsImageRead) {
  // A 4 x 3 cursor: the top row opaque, the rest transparent; hotspot (1, 2).
  ::Display* d = client_.Get();
  const char source[] = {0x0F, 0x00, 0x00};
  const char mask[] = {0x0F, 0x00, 0x00};
  Pixmap sourceBits = XCreateBitmapFromData(d, client_.Root(), source, 4, 3);
  Pixmap maskBits = XCreateBitmapFromData(d, client_.Root(), mask, 4, 3);
  XColor red{}, black{};
  red.red = 0xFFFF;
  red.flags = black.flags = DoRed | DoGreen | DoBlue;
  Cursor cursor = XCreatePixmapCursor(d, sourceBits, maskBits, &red, &black, 1, 2);
  XDefineCursor(d, client_.Root(), cursor);
  XSync(d, False);

  auto notices =
      NoticesUntil(screen_, [](const ScreenNotice& n) { return n.kind == Kind::Cursor; });
  EXPECT_TRUE(Has(notices, Kind::Cursor));

  Shape shape;
  ASSERT_TRUE(screen_.CurrentCursor(shape));
  ASSERT_EQ(shape.width, 4);
  ASSERT_EQ(shape.height, 3);
  EXPECT_EQ(shape.hotX, 1);
  EXPECT_EQ(shape.hotY, 2);
  ASSERT_EQ(shape.argb.size(), 12u);
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(shape.argb[static_cast<size_t>(i)], i < 4 ? 0xFFFF0000u : 0u) << "pixel " << i;
  }
  XFreeCursor(d, cursor);
  XFreePixmap(d, sourceBits);
  XFreePixmap(d, maskBits);
}

TEST_F(X11ScreenNotices, LocalPointerMotionIsNoticedAndPositionRead) {
  ::Display* d = client_.Get();
  XTestFakeMotionEvent(d, 0, 300, 200, CurrentTime);
  XSync(d, False);
  auto notices =
      NoticesUntil(screen_, [](const ScreenNotice& n) { return n.kind == Kind::PointerMoved; });
  EXPECT_TRUE(Has(notices, Kind::PointerMoved));
  int x = -1, y = -1;
  ASSERT_TRUE(screen_.PointerPosition(x, y));
  EXPECT_EQ(x, 300);
  EXPECT_EQ(y, 200);
}

TEST_F(X11ScreenNotices, RootResizeAsksForReinitialisation) {
  ::Display* d = client_.Get();
  auto sendConfigure = [&](int width, int height) {
    XEvent event{};
    event.xconfigure.type = ConfigureNotify;
    event.xconfigure.event = event.xconfigure.window = client_.Root();
    event.xconfigure.width = width;
    event.xconfigure.height = height;
    XSendEvent(d, client_.Root(), False, StructureNotifyMask, &event);
    XSync(d, False);
  };
  sendConfigure(640, 480);  // same size: nothing to do
  auto notices = NoticesUntil(
      screen_, [](const ScreenNotice&) { return false; }, std::chrono::milliseconds(300));
  EXPECT_FALSE(Has(notices, Kind::ScreenChanged));
  sendConfigure(800, 600);
  notices =
      NoticesUntil(screen_, [](const ScreenNotice& n) { return n.kind == Kind::ScreenChanged; });
  EXPECT_TRUE(Has(notices, Kind::ScreenChanged));
}

TEST_F(X11ScreenNotices, WakeEndsAWaitPromptlyAndIsQueuedOnce) {
  using Clock = std::chrono::steady_clock;
  std::jthread waker([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    screen_.Wake();
    screen_.Wake();
  });
  auto start = Clock::now();
  screen_.WaitForNotice(10000);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  waker.join();
  EXPECT_EQ(screen_.NextNotice().kind, Kind::Wake);
  EXPECT_EQ(screen_.NextNotice().kind, kNothing);

  // A wake-up that came before the wait is not lost.
  screen_.Wake();
  start = Clock::now();
  screen_.WaitForNotice(10000);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(screen_.NextNotice().kind, Kind::Wake);

  // Nothing pending: the timeout holds.
  start = Clock::now();
  screen_.WaitForNotice(150);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(140));
}

TEST(X11ScreenNoticeSetup, NeedsAnOpenScreenAndSurvivesReopening) {
  Xvfb& server = SharedServer(24);
  X11Screen screen(server.Display());
  EXPECT_TRUE(screen.NoticesAvailable());  // asked before Open, over a connection of its own
  EXPECT_FALSE(screen.StartNotices());
  std::string error;
  ASSERT_TRUE(screen.Open(error)) << error;
  ASSERT_TRUE(screen.StartNotices());
  screen.CloseScreen();
  ASSERT_TRUE(screen.Open(error)) << error;
  ASSERT_TRUE(screen.StartNotices());
  Drain(screen);
  TestClient client(server.Display());
  client.Fill(1, 2, 3, 4, 0);
  auto notices = NoticesUntil(screen, [](const ScreenNotice& n) {
    return n.kind == Kind::Rect && n.rect == TVNCRectItem{1, 2, 4, 6};
  });
  EXPECT_TRUE(Has(notices, Kind::Rect));
}

// The X server going away must leave this process running, with Lost() telling the caller.
class X11ScreenLoss : public ::testing::TestWithParam<bool> {};

TEST_P(X11ScreenLoss, ServerGoingAwayIsReportedNotFatal) {
  const bool waitFirst = GetParam();
  auto server = std::make_unique<Xvfb>(320, 240, 24);
  ASSERT_TRUE(server->Running());
  X11Screen screen(server->Display());
  std::string error;
  ASSERT_TRUE(screen.Open(error)) << error;
  ASSERT_TRUE(screen.StartNotices());
  std::vector<uint8_t> image(320 * 4 * 240);
  ASSERT_TRUE(screen.Capture({0, 0, 320, 240}, image.data(), 320 * 4));
  EXPECT_FALSE(screen.Lost());

  server.reset();
  if (waitFirst) {
    // The capture thread's way: the dead connection wakes the wait, the next look sees it.
    auto start = std::chrono::steady_clock::now();
    screen.WaitForNotice(5000);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    int taken = 0;
    while (screen.NextNotice().kind != kNothing && taken < 1000) ++taken;
  } else {
    EXPECT_FALSE(screen.Capture({0, 0, 320, 240}, image.data(), 320 * 4));
  }
  EXPECT_TRUE(screen.Lost());
  EXPECT_FALSE(screen.Capture({0, 0, 10, 10}, image.data(), 320 * 4));
  int x, y;
  EXPECT_FALSE(screen.PointerPosition(x, y));
  Shape shape;
  EXPECT_FALSE(screen.CurrentCursor(shape));
  // A lost screen still waits (for Wake) instead of spinning.
  auto start = std::chrono::steady_clock::now();
  screen.WaitForNotice(100);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
  screen.CloseScreen();
  EXPECT_TRUE(screen.Lost());
  EXPECT_FALSE(screen.Open(error));
}

INSTANTIATE_TEST_SUITE_P(Detection, X11ScreenLoss, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "ByWaiting" : "ByCapturing"; });

TEST(X11ErrorTrap, ProtocolErrorsAreRecordedNotFatal) {
  Xvfb& server = SharedServer(24);
  X11Connection connection(server.Display());
  ASSERT_TRUE(connection.Valid());
  {
    X11ErrorTrap trap(connection);
    XMapWindow(connection.Get(), 0x1234567);  // no such window
    EXPECT_FALSE(trap.Sync());
    EXPECT_EQ(trap.ErrorCode(), BadWindow);
  }
  // Outside any trap the error is dropped and the process goes on.
  XMapWindow(connection.Get(), 0x1234567);
  XSync(connection.Get(), False);
  X11ErrorTrap clean(connection);
  XNoOp(connection.Get());
  EXPECT_TRUE(clean.Sync());
  EXPECT_FALSE(connection.Lost());
}

}  // namespace
}  // namespace fernhold::platform
