#pragma once
// What the benchmarks show on a virtual display: a screenshot over the whole screen and, when
// asked, a small window whose picture changes at a steady frame rate, drawn by an X client of
// the bench process with a connection of its own.
//
// The connection is used by one thread at a time: the owner's, and while an animation runs,
// the animation's only (Show must not be called then).
//
// No Xlib header here: its macros (None, Bool, Status) break headers included after it.
#include <atomic>
#include <string>
#include <thread>

#include "tests/support/PngImage.h"

struct _XDisplay;  // Xlib's Display

namespace fernhold::bench {

class Desktop {
 public:
  // Opens the display and covers it with one black window, the pointer parked in the
  // bottom-right corner; Error() is set when that fails.
  explicit Desktop(const std::string& display);
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  const std::string& Error() const { return error_; }
  // Paints image (the screen's size) over the whole screen; returns once the X server has done
  // so.
  bool Show(const test::PngImage& image);
  // A size x size window at (x, y) showing a view of source that pans across it by step pixels
  // a frame (down and back, drifting sideways), fps frames a second, until StopAnimation.
  bool StartAnimation(const test::PngImage& source, int x, int y, int size, int fps, int step);
  void StopAnimation();
  // Frames drawn by the current or last animation.
  long Frames() const { return frames_.load(); }

 private:
  bool Fail(const std::string& why);
  void Animate(const test::PngImage& source, unsigned long window, int size, int fps, int step);

  _XDisplay* display_ = nullptr;
  unsigned long window_ = 0;
  int width_ = 0, height_ = 0;
  std::string error_;
  std::thread animation_;
  std::atomic<bool> stop_{false};
  std::atomic<long> frames_{0};
};

}  // namespace fernhold::bench
