#pragma once
// The screen the capture thread copies, and the change notices that drive it.
#include <cstdint>
#include <string>
#include <vector>

#include "vncserver/base/RectItems.h"

namespace fernhold::platform {

struct ScreenFormat {
  int bitsPerPixel = 32;  // 16 or 32
  uint32_t redMask = 0xFF0000;
  uint32_t greenMask = 0x00FF00;
  uint32_t blueMask = 0x0000FF;
  bool trueColour = true;
};

// A cursor image in premultiplied ARGB, as the window systems deliver it.
struct CursorShape {
  int width = 0;
  int height = 0;
  int hotX = 0;
  int hotY = 0;
  std::vector<uint32_t> argb;  // width * height, premultiplied alpha, row-major top-down
};

struct ScreenNotice {
  enum class Kind {
    None,           // nothing pending
    Rect,           // a changed screen rectangle (rect is set)
    Cursor,         // the cursor shape changed
    PointerMoved,   // the local pointer moved
    Wake,           // Wake() was called
    ScreenChanged,  // the screen was resized or replaced: re-initialise
  };
  Kind kind = Kind::None;
  TVNCRectItem rect;
};

// One per capture thread; every call except Wake runs on that thread.
class ScreenDevice {
 public:
  virtual ~ScreenDevice() = default;
  // Opens the screen and reads its size and format; false with a message for the user.
  virtual bool Open(std::string& error) = 0;
  virtual void CloseScreen() = 0;
  virtual int Width() const = 0;
  virtual int Height() const = 0;
  virtual ScreenFormat Format() const = 0;
  // Copies screen area r (already clipped to the screen) into image, a top-down buffer of
  // Height() rows of stride bytes in Format(), at the same position.
  virtual bool Capture(const TVNCRectItem& r, uint8_t* image, int stride) = 0;
  virtual bool PointerPosition(int& x, int& y) = 0;
  // The cursor now shown; false when it cannot be read (the caller uses a built-in arrow).
  virtual bool CurrentCursor(CursorShape& shape) = 0;

  // Change notices (damage, cursor and pointer events).
  // False when the server cannot deliver them at all (the missing hook library).
  virtual bool NoticesAvailable() = 0;
  // Registers for notices; false when registration fails.
  virtual bool StartNotices() = 0;
  virtual void StopNotices() = 0;
  // Takes the next pending notice without waiting (Kind::None when there is none).
  virtual ScreenNotice NextNotice() = 0;
  // Waits until a notice may be pending, Wake() was called, or timeout passed (-1: no limit).
  virtual void WaitForNotice(int timeoutMilliseconds) = 0;
  // Thread-safe: makes WaitForNotice return and queues a Wake notice.
  virtual void Wake() = 0;
  // True once the display is gone for good.
  virtual bool Lost() const = 0;
};

}  // namespace fernhold::platform
