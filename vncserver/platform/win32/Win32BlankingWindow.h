#pragma once
// The blanking window on Windows: a borderless, top-most, layered window that clicks pass
// through, black at alpha 180 of 255 (or the picture "Background.bmp" stretched over it). A
// 100 ms timer, running only while the window is shown, puts it back over the primary screen at
// the top of the top-most windows, so that a top-most window opened later or a new resolution
// does not uncover the screen. The screen capture leaves layered windows out unless it copies
// with CAPTUREBLT (CaptureAlphaBlending), so viewers keep seeing the desktop.
#include <string>

#include "vncserver/platform/BlankingWindow.h"

namespace fernhold::platform {

class Win32BlankingWindow final : public BlankingWindow {
 public:
  static constexpr unsigned kTimerMilliseconds = 100;
  static constexpr unsigned char kAlpha = 180;

  // background: the picture's file; a relative name is looked up in the current folder when
  // the window paints. The window is made at the first Show, on the calling (main) thread,
  // whose message loop then runs its timer and paints it.
  explicit Win32BlankingWindow(std::string background = "Background.bmp");
  ~Win32BlankingWindow() override;
  Win32BlankingWindow(const Win32BlankingWindow&) = delete;
  Win32BlankingWindow& operator=(const Win32BlankingWindow&) = delete;

  // Main thread.
  void Show() override;
  void Close() override;

  // For tests: the window (an HWND; null before the first Show) and whether its timer runs.
  void* Handle() const { return window_; }
  bool TimerRunning() const { return timerRunning_; }
  // One timer tick: cover the primary screen at the top of the top-most windows.
  void Cover();
  // The background into a device context (an HDC): black over its clip box, the picture
  // stretched over the same area from the window's corner.
  void PaintBackground(void* dc);

 private:
  bool Create();

  std::string background_;
  void* window_ = nullptr;  // HWND
  bool timerRunning_ = false;
};

}  // namespace fernhold::platform
