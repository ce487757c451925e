/*
 * Runs the capture thread, which keeps a copy of the screen in CaptureBits_, draws the pointer
 * into it, and hands changed areas to the host. The constructor opens the screen and starts
 * Execute. Execute picks HookLoop when change notices are running and PollingLoop otherwise. Each
 * cycle captures under captureLock_, composes the cursor, compares the copy with ReferenceFrame_
 * and passes ChangeList_ to the host. FollowDesktop re-initialises everything when the input
 * desktop or the screen changes. A lost screen is reported once, after which the loops end.
 */
#include "vncserver/capture/HookThread.h"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstring>

#include "vncserver/base/TraceMessage.h"

namespace fernhold {
namespace {

using Clock = std::chrono::steady_clock;
using platform::CursorShape;
using platform::ScreenNotice;

// Pauses that let a burst of change notices gather into one cycle.
constexpr auto kBurstPause = std::chrono::milliseconds(5);
// After this many pauses in a row, a steady stream of notices no longer holds the cycle back, so a
// continuous burst waits at most about 15 ms.
constexpr int kMaxBurstPauses = 3;

// The standard arrow, drawn when the cursor shape cannot be read: B black, W white.
constexpr std::array<const char*, 19> kArrowRows = {
    "B           ", "BB          ", "BWB         ", "BWWB        ", "BWWWB       ",
    "BWWWWB      ", "BWWWWWB     ", "BWWWWWWB    ", "BWWWWWWWB   ", "BWWWWWWWWB  ",
    "BWWWWWWWWWB ", "BWWWWWWBBBBB", "BWWWBWWB    ", "BWWBBWWB    ", "BWB  BWWB   ",
    "BB   BWWB   ", "B     BWWB  ", "      BWWB  ", "       BB   ",
};

// Built once on first use from kArrowRows: 'B' becomes opaque black, 'W' opaque white, and any
// other character fully transparent.
const CursorShape& StandardArrow() {
  static const CursorShape arrow = [] {
    CursorShape shape;
    shape.width = static_cast<int>(std::strlen(kArrowRows[0]));
    shape.height = static_cast<int>(kArrowRows.size());
    for (const char* row : kArrowRows) {
      for (int x = 0; x < shape.width; ++x) {
        shape.argb.push_back(row[x] == 'B' ? 0xFF000000u : row[x] == 'W' ? 0xFFFFFFFFu : 0u);
      }
    }
    return shape;
  }();
  return arrow;
}

// A shape is drawn only if its pixel array covers width times height; otherwise DrawCursor falls
// back to the arrow.
bool Usable(const CursorShape& shape) {
  return shape.width > 0 && shape.height > 0 &&
         shape.argb.size() >= static_cast<size_t>(shape.width) * static_cast<size_t>(shape.height);
}

// One colour channel of the native format, scaled to and from 8 bits for blending.
struct Channel {
  uint32_t max;
  int shift;
  // Scales a channel to 0..255 with rounding: a 5-bit value of 31 gives (31*255+15)/31 = 255. A
  // channel with max 0 reads as 0.
  uint32_t To8(uint32_t pixel) const {
    return max == 0 ? 0 : (((pixel >> shift) & max) * 255 + max / 2) / max;
  }
  // The reverse, rounded and shifted into place: 255 with max 31 gives (7905+127)/255 = 31.
  uint32_t From8(uint32_t value) const { return ((value * max + 127) / 255) << shift; }
};

// Composes a premultiplied ARGB cursor whose top-left is at (x, y) into the part clip of the
// image (clip lies inside the image).
void Composite(const CursorShape& cursor, int x, int y, const TVNCRectItem& clip,
               const PixelFormat& format, uint8_t* bits, int stride) {
  const Channel red{format.redMax, format.redShift};
  const Channel green{format.greenMax, format.greenShift};
  const Channel blue{format.blueMax, format.blueShift};
  const int bpp = format.BytesPerPixel();
  for (int row = clip.Top; row < clip.Bottom; ++row) {
    const uint32_t* source = cursor.argb.data() + static_cast<size_t>(row - y) * cursor.width;
    uint8_t* target = bits + static_cast<size_t>(row) * static_cast<size_t>(stride);
    for (int column = clip.Left; column < clip.Right; ++column) {
      // Source pixels are indexed from the cursor's top-left, so clip must also lie within the
      // cursor; DrawCursor ensures this by clipping the cursor rectangle itself.
      const uint32_t argb = source[column - x];
      const uint32_t alpha = argb >> 24;
      if (alpha == 0) continue;
      uint8_t* place = target + static_cast<size_t>(column) * static_cast<size_t>(bpp);
      uint32_t pixel = 0;
      if (bpp == 4) {
        std::memcpy(&pixel, place, 4);
      } else {
        uint16_t pixel16;
        std::memcpy(&pixel16, place, 2);
        pixel = pixel16;
      }
      auto blend = [&](const Channel& channel, int sourceShift) {
        const uint32_t over = (argb >> sourceShift) & 0xFF;
        const uint32_t under = channel.To8(pixel);
        // Premultiplied "over": the cursor channel plus the screen channel times (255 -
        // alpha)/255, capped at 255. An opaque pixel replaces the screen channel entirely.
        return channel.From8(std::min<uint32_t>(255, over + (under * (255 - alpha) + 127) / 255));
      };
      // Bits outside the three channels are kept.
      const uint32_t others =
          pixel & ~((red.max << red.shift) | (green.max << green.shift) | (blue.max << blue.shift));
      pixel = others | blend(red, 16) | blend(green, 8) | blend(blue, 0);
      if (bpp == 4) {
        std::memcpy(place, &pixel, 4);
      } else {
        const uint16_t pixel16 = static_cast<uint16_t>(pixel);
        std::memcpy(place, &pixel16, 2);
      }
    }
  }
}

int64_t MicrosecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

}  // namespace

// Whole milliseconds per frame, expressed in microseconds: a rate of 30 gives 1000/30 = 33, so
// 33000. A rate of 0 or below counts as 1.
int64_t FrameIntervalMicroseconds(int frameRate) {
  // Nothing else stops a rate of 0 from dividing by zero.
  return static_cast<int64_t>(1000 / std::max(frameRate, 1)) * 1000;
}

PixelFormat NativePixelFormatFor(const platform::ScreenFormat& format) {
  uint32_t masks[3] = {format.redMask, format.greenMask, format.blueMask};
  // A format that reports no masks gets 5-5-5 at 16 bits and 8-8-8 otherwise.
  if ((masks[0] | masks[1] | masks[2]) == 0) {
    if (format.bitsPerPixel == 16) {
      masks[0] = 0x7C00, masks[1] = 0x03E0, masks[2] = 0x001F;
    } else {
      masks[0] = 0xFF0000, masks[1] = 0x00FF00, masks[2] = 0x0000FF;
    }
  }
  PixelFormat pf;
  pf.bitsPerPixel = static_cast<uint8_t>(format.bitsPerPixel);
  pf.depth = pf.bitsPerPixel;
  const uint32_t used = masks[0] | masks[1] | masks[2];
  // Viewers take depth as the number of bits that carry colour: 32 would promise a fourth
  // channel that is not there.
  if (format.bitsPerPixel == 32 && ((used & 0xFF000000u) == 0 || (used & 0xFFu) == 0)) {
    pf.depth = 24;
  }
  pf.bigEndian = 0;
  pf.trueColour = format.trueColour ? 1 : 0;
  uint16_t* maxima[3] = {&pf.redMax, &pf.greenMax, &pf.blueMax};
  uint8_t* shifts[3] = {&pf.redShift, &pf.greenShift, &pf.blueShift};
  for (int i = 0; i < 3; ++i) {
    // The shift is the mask's lowest set bit, and max is the mask moved down to bit 0: 0x7C00
    // gives shift 10 and max 31, while 0xFF0000 gives shift 16 and max 255.
    const int shift = masks[i] == 0 ? 0 : std::countr_zero(masks[i]);
    *shifts[i] = static_cast<uint8_t>(shift);
    *maxima[i] = static_cast<uint16_t>(masks[i] >> shift);
  }
  return pf;
}

THookThread::THookThread(CaptureHost& host, std::unique_ptr<platform::ScreenDevice> screen,
                         platform::Desktops& desktops)
    : host_(host), screen_(std::move(screen)), desktops_(desktops) {
  // The screen is opened first: whether notices can be had is a question to the open display.
  if (!InitCapture()) return;
  // A failed notice check only shows a message; the thread still starts, and Execute polls because
  // noticesLoaded_ is false.
  if (host_.UseHookDLL()) {
    TraceMessage("Start Load dll Library");
    noticesLoaded_ = screen_->NoticesAvailable();
    if (noticesLoaded_) {
      TraceMessage("load library Success");
    } else {
      host_.ShowMessage("Error Load Hook Library!", "VNC");
    }
  }
  thread_ = std::jthread([this](std::stop_token stop) { Execute(stop); });
}

// The thread is stopped and joined before the buffers are freed, so no loop touches released
// memory.
THookThread::~THookThread() {
  Terminate();
  WaitFor();
  std::lock_guard lock(captureLock_);
  ReleaseCapture();
}

// Waking after the stop request rouses a thread blocked in WaitForNotice so that it sees the stop.
void THookThread::Terminate() {
  thread_.request_stop();
  screen_->Wake();
}

void THookThread::WaitFor() {
  // Joining from the thread itself would throw, so a call made on the capture thread returns
  // without waiting.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

ScreenImage THookThread::Image() const {
  captureLock_.AssertHeld("Image");
  ScreenImage image;
  // After ReleaseCapture, or after a failed InitCapture, bits is null.
  image.bits = CaptureBits_.empty() ? nullptr : CaptureBits_.data();
  image.width = Width();
  image.height = Height();
  image.stride = Stride_;
  image.format = NativePixelFormat_;
  return image;
}

PixelFormat THookThread::NativePixelFormat() const {
  // formatMutex_ lets other threads read the format without captureLock_; InitCapture writes it
  // under the same mutex.
  std::lock_guard lock(formatMutex_);
  return NativePixelFormat_;
}

void THookThread::NotifyPointerMoved() {
  // Only the call that flips the flag from false wakes the thread. Further moves before the next
  // cycle find it already set.
  if (!CursorDirty_.exchange(true)) screen_->Wake();
}

// ---- Desktops ----

bool THookThread::inputDesktopSelected() {
  // True only when the thread's desktop and the current input desktop have the same name. The
  // input handle is closed on every path once it has been opened.
  const platform::DesktopHandle threadDesktop = desktops_.ThreadDesktop();
  const platform::DesktopHandle input = desktops_.OpenInputDesktop();
  if (input == platform::kNoDesktop) {
    TraceMessage("Open Input Desktop Fail!");
    return false;
  }
  auto closeInput = [&] {
    if (!desktops_.CloseDesktop(input)) TraceMessage("Failed to close input desktop");
  };
  std::string threadName;
  std::string inputName;
  if (!desktops_.DesktopName(threadDesktop, threadName) ||
      !desktops_.DesktopName(input, inputName)) {
    closeInput();
    return false;
  }
  closeInput();
  if (threadName == inputName) return true;
  TraceMessage("Error in inputDesktopSelected:" + threadName + "," + inputName);
  return false;
}

bool THookThread::SelectDesktop(const std::string* name) {
  // A null name means the current input desktop.
  const platform::DesktopHandle desktop =
      name != nullptr ? desktops_.OpenDesktop(*name) : desktops_.OpenInputDesktop();
  if (desktop == platform::kNoDesktop) return false;
  // On success the handle stays in use as the thread's desktop; otherwise it is closed here.
  if (SelectHDESK(desktop)) return true;
  if (!desktops_.CloseDesktop(desktop)) TraceMessage("SelectDesktop fail to close Desktop");
  return false;
}

bool THookThread::SelectHDESK(platform::DesktopHandle desktop) {
  const platform::DesktopHandle previous = desktops_.ThreadDesktop();
  std::string name;
  if (!desktops_.DesktopName(desktop, name)) return false;
  TraceMessage("Start Select Desktop," + std::to_string(desktop));
  if (!desktops_.SetThreadDesktop(desktop)) {
    TraceMessage("SetThreadDesktop Fail1:" + name);
    return false;
  }
  TraceMessage("end Select Desktop");
  // The previous thread desktop is closed only after the switch has succeeded.
  if (!desktops_.CloseDesktop(previous)) TraceMessage("SelectHDESK fail to close desktop");
  return true;
}

// ---- Capture ----

bool THookThread::InitCapture() {
  std::string error;
  // Each failure path marks the capture as not initialised and tells the user through the host.
  if (!screen_->Open(error)) {
    TraceMessage("failed to get display context");
    host_.ShowMessage(error.empty() ? "Unable to open the display." : error, "VNC");
    initOk_ = false;
    return false;
  }
  const platform::ScreenFormat format = screen_->Format();
  const int width = screen_->Width();
  const int height = screen_->Height();
  if (width <= 0 || height <= 0) {
    host_.ShowMessage("unable to get display format", "VNC");
    initOk_ = false;
    return false;
  }
  if (format.bitsPerPixel != 16 && format.bitsPerPixel != 32) {
    host_.ShowMessage("The screen uses " + std::to_string(format.bitsPerPixel) +
                          " bits per pixel; only 16- and 32-bit screens can be served.",
                      "VNC");
    initOk_ = false;
    return false;
  }
  {
    std::lock_guard lock(formatMutex_);
    NativePixelFormat_ = NativePixelFormatFor(format);
    width_ = width;
    height_ = height;
  }
  // Row length rounded up to a multiple of 4 bytes: 1001 pixels at 16 bits is 2002 bytes, stored
  // as 2004.
  Stride_ = (width * (format.bitsPerPixel / 8) + 3) & ~3;
  const size_t size = static_cast<size_t>(Stride_) * static_cast<size_t>(height);
  CaptureBits_.assign(size, 0);
  ReferenceFrame_.assign(size, 0);
  ChangeList_.Clear();
  // A fresh copy holds no cursor yet.
  CursorRect_ = {};
  CaptureRect(ScreenRect());
  // The first full capture becomes the reference, so comparisons report only what changed after
  // initialisation. After a desktop change, DesktopChange queues the full screen to sessions
  // separately.
  ReferenceFrame_ = CaptureBits_;
  ImageChanged();
  initOk_ = true;
  return true;
}

// Gives the copy a new generation number whenever its pixels change or it is released.
void THookThread::ImageChanged() {
  // One counter for every capture thread of the process, so that a value never comes back
  // after a re-initialisation or a restart of the server.
  static std::atomic<uint64_t> next{1};
  generation_ = next.fetch_add(1);
}

void THookThread::ReleaseCapture() {
  ImageChanged();
  screen_->CloseScreen();
  // Swapping with empty vectors frees the memory, which clear() would keep.
  std::vector<uint8_t>().swap(CaptureBits_);
  std::vector<uint8_t>().swap(ReferenceFrame_);
  ChangeList_.Clear();
  CursorRect_ = {};
}

void THookThread::CaptureRect(const TVNCRectItem& r) {
  // Nothing is captured for an area outside the screen or when the copy has been released.
  const TVNCRectItem clipped = Intersect(r, ScreenRect());
  if (clipped.Empty() || CaptureBits_.empty()) return;
  // CaptureAlphaBlending has nothing to choose here: every backend's capture already includes
  // layered windows.
  if (!screen_->Capture(clipped, CaptureBits_.data(), Stride_)) TraceMessage("capture failed");
}

CaptureFrames THookThread::Frames() {
  return {CaptureBits_.data(),
          ReferenceFrame_.data(),
          Width(),
          Height(),
          Stride_,
          NativePixelFormat_.BytesPerPixel()};
}

void THookThread::DetectChanges(const TVNCRectItem& r) {
  if (CaptureBits_.empty()) return;
  // Every write to the copy is compared within the same hold of CaptureLock, so what sessions
  // can see changed exactly when a block did; a capture that found nothing new keeps the
  // encodings made of the copy so far.
  if (fernhold::DetectChanges(Frames(), r, ChangeList_)) ImageChanged();
}

// Composes the pointer into the copy and reports the area that changed. captured is the area this
// cycle's capture just overwrote; cursorDirty means the shape may differ or a viewer moved the
// pointer. Without a readable pointer position, nothing is drawn.
void THookThread::DrawCursor(const TVNCRectItem& captured, bool cursorDirty) {
  if (CaptureBits_.empty()) return;
  int pointerX = 0;
  int pointerY = 0;
  if (!screen_->PointerPosition(pointerX, pointerY)) return;
  CursorShape shape;
  const CursorShape& cursor =
      screen_->CurrentCursor(shape) && Usable(shape) ? shape : StandardArrow();
  const int x = pointerX - cursor.hotX;
  const int y = pointerY - cursor.hotY;

  // An unmoved cursor needs nothing, unless the shape changed, a viewer moved the pointer or
  // this cycle's capture painted over the place where it was drawn.
  if (host_.UseHookDLL() && !cursorDirty && !CursorRect_.Empty() && x == cursorX_ &&
      y == cursorY_ && Intersect(captured, CursorRect_).Empty()) {
    // This shortcut applies only in notice mode; polling always redraws.
    return;
  }

  const TVNCRectItem n = Intersect({x, y, x + cursor.width, y + cursor.height}, ScreenRect());
  TVNCRectItem o = Intersect(n, CursorRect_);
  // When the old and new cursor areas overlap, their bounding box is recaptured and compared as
  // one rectangle. For example, (10,10)-(22,29) and (15,10)-(27,29) give (10,10)-(27,29).
  if (!o.Empty()) {
    o = Union(n, CursorRect_);
    CaptureRect(o);  // the old cursor image makes way for fresh screen content
  }
  Composite(cursor, x, y, n, NativePixelFormat_, CaptureBits_.data(), Stride_);
  // When the areas do not overlap, the old one is recaptured on its own, so the stale cursor image
  // disappears, and it is compared separately from the new one.
  if (!CursorRect_.Empty() && o.Empty()) {
    CaptureRect(CursorRect_);
    DetectChanges(CursorRect_);
  }
  DetectChanges(o.Empty() ? n : o);
  // Remembers where the cursor was drawn, so the next cycle can restore that area and compare it.
  CursorRect_ = n;
  cursorX_ = x;
  cursorY_ = y;
}

void THookThread::DistributeChanges() {
  // An empty list would only wake every sender for nothing.
  if (ChangeList_.Count() > 0) host_.DistributeChanges(ChangeList_);
}

// ---- Thread ----

void THookThread::Execute(std::stop_token stop) {
  // The thread attaches to the input desktop before anything is captured; a failure is only
  // traced.
  if (!SelectDesktop(nullptr)) TraceMessage("Init SelectDesktop Fail!");
  if (host_.UseHookDLL() && noticesLoaded_) {
    TraceMessage("Start Sethooks");
    HooksActive_ = screen_->StartNotices();
    if (!HooksActive_) {
      TraceMessage("Erorr Init Hook");
      // With notices unavailable, the host is switched to full-screen polling with notices off,
      // which makes the branch below choose PollingLoop.
      host_.SetPollFullScreen(true);
      host_.SetUseHookDLL(false);
    }
    TraceMessage("End SetHooks");
  }
  if (noticesLoaded_ && host_.UseHookDLL()) {
    HookLoop(stop);
  } else {
    PollingLoop(stop);
  }
  // Notices are stopped only if they are running, which includes a restart by DesktopChange.
  if (HooksActive_) screen_->StopNotices();
}

void THookThread::TakeNotice(const ScreenNotice& notice, TVNCRectItem& pendingRect) {
  switch (notice.kind) {
    case ScreenNotice::Kind::Rect: {
      const TVNCRectItem r = Intersect(notice.rect, ScreenRect());
      // Rectangle notices gather into one bounding box, clipped to the screen.
      if (!r.Empty()) pendingRect = Union(pendingRect, r);
      break;
    }
    case ScreenNotice::Kind::Cursor:
    case ScreenNotice::Kind::PointerMoved:
      CursorDirty_ = true;
      break;
    case ScreenNotice::Kind::ScreenChanged:
      screenChanged_ = true;
      break;
    case ScreenNotice::Kind::Wake:
    case ScreenNotice::Kind::None:
      break;
  }
}

// Used in polling mode, where every frame captures the whole screen. Rectangles are dropped, but
// cursor and screen-change notices still set their flags.
void THookThread::DrainNotices() {
  TVNCRectItem ignored;
  for (ScreenNotice notice = screen_->NextNotice(); notice.kind != ScreenNotice::Kind::None;
       notice = screen_->NextNotice()) {
    TakeNotice(notice, ignored);
  }
}

void THookThread::HookLoop(std::stop_token stop) {
  TVNCRectItem pendingRect;
  int idle = 0;
  // Starts as if a notice had just been seen, so the first quiet moment pauses before the first
  // cycle.
  bool noticeSeen = true;
  while (!stop.stop_requested()) {
    if (ScreenLost()) return;
    const ScreenNotice notice = screen_->NextNotice();
    if (notice.kind != ScreenNotice::Kind::None) {
      TakeNotice(notice, pendingRect);
      noticeSeen = true;
      continue;
    }
    // After a notice, an empty queue gets a short pause so that more notices from the same burst
    // can gather. idle counts these pauses, and the fourth quiet moment goes straight to the
    // cycle. A pending cursor change skips the pause.
    if (noticeSeen && !CursorDirty_.load()) {
      noticeSeen = false;
      if (++idle < kMaxBurstPauses + 1) {
        std::this_thread::sleep_for(kBurstPause);
        continue;
      }
    }

    idle = 0;
    if (!FollowDesktop(true)) return;
    // PollFullScreen turns every cycle into a capture of the whole screen.
    if (host_.PollFullScreen()) pendingRect = ScreenRect();
    const bool cursorDirty = CursorDirty_.exchange(false);
    if (!pendingRect.Empty() || cursorDirty) {
      // Capturing pendingRect overwrites any cursor pixels there, so the cursor is drawn back in
      // before comparing. DrawCursor's comparisons copy their blocks into the reference, so the
      // later compare of pendingRect does not report those pixels again.
      std::lock_guard lock(captureLock_);
      CaptureRect(pendingRect);
      ChangeList_.Clear();
      DrawCursor(pendingRect, cursorDirty);
      DetectChanges(pendingRect);
      DistributeChanges();
      // Emptied after distributing, so the next cycle holds only its own changes.
      ChangeList_.Clear();
      pendingRect = {};
    }
    if (stop.stop_requested() || ScreenLost()) return;
    // Blocks until a notice arrives; Terminate's Wake also ends this wait.
    screen_->WaitForNotice(-1);
  }
}

void THookThread::PollingLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    if (ScreenLost()) return;
    // Timing starts before the capture, so the capture's own time counts toward the frame
    // interval.
    const Clock::time_point frameStart = Clock::now();
    // Also when frames follow without a wait: wake-ups must not pile up in the queue.
    DrainNotices();
    if (!FollowDesktop(false)) return;
    {
      std::lock_guard lock(captureLock_);
      const TVNCRectItem screen = ScreenRect();
      ChangeList_.Clear();
      CaptureRect(screen);
      // The full capture has just overwritten the drawn cursor, so it is composed again every
      // frame whatever the flag says.
      DrawCursor(screen, CursorDirty_.exchange(false));
      DetectChanges(screen);
      DistributeChanges();
      ChangeList_.Clear();
    }

    // Between frames only the cursor is composed, as soon as a viewer moves the pointer.
    const int64_t interval = FrameIntervalMicroseconds(host_.FrameRate());
    // Until the interval is over, the loop waits for notices and rechecks stop and screen loss
    // each time around.
    for (int64_t elapsed = MicrosecondsSince(frameStart); elapsed < interval;
         elapsed = MicrosecondsSince(frameStart)) {
      if (stop.stop_requested() || ScreenLost()) return;
      if (CursorDirty_.exchange(false)) {
        std::lock_guard lock(captureLock_);
        ChangeList_.Clear();
        // With an empty captured area, only the cursor's old and new places are recaptured and
        // compared.
        DrawCursor({}, true);
        DistributeChanges();
        ChangeList_.Clear();
      }
      const int64_t remaining = interval - elapsed;
      // Rounded up to whole milliseconds, so 1500 µs left waits 2 ms and the wait never ends
      // before the interval.
      screen_->WaitForNotice(static_cast<int>((remaining + 999) / 1000));
      DrainNotices();
    }
  }
}

bool THookThread::FollowDesktop(bool hookVariant) {
  // A screen-change notice forces re-initialisation without checking the desktop; otherwise it
  // happens only when the input desktop differs from the thread's.
  if (!screenChanged_ && inputDesktopSelected()) return true;
  screenChanged_ = false;
  return DesktopChange(hookVariant);
}

bool THookThread::DesktopChange(bool hookVariant) {
  const int oldWidth = Width();
  const int oldHeight = Height();
  bool ok = false;
  {
    std::lock_guard lock(captureLock_);
    // Notices stop before the capture is released and restart only if the new capture succeeded.
    if (hookVariant && HooksActive_) screen_->StopNotices();
    ReleaseCapture();
    SelectDesktop(nullptr);
    ok = InitCapture();
    if (hookVariant) HooksActive_ = ok && screen_->StartNotices();
    // Every session gets the whole new screen, whether or not its size changed.
    if (ok) host_.QueueFullScreenToAll(Width(), Height());
  }
  if (!ok) {
    // A failed re-initialisation makes the calling loop return, which ends the thread.
    ReportLost();
    return false;
  }
  // The copy has no cursor yet; the next cycle must draw it even if nothing else happens.
  CursorDirty_ = true;
  // Called outside captureLock_, as CaptureHost requires, and only after the full screen was
  // queued.
  if (Width() != oldWidth || Height() != oldHeight) host_.ScreenSizeChanged(Width(), Height());
  return true;
}

bool THookThread::ScreenLost() {
  if (!screen_->Lost()) return false;
  ReportLost();
  return true;
}

void THookThread::ReportLost() {
  // Reported only once, although both ScreenLost and a failed DesktopChange can lead here.
  if (lostReported_) return;
  lostReported_ = true;
  TraceMessage("capture lost");
  host_.CaptureLost();
}

}  // namespace fernhold
