#pragma once
// The capture thread: keeps a copy of the screen with the cursor drawn in, finds the blocks that
// changed and hands them to every ready session.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "vncserver/base/CheckedMutex.h"
#include "vncserver/capture/CaptureHost.h"
#include "vncserver/capture/DetectChanges.h"
#include "vncserver/base/RectItems.h"
#include "vncserver/base/ScreenImage.h"
#include "vncserver/platform/Desktop.h"
#include "vncserver/platform/Screen.h"
#include "vncserver/base/PixelFormat.h"

namespace fernhold {

// The polling loop's frame interval in microseconds. The integer division comes first, so 30
// frames a second give 33000; rates above 1000 give 0. A rate below 1 counts as 1.
int64_t FrameIntervalMicroseconds(int frameRate);

// The screen's format as viewers are told it: little-endian true colour with the screen's masks.
// A 32-bit screen whose masks fit in 24 bits reports depth 24 (the bits that carry colour).
PixelFormat NativePixelFormatFor(const platform::ScreenFormat& format);

class THookThread {
 public:
  // Called once, on the thread that starts the server. Opens the screen, checks whether change
  // notices can be had (when UseHookDLL is set), takes the first copy and starts the thread.
  // When the screen cannot be set up the user is told through ShowMessage, InitOk() is false
  // and no thread runs.
  THookThread(CaptureHost& host, std::unique_ptr<platform::ScreenDevice> screen,
              platform::Desktops& desktops);
  // Owner's thread. Stops and waits for the thread if the owner has not, then releases the
  // capture.
  ~THookThread();
  THookThread(const THookThread&) = delete;
  THookThread& operator=(const THookThread&) = delete;

  // Thread-safe. False when the screen could not be opened or its format is not supported.
  bool InitOk() const { return initOk_.load(); }
  // Thread-safe; never blocks. Tells the thread to stop and wakes it from any wait.
  void Terminate();
  // Owner's thread (never the capture thread itself): waits for the thread to end.
  void WaitFor();

  // Guards Image() and its pixels. Lock order: CaptureLock, then the ClientList lock, then a
  // session's SendLock. Thread-safe.
  CheckedMutex& CaptureLock() { return captureLock_; }
  void LockCapture() { captureLock_.lock(); }
  void UnlockCapture() { captureLock_.unlock(); }
  // The screen copy with the cursor drawn in. Rows are top-down (row y at bits + y * stride),
  // stride a multiple of 4. Call and use only while holding CaptureLock; bits is null when the
  // capture could not be set up.
  ScreenImage Image() const;
  // Names the content of Image(): it changes whenever the capture thread writes to the copy,
  // and no two copies (nor two capture threads) ever share a value. Read under CaptureLock.
  uint64_t ImageGeneration() const {
    captureLock_.AssertHeld("ImageGeneration");
    return generation_;
  }
  // Thread-safe, any time.
  PixelFormat NativePixelFormat() const;
  int Width() const { return width_.load(); }
  int Height() const { return height_.load(); }
  // Thread-safe, lock-free; called on session threads for each viewer pointer event. The
  // cursor is composed again at the thread's next chance.
  void NotifyPointerMoved();

  // Desktop operations; each acts on the calling thread's own desktop. Thread-safe, no lock.
  // Is the calling thread attached to the current input desktop?
  bool inputDesktopSelected();
  // Attaches the calling thread to the desktop called *name, or to the input desktop when name
  // is null.
  bool SelectDesktop(const std::string* name);
  // Attaches the calling thread to an open desktop; on success the previous one is closed.
  bool SelectHDESK(platform::DesktopHandle desktop);

 private:
  // Capture thread body and its two loops.
  void Execute(std::stop_token stop);
  void HookLoop(std::stop_token stop);
  void PollingLoop(std::stop_token stop);

  // Capture thread (or the constructor before the thread runs); CaptureLock held where the
  // thread already runs.
  bool InitCapture();
  void ReleaseCapture();
  void ImageChanged();
  void CaptureRect(const TVNCRectItem& r);
  void DrawCursor(const TVNCRectItem& captured, bool cursorDirty);
  void DetectChanges(const TVNCRectItem& r);
  void DistributeChanges();

  // Capture thread, without CaptureLock.
  void TakeNotice(const platform::ScreenNotice& notice, TVNCRectItem& pendingRect);
  void DrainNotices();
  // Re-initialises the capture when the input desktop or the screen changed; false when the
  // capture is lost.
  bool FollowDesktop(bool hookVariant);
  bool DesktopChange(bool hookVariant);
  bool ScreenLost();
  void ReportLost();

  TVNCRectItem ScreenRect() const { return {0, 0, Width(), Height()}; }
  CaptureFrames Frames();

  CaptureHost& host_;
  std::unique_ptr<platform::ScreenDevice> screen_;
  platform::Desktops& desktops_;

  // Set once in the constructor: notices can be had (the hook library loaded).
  bool noticesLoaded_ = false;
  // Capture thread only.
  bool HooksActive_ = false;
  bool screenChanged_ = false;
  bool lostReported_ = false;

  CheckedMutex captureLock_;
  // Guarded by CaptureLock.
  std::vector<uint8_t> CaptureBits_;
  std::vector<uint8_t> ReferenceFrame_;
  int Stride_ = 0;
  TVNCRectItems ChangeList_;
  uint64_t generation_ = 0;
  TVNCRectItem CursorRect_;
  int cursorX_ = 0;  // where the cursor image's top-left was drawn, before clipping
  int cursorY_ = 0;

  // Written under CaptureLock and formatMutex_; read under either.
  mutable std::mutex formatMutex_;
  PixelFormat NativePixelFormat_;
  std::atomic<int> width_{0};
  std::atomic<int> height_{0};

  std::atomic<bool> CursorDirty_{false};
  std::atomic<bool> initOk_{false};
  std::jthread thread_;
};

}  // namespace fernhold
