#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "vncserver/capture/HookThread.h"
#include "vncserver/capture/tests/RecordingCaptureHost.h"
#include "vncserver/platform/recording/RecordingDesktops.h"
#include "vncserver/platform/recording/RecordingScreen.h"

namespace fernhold {
namespace {

using namespace std::chrono_literals;
using platform::CursorShape;
using platform::RecordingDesktops;
using platform::RecordingScreen;
using platform::ScreenNotice;
using Rects = testing_support::RecordingCaptureHost::Rects;

constexpr uint32_t kBackground = 0x123456;
constexpr uint32_t kWhite = 0xFFFFFF;
constexpr uint32_t kRed = 0xFF0000;
// The pointer rests here; the built-in arrow (12 x 19, hotspot at its tip) covers kCursorRect.
constexpr int kPointerX = 1000;
constexpr int kPointerY = 700;
constexpr TVNCRectItem kCursorRect{1000, 700, 1012, 719};

class HookThreadTest : public testing::Test {
 protected:
  HookThreadTest() { MakeScreen(1920, 1080, 32, kBackground); }
  ~HookThreadTest() override { Stop(); }

  void MakeScreen(int width, int height, int bitsPerPixel, uint32_t background) {
    owned_ = std::make_unique<RecordingScreen>(width, height, bitsPerPixel);
    screen_ = owned_.get();
    screen_->Fill({0, 0, width, height}, background);
    screen_->SetPointer(kPointerX, kPointerY);
  }
  void Start(bool useHookDLL) {
    host_.useHookDLL = useHookDLL;
    hook_ = std::make_unique<THookThread>(host_, std::move(owned_), desktops_);
  }
  void Stop() {
    if (!hook_) return;
    hook_->Terminate();
    hook_->WaitFor();
  }
  // Damage-driven mode: runs act while the thread sleeps and waits until it sleeps again.
  void Cycle(const std::function<void()>& act) {
    ASSERT_TRUE(screen_->WaitUntilIdle(5s));
    const uint64_t before = screen_->WaitCount();
    act();
    ASSERT_TRUE(screen_->WaitUntilIdle(5s, before));
  }
  // Damage-driven mode: the cursor drawn once, so that later cycles start from a quiet screen.
  void Settle() {
    Cycle([&] { hook_->NotifyPointerMoved(); });
  }
  uint32_t ImagePixel(int x, int y) {
    std::lock_guard lock(hook_->CaptureLock());
    const ScreenImage image = hook_->Image();
    const int bytes = image.format.BytesPerPixel();
    uint32_t pixel = 0;
    std::memcpy(&pixel, image.bits + static_cast<size_t>(y) * image.stride + x * bytes, bytes);
    return pixel;
  }

  testing_support::RecordingCaptureHost host_;
  RecordingDesktops desktops_;
  RecordingScreen* screen_ = nullptr;
  std::unique_ptr<RecordingScreen> owned_;
  std::unique_ptr<THookThread> hook_;
};

// ---- Polling ----

TEST_F(HookThreadTest, PollingReportsExactlyTheBlockOfOneChangedPixel) {
  host_.frameRate = 30;
  Start(false);
  Rects first;
  ASSERT_TRUE(host_.WaitForDistribution(0, first));
  EXPECT_EQ(first, Rects{kCursorRect});  // the arrow appears in the first frame

  const size_t seen = host_.DistributionCount();
  screen_->SetPixel(100, 50, kWhite);
  Rects changes;
  ASSERT_TRUE(host_.WaitForDistribution(seen, changes));
  EXPECT_EQ(changes, (Rects{{96, 32, 128, 64}}));

  // Every frame paints over the cursor and composes it again, without reporting it again.
  Rects next;
  EXPECT_FALSE(host_.WaitForDistribution(seen + 1, next, 150ms));
  int cursorCaptures = 0;
  for (const TVNCRectItem& r : screen_->Captures()) cursorCaptures += r == kCursorRect;
  EXPECT_GE(cursorCaptures, 2);
}

// Encodings made of the copy are shared until its content changes, so the generation must
// move with every real change and stay put while frames find nothing new.
TEST_F(HookThreadTest, ImageGenerationMovesOnlyWithTheContent) {
  host_.frameRate = 30;
  Start(false);
  Rects first;
  ASSERT_TRUE(host_.WaitForDistribution(0, first));
  auto generation = [&] {
    std::lock_guard lock(hook_->CaptureLock());
    return hook_->ImageGeneration();
  };
  const uint64_t settled = generation();
  const size_t captures = screen_->Captures().size();
  for (int i = 0; i < 500 && screen_->Captures().size() < captures + 3; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_GE(screen_->Captures().size(), captures + 3);
  EXPECT_EQ(generation(), settled) << "frames that found nothing new";

  const size_t seen = host_.DistributionCount();
  screen_->SetPixel(100, 50, kWhite);
  Rects changes;
  ASSERT_TRUE(host_.WaitForDistribution(seen, changes));
  const uint64_t changed = generation();
  EXPECT_NE(changed, settled);
  EXPECT_EQ(ImagePixel(100, 50), kWhite);

  // A new capture thread never reuses a value, even for the same picture.
  Stop();
  const size_t distributed = host_.DistributionCount();
  MakeScreen(1920, 1080, 32, kBackground);
  Start(false);
  ASSERT_TRUE(host_.WaitForDistribution(distributed, first));
  EXPECT_NE(generation(), settled);
  EXPECT_NE(generation(), changed);
}

TEST_F(HookThreadTest, PollingComposesAViewerPointerMoveBetweenFrames) {
  host_.frameRate = 1;
  Start(false);
  Rects first;
  ASSERT_TRUE(host_.WaitForDistribution(0, first));

  screen_->SetPointer(300, 300);
  hook_->NotifyPointerMoved();
  Rects changes;
  ASSERT_TRUE(host_.WaitForDistribution(1, changes, 600ms));  // well before the next frame
  EXPECT_EQ(changes, (Rects{kCursorRect, {300, 300, 312, 319}}));
  EXPECT_EQ(ImagePixel(kPointerX, kPointerY), kBackground);
}

TEST(FrameInterval, DividesBeforeScaling) {
  struct Case {
    int frameRate;
    int64_t micros;
  };
  for (const Case& c : {Case{30, 33000}, Case{7, 142000}, Case{1, 1000000}, Case{1000, 1000},
                        Case{1001, 0}, Case{5000, 0}, Case{0, 1000000}, Case{-3, 1000000}}) {
    EXPECT_EQ(FrameIntervalMicroseconds(c.frameRate), c.micros) << "FrameRate " << c.frameRate;
  }
}

// ---- Damage-driven ----

TEST_F(HookThreadTest, HookReportIsClippedToTheScreen) {
  Start(true);
  Settle();
  screen_->ClearCaptures();
  Cycle([&] { screen_->PostRect({-10, -10, 20, 20}); });
  EXPECT_EQ(screen_->Captures(), (Rects{{0, 0, 20, 20}}));
}

TEST_F(HookThreadTest, BurstOfReportsIsCapturedAndComparedAsOneRectangle) {
  Start(true);
  Settle();
  screen_->SetPixel(5, 5, kWhite);
  screen_->SetPixel(105, 105, kWhite);
  screen_->ClearCaptures();
  const size_t seen = host_.DistributionCount();
  Cycle([&] {
    screen_->PostNotices({{ScreenNotice::Kind::Rect, {0, 0, 10, 10}},
                          {ScreenNotice::Kind::Rect, {100, 100, 110, 110}}});
  });
  EXPECT_EQ(screen_->Captures(), (Rects{{0, 0, 110, 110}}));
  Rects changes;
  ASSERT_TRUE(host_.WaitForDistribution(seen, changes, 0ms));
  EXPECT_EQ(changes, (Rects{{0, 0, 32, 32}, {96, 96, 110, 110}}));
}

TEST_F(HookThreadTest, PollFullScreenMakesEveryCycleWholeScreen) {
  host_.pollFullScreen = true;
  Start(true);
  Settle();
  screen_->ClearCaptures();
  Cycle([&] { screen_->PostRect({0, 0, 10, 10}); });
  ASSERT_FALSE(screen_->Captures().empty());
  EXPECT_EQ(screen_->Captures().front(), (TVNCRectItem{0, 0, 1920, 1080}));
}

TEST_F(HookThreadTest, UnmovedPointerIsRecomposedOnlyWhenAViewerMovedIt) {
  Start(true);
  Settle();
  EXPECT_EQ(ImagePixel(kPointerX + 1, kPointerY + 2), kWhite);

  screen_->ClearCaptures();
  Cycle([&] { screen_->PostRect({0, 0, 10, 10}); });
  EXPECT_EQ(screen_->Captures(), (Rects{{0, 0, 10, 10}}));

  screen_->ClearCaptures();
  Cycle([&] { hook_->NotifyPointerMoved(); });
  EXPECT_EQ(screen_->Captures(), Rects{kCursorRect});
}

// A capture over the cursor's place must not leave the copy without the cursor.
TEST_F(HookThreadTest, CaptureOverTheCursorDrawsItAgain) {
  Start(true);
  Settle();
  const size_t seen = host_.DistributionCount();
  Cycle([&] { screen_->PostRect({990, 690, 1020, 730}); });
  EXPECT_EQ(ImagePixel(kPointerX, kPointerY), 0u);  // the arrow's black tip
  EXPECT_EQ(ImagePixel(kPointerX + 1, kPointerY + 2), kWhite);
  EXPECT_EQ(host_.DistributionCount(), seen);  // viewers already have exactly this
}

TEST_F(HookThreadTest, ShapeAndLocalPointerNoticesComposeTheCursor) {
  Start(true);
  Settle();

  CursorShape shape;  // premultiplied: opaque red, then half-transparent dark grey
  shape.width = 2;
  shape.height = 1;
  shape.argb = {0xFFFF0000u, 0x80404040u};
  screen_->SetCursor(shape);
  Cycle([&] { screen_->PostNotice(ScreenNotice::Kind::Cursor); });
  EXPECT_EQ(ImagePixel(kPointerX, kPointerY), kRed);
  EXPECT_EQ(ImagePixel(kPointerX + 1, kPointerY), 0x495A6Bu);        // 0x40 + 127/255 of 0x12 ...
  EXPECT_EQ(ImagePixel(kPointerX + 1, kPointerY + 2), kBackground);  // the arrow is gone

  screen_->SetPointer(500, 400);
  Cycle([&] { screen_->PostNotice(ScreenNotice::Kind::PointerMoved); });
  EXPECT_EQ(ImagePixel(500, 400), kRed);
  EXPECT_EQ(ImagePixel(kPointerX, kPointerY), kBackground);
}

TEST_F(HookThreadTest, SixteenBitScreenGetsTheArrowInItsOwnFormat) {
  MakeScreen(640, 480, 16, 0x1234);
  screen_->SetPointer(10, 10);
  Start(false);
  Rects first;
  ASSERT_TRUE(host_.WaitForDistribution(0, first));
  EXPECT_EQ(first, (Rects{{10, 10, 22, 29}}));
  EXPECT_EQ(ImagePixel(10, 10), 0u);
  EXPECT_EQ(ImagePixel(11, 12), 0xFFFFu);
  EXPECT_EQ(ImagePixel(30, 10), 0x1234u);
  std::lock_guard lock(hook_->CaptureLock());
  EXPECT_EQ(hook_->Image().stride, 1280);
}

// ---- Failures ----

TEST_F(HookThreadTest, MissingNoticesWarnAndPollWithoutChangingProperties) {
  screen_->SetNoticesAvailable(false);
  Start(true);
  Rects first;
  ASSERT_TRUE(host_.WaitForDistribution(0, first));
  EXPECT_EQ(host_.Messages(), std::vector<std::string>{"VNC: Error Load Hook Library!"});

  screen_->SetPixel(100, 50, kWhite);  // no notice: only polling can find it
  Rects changes;
  ASSERT_TRUE(host_.WaitForDistribution(1, changes));
  EXPECT_EQ(changes, (Rects{{96, 32, 128, 64}}));
  EXPECT_TRUE(host_.useHookDLL);
  EXPECT_FALSE(host_.pollFullScreen);
  EXPECT_EQ(screen_->StartNoticesCount(), 0);
}

TEST_F(HookThreadTest, FailedRegistrationSwitchesTheServerToPolling) {
  screen_->SetStartNoticesResult(false);
  Start(true);
  Rects first;
  ASSERT_TRUE(host_.WaitForDistribution(0, first));
  EXPECT_FALSE(host_.useHookDLL);
  EXPECT_TRUE(host_.pollFullScreen);
  EXPECT_TRUE(host_.Messages().empty());

  screen_->SetPixel(100, 50, kWhite);
  Rects changes;
  ASSERT_TRUE(host_.WaitForDistribution(1, changes));
  EXPECT_EQ(changes, (Rects{{96, 32, 128, 64}}));
  Stop();
  EXPECT_EQ(screen_->StopNoticesCount(), 0);  // nothing to unregister
}

TEST_F(HookThreadTest, ScreenThatCannotBeServedIsReportedAndNoThreadRuns) {
  struct Case {
    const char* openError;
    int bitsPerPixel;
    const char* message;
  };
  for (const Case& c :
       {Case{"Cannot open display :99", 32, "VNC: Cannot open display :99"},
        Case{"", 24,
             "VNC: The screen uses 24 bits per pixel; only 16- and 32-bit screens can be "
             "served."}}) {
    testing_support::RecordingCaptureHost host;
    auto screen = std::make_unique<RecordingScreen>(64, 64, c.bitsPerPixel);
    screen->SetOpenError(c.openError);
    RecordingScreen* raw = screen.get();
    THookThread hook(host, std::move(screen), desktops_);
    EXPECT_FALSE(hook.InitOk());
    EXPECT_EQ(host.Messages(), std::vector<std::string>{c.message});
    hook.Terminate();
    hook.WaitFor();
    EXPECT_EQ(raw->WaitCount(), 0u);
  }
}

// ---- Modes alike: desktop and screen changes, loss, stop ----

class HookThreadModes : public HookThreadTest, public testing::WithParamInterface<bool> {
 protected:
  HookThreadModes() { MakeScreen(640, 480, 32, kBackground); }
  bool Hooked() const { return GetParam(); }
  void StartQuiet() {
    host_.frameRate = 10;
    Start(Hooked());
    ASSERT_TRUE(screen_->WaitUntilIdle(5s));
  }
};

TEST_P(HookThreadModes, DesktopSwitchRecapturesAndQueuesFullScreenToAll) {
  screen_->AttachDesktops(&desktops_);
  screen_->Fill({0, 0, 640, 480}, kBackground);
  screen_->Fill({0, 0, 640, 480}, 0xABCDEF, "Winlogon");
  StartQuiet();
  EXPECT_EQ(ImagePixel(5, 5), kBackground);

  const uint64_t before = screen_->WaitCount();
  desktops_.SetInputDesktop("Winlogon");
  if (Hooked()) screen_->PostRect({0, 0, 1, 1});  // a cycle notices the switch
  ASSERT_TRUE(host_.WaitForFullScreen());
  ASSERT_TRUE(screen_->WaitUntilIdle(5s, before));

  EXPECT_EQ(host_.FullScreens(), (Rects{{0, 0, 640, 480}}));
  EXPECT_EQ(ImagePixel(5, 5), 0xABCDEFu);     // the thread now sees the new desktop
  EXPECT_EQ(desktops_.OpenHandleCount(), 1);  // only the capture thread's own desktop
  EXPECT_TRUE(host_.SizeChanges().empty());
  if (Hooked()) {
    EXPECT_EQ(screen_->StopNoticesCount(), 1);
    EXPECT_EQ(screen_->StartNoticesCount(), 2);
    EXPECT_TRUE(screen_->NoticesActive());
  }
}

TEST_P(HookThreadModes, ResizedScreenIsReinitialisedAndTheHostTold) {
  StartQuiet();
  const uint64_t before = screen_->WaitCount();
  screen_->Resize(800, 600);
  ASSERT_TRUE(host_.WaitForFullScreen());
  ASSERT_TRUE(screen_->WaitUntilIdle(5s, before));
  EXPECT_EQ(host_.FullScreens(), (Rects{{0, 0, 800, 600}}));
  EXPECT_EQ(host_.SizeChanges(), (Rects{{0, 0, 800, 600}}));
  EXPECT_EQ(hook_->Width(), 800);
  EXPECT_EQ(hook_->Height(), 600);
  std::lock_guard lock(hook_->CaptureLock());
  EXPECT_EQ(hook_->Image().stride, 3200);
}

TEST_P(HookThreadModes, LostScreenEndsTheThreadAndTellsTheHost) {
  StartQuiet();
  screen_->SetLost();
  ASSERT_TRUE(host_.WaitForLost());
  const auto start = std::chrono::steady_clock::now();
  hook_->WaitFor();  // no Terminate: the thread ended by itself
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_P(HookThreadModes, StopNeverHangs) {
  host_.frameRate = 1;  // a long wait between frames
  Start(Hooked());
  ASSERT_TRUE(screen_->WaitUntilIdle(5s));
  const auto start = std::chrono::steady_clock::now();
  hook_->Terminate();
  hook_->WaitFor();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_EQ(screen_->StopNoticesCount(), Hooked() ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Loops, HookThreadModes, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "DamageDriven" : "Polling";
                         });

// ---- Formats and desktops ----

TEST(NativePixelFormat, FromTheScreenMasks) {
  struct Case {
    platform::ScreenFormat screen;
    PixelFormat expected;
  };
  auto pf = [](uint8_t bpp, uint8_t depth, uint16_t rm, uint16_t gm, uint16_t bm, uint8_t rs,
               uint8_t gs, uint8_t bs) {
    PixelFormat f;
    f.bitsPerPixel = bpp, f.depth = depth, f.bigEndian = 0, f.trueColour = 1;
    f.redMax = rm, f.greenMax = gm, f.blueMax = bm;
    f.redShift = rs, f.greenShift = gs, f.blueShift = bs;
    return f;
  };
  const Case cases[] = {
      {{32, 0xFF0000, 0x00FF00, 0x0000FF, true}, pf(32, 24, 255, 255, 255, 16, 8, 0)},
      {{32, 0xFF000000, 0x00FF0000, 0x0000FF00, true}, pf(32, 24, 255, 255, 255, 24, 16, 8)},
      {{32, 0x3FF00000, 0x000FFC00, 0x000003FF, true}, pf(32, 32, 1023, 1023, 1023, 20, 10, 0)},
      {{32, 0, 0, 0, true}, pf(32, 24, 255, 255, 255, 16, 8, 0)},
      {{16, 0xF800, 0x07E0, 0x001F, true}, pf(16, 16, 31, 63, 31, 11, 5, 0)},
      {{16, 0, 0, 0, true}, pf(16, 16, 31, 31, 31, 10, 5, 0)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NativePixelFormatFor(c.screen), c.expected)
        << "masks " << std::hex << c.screen.redMask << " " << c.screen.greenMask << " "
        << c.screen.blueMask;
  }
  platform::ScreenFormat palette{32, 0xFF0000, 0x00FF00, 0x0000FF, false};
  EXPECT_EQ(NativePixelFormatFor(palette).trueColour, 0);
}

TEST_F(HookThreadTest, DesktopOperationsActOnTheCallingThread) {
  Start(false);
  EXPECT_TRUE(hook_->inputDesktopSelected());

  desktops_.SetInputDesktop("Winlogon");
  EXPECT_FALSE(hook_->inputDesktopSelected());
  EXPECT_TRUE(hook_->SelectDesktop(nullptr));
  EXPECT_EQ(desktops_.CurrentDesktopName(), "Winlogon");
  EXPECT_TRUE(hook_->inputDesktopSelected());

  const std::string missing = "Nowhere";
  const std::string back = "Default";
  EXPECT_FALSE(hook_->SelectDesktop(&missing));
  EXPECT_EQ(desktops_.CurrentDesktopName(), "Winlogon");
  EXPECT_TRUE(hook_->SelectDesktop(&back));
  EXPECT_EQ(desktops_.CurrentDesktopName(), "Default");

  desktops_.SetSwitchFails(true);
  EXPECT_FALSE(hook_->SelectDesktop(&missing));
  const std::string winlogon = "Winlogon";
  EXPECT_FALSE(hook_->SelectDesktop(&winlogon));  // the opened handle is closed again
  desktops_.SetSwitchFails(false);

  desktops_.SetOpenInputFails(true);
  EXPECT_FALSE(hook_->inputDesktopSelected());
  desktops_.SetOpenInputFails(false);

  Stop();
  // This thread's desktop and the capture thread's are all that stay open.
  EXPECT_EQ(desktops_.OpenHandleCount(), 2);
}

}  // namespace
}  // namespace fernhold
