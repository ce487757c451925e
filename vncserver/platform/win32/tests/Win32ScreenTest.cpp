#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "vncserver/capture/HookThread.h"
#include "vncserver/capture/tests/RecordingCaptureHost.h"
#include "vncserver/platform/recording/RecordingDesktops.h"
#include "vncserver/platform/win32/Win32Screen.h"
#include "vncserver/platform/win32/tests/Win32TestWindow.h"

namespace fernhold::platform {
namespace {

using testing::kNoDesktop;
using testing::TestWindow;

// The 32-bit pixel the screen's format gives a colour (the masks are whole bytes there).
uint32_t PixelOf(COLORREF colour, const ScreenFormat& format) {
  auto place = [](uint32_t value, uint32_t mask) {
    int shift = 0;
    while (shift < 32 && ((mask >> shift) & 1) == 0) ++shift;
    return (value << shift) & mask;
  };
  return place(GetRValue(colour), format.redMask) | place(GetGValue(colour), format.greenMask) |
         place(GetBValue(colour), format.blueMask);
}

uint32_t PixelAt(const std::vector<uint8_t>& image, int stride, int x, int y) {
  uint32_t pixel;
  std::memcpy(&pixel, image.data() + static_cast<size_t>(y) * stride + x * 4, 4);
  return pixel;
}

// A window's pixels arrive exactly, with and without CAPTUREBLT, and only the asked area of the
// caller's image is written.
TEST(Win32Screen, CapturesAWindowOfKnownColoursExactly) {
  TestWindow& window = TestWindow::Shared();
  ASSERT_TRUE(window.Valid()) << kNoDesktop;
  for (bool alphaBlending : {false, true}) {
    SCOPED_TRACE(alphaBlending ? "CAPTUREBLT" : "SRCCOPY");
    Win32Screen::Options options;
    options.captureAlphaBlending = [alphaBlending] { return alphaBlending; };
    Win32Screen screen(options);
    std::string error;
    ASSERT_TRUE(screen.Open(error)) << error;
    EXPECT_EQ(screen.Width(), GetSystemMetrics(SM_CXSCREEN));
    EXPECT_EQ(screen.Height(), GetSystemMetrics(SM_CYSCREEN));
    const ScreenFormat format = screen.Format();
    ASSERT_EQ(format.bitsPerPixel, 32) << "the comparison below reads 32-bit pixels";
    EXPECT_TRUE(format.trueColour);

    const int stride = screen.Width() * 4;
    std::vector<uint8_t> image(static_cast<size_t>(stride) * screen.Height(), 0xAB);
    const RECT& w = window.ScreenRect();
    const TVNCRectItem area{w.left - 10, w.top - 10, w.right + 10, w.bottom + 10};
    ASSERT_TRUE(screen.Capture(area, image.data(), stride));

    int wrong = 0;
    for (int y = 0; y < w.bottom - w.top; ++y) {
      for (int x = 0; x < w.right - w.left; ++x) {
        const uint32_t expected = PixelOf(window.ColourAt(x, y), format) & 0xFFFFFF;
        const uint32_t seen = PixelAt(image, stride, w.left + x, w.top + y) & 0xFFFFFF;
        if (seen != expected && wrong++ < 5) {
          ADD_FAILURE() << "window pixel (" << x << ", " << y << "): " << std::hex << seen
                        << " instead of " << expected;
        }
      }
    }
    EXPECT_EQ(wrong, 0);
    // Outside the area the caller's bytes stay as they were.
    EXPECT_EQ(PixelAt(image, stride, area.Left - 1, area.Top), 0xABABABABu);
    EXPECT_EQ(PixelAt(image, stride, area.Left, area.Bottom), 0xABABABABu);
    // An area reaching past the screen is refused rather than written past the image.
    EXPECT_FALSE(screen.Capture({0, 0, screen.Width() + 1, 1}, image.data(), stride));
  }
}

// The change of the screen's size is told once, and a new Open takes the new size.
TEST(Win32Screen, ReportsAResolutionChangeOnce) {
  SIZE size{800, 600};
  Win32Screen::Options options;
  options.screenSize = [&size] { return size; };
  Win32Screen screen(options);
  std::string error;
  ASSERT_TRUE(screen.Open(error)) << error;
  EXPECT_EQ(screen.NextNotice().kind, ScreenNotice::Kind::None);
  size = {640, 480};
  EXPECT_EQ(screen.NextNotice().kind, ScreenNotice::Kind::ScreenChanged);
  EXPECT_EQ(screen.NextNotice().kind, ScreenNotice::Kind::None);
  ASSERT_TRUE(screen.Open(error)) << error;
  EXPECT_EQ(screen.Width(), 640);
  EXPECT_EQ(screen.Height(), 480);
  EXPECT_EQ(screen.NextNotice().kind, ScreenNotice::Kind::None);
}

// Another thread's Wake ends an endless wait and is then taken as a Wake notice.
TEST(Win32Screen, WakeFromAnotherThreadEndsTheWait) {
  Win32Screen screen;
  std::jthread waker([&screen] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    screen.Wake();
  });
  screen.WaitForNotice(-1);
  EXPECT_EQ(screen.NextNotice().kind, ScreenNotice::Kind::Wake);
  EXPECT_EQ(screen.NextNotice().kind, ScreenNotice::Kind::None);
  screen.WaitForNotice(10);  // nothing pending: returns at its timeout
}

TEST(Win32Screen, WithoutTheHookLibraryThereAreNoNotices) {
  Win32Screen::Options options;
  options.hookLibrary = "fernhold-no-such-hook.dll";
  Win32Screen screen(options);
  EXPECT_FALSE(screen.NoticesAvailable());
  EXPECT_FALSE(screen.StartNotices());
}

// The hook library's messages as notices: its rectangle coordinates are signed, its cursor is
// the one composed from then on, and other thread messages are not notices.
TEST(Win32Screen, HookLibraryMessagesBecomeNotices) {
  HMODULE hook = LoadLibraryA(TEST_HOOK);
  ASSERT_NE(hook, nullptr) << TEST_HOOK;
  auto hookedThread = reinterpret_cast<DWORD (*)()>(
      reinterpret_cast<void*>(GetProcAddress(hook, "HookedThread")));
  auto postRect = reinterpret_cast<BOOL (*)(int, int, int, int)>(
      reinterpret_cast<void*>(GetProcAddress(hook, "PostRect")));
  auto postCursor = reinterpret_cast<BOOL (*)(HCURSOR)>(
      reinterpret_cast<void*>(GetProcAddress(hook, "PostCursor")));
  ASSERT_TRUE(hookedThread && postRect && postCursor);

  Win32Screen::Options options;
  options.hookLibrary = TEST_HOOK;
  {
    Win32Screen screen(options);
    ASSERT_TRUE(screen.NoticesAvailable());
    ASSERT_TRUE(screen.StartNotices());
    EXPECT_EQ(hookedThread(), GetCurrentThreadId());

    ASSERT_TRUE(postRect(-10, -10, 20, 20));
    // A message already queued ends the wait too (a watchdog wakes it if not).
    std::atomic<bool> watchdogFired{false};
    std::jthread watchdog([&](std::stop_token stop) {
      for (int i = 0; i < 500 && !stop.stop_requested(); ++i) Sleep(10);
      if (!stop.stop_requested()) {
        watchdogFired = true;
        screen.Wake();
      }
    });
    screen.WaitForNotice(-1);
    watchdog.request_stop();
    watchdog.join();
    EXPECT_FALSE(watchdogFired);
    ScreenNotice notice = screen.NextNotice();
    ASSERT_EQ(notice.kind, ScreenNotice::Kind::Rect);
    EXPECT_EQ(notice.rect.Left, -10);
    EXPECT_EQ(notice.rect.Top, -10);
    EXPECT_EQ(notice.rect.Right, 20);
    EXPECT_EQ(notice.rect.Bottom, 20);

    HCURSOR cross = LoadCursor(nullptr, IDC_CROSS);
    ICONINFO crossInfo{};
    ASSERT_TRUE(GetIconInfo(cross, &crossInfo));
    DeleteObject(crossInfo.hbmMask);
    if (crossInfo.hbmColor != nullptr) DeleteObject(crossInfo.hbmColor);
    ASSERT_TRUE(postCursor(cross));
    PostThreadMessageA(GetCurrentThreadId(), WM_APP + 7, 0, 0);
    EXPECT_EQ(screen.NextNotice().kind, ScreenNotice::Kind::Cursor);
    EXPECT_EQ(screen.NextNotice().kind, ScreenNotice::Kind::None);
    CursorShape shape;
    ASSERT_TRUE(screen.CurrentCursor(shape));
    EXPECT_EQ(shape.hotX, static_cast<int>(crossInfo.xHotspot));
    EXPECT_EQ(shape.hotY, static_cast<int>(crossInfo.yHotspot));

    screen.StopNotices();
    EXPECT_EQ(hookedThread(), 0u);
  }
  FreeLibrary(hook);
}

// The standard arrow as premultiplied ARGB: some of it opaque, some clear, the hotspot on it.
TEST(Win32Screen, TheArrowCursorHasAShape) {
  Win32Screen screen;
  CursorShape shape;
  ASSERT_TRUE(screen.CurrentCursor(shape));
  ASSERT_GT(shape.width, 0);
  ASSERT_GT(shape.height, 0);
  ASSERT_EQ(shape.argb.size(), static_cast<size_t>(shape.width) * shape.height);
  EXPECT_GE(shape.hotX, 0);
  EXPECT_LT(shape.hotX, shape.width);
  EXPECT_GE(shape.hotY, 0);
  EXPECT_LT(shape.hotY, shape.height);
  int opaque = 0;
  int clear = 0;
  bool premultiplied = true;
  for (uint32_t pixel : shape.argb) {
    const uint32_t alpha = pixel >> 24;
    opaque += alpha == 255;
    clear += alpha == 0;
    for (int shift = 0; shift < 24; shift += 8) premultiplied &= ((pixel >> shift) & 0xFF) <= alpha;
  }
  EXPECT_GT(opaque, 0);
  EXPECT_GT(clear, 0);
  EXPECT_TRUE(premultiplied);
}

// With the capture thread: the missing hook library is told through the host (no message box
// that would stop a headless server) and the thread polls, finding a window that appears.
TEST(Win32Screen, CaptureThreadPollsWithoutTheHookLibrary) {
  testing_support::RecordingCaptureHost host;
  host.useHookDLL = true;
  host.frameRate = 50;
  RecordingDesktops desktops;
  Win32Screen::Options options;
  options.hookLibrary = "fernhold-no-such-hook.dll";
  // The composed cursor must not cover the pixel compared below.
  SetCursorPos(0, 0);
  THookThread capture(host, std::make_unique<Win32Screen>(options), desktops);
  ASSERT_EQ(host.Messages(), std::vector<std::string>{"VNC: Error Load Hook Library!"});

  TestWindow window(300, 200, 64, 48);
  ASSERT_TRUE(window.Valid()) << kNoDesktop;
  const RECT& w = window.ScreenRect();
  auto covered = [&] {
    for (const auto& changes : host.Distributions()) {
      for (const TVNCRectItem& r : changes) {
        if (r.Left <= w.left && r.Top <= w.top && r.Right >= w.right && r.Bottom >= w.bottom) {
          return true;
        }
      }
    }
    return false;
  };
  ASSERT_TRUE(TestWindow::PumpUntil(covered));

  std::lock_guard lock(capture.CaptureLock());
  const ScreenImage image = capture.Image();
  ASSERT_NE(image.bits, nullptr);
  ASSERT_EQ(image.format.bitsPerPixel, 32);
  uint32_t pixel;
  std::memcpy(&pixel,
              image.bits + static_cast<size_t>(w.top + 40) * image.stride + (w.left + 50) * 4, 4);
  const COLORREF colour = window.ColourAt(50, 40);
  const uint32_t expected = (uint32_t{GetRValue(colour)} << image.format.redShift) |
                            (uint32_t{GetGValue(colour)} << image.format.greenShift) |
                            (uint32_t{GetBValue(colour)} << image.format.blueShift);
  EXPECT_EQ(pixel & 0xFFFFFF, expected);
}

}  // namespace
}  // namespace fernhold::platform
