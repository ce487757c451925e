#pragma once
// The X screen as the capture thread sees it: MIT-SHM (or XGetImage) copies of the root window,
// the XFIXES cursor, and DAMAGE / XFIXES / XInput 2 events as change notices.
// No X header here: Xlib's macros (None, Status, ...) would break the headers included after it.
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "vncserver/platform/Screen.h"

struct _XDisplay;

namespace fernhold::platform {

class X11Screen final : public ScreenDevice {
 public:
  struct Options {
    // False: always XGetImage (what happens by itself when the server cannot attach our segment).
    bool useShm = true;
    // Upper bound of the shared scratch segment; taller captures are done in bands of rows.
    size_t maxSegmentBytes = size_t{32} << 20;
    // Tests: hand the server a segment it cannot attach, as a remote or sandboxed server would.
    bool failShmAttach = false;
  };

  // displayName empty: $DISPLAY. Opens nothing yet; Open does, on the capture thread.
  explicit X11Screen(std::string displayName = {});
  X11Screen(std::string displayName, Options options);
  ~X11Screen() override;
  X11Screen(const X11Screen&) = delete;
  X11Screen& operator=(const X11Screen&) = delete;

  // Capture thread only, like every method below except Wake and Lost.
  bool Open(std::string& error) override;
  // Also ends the notice registration: after a new Open, call StartNotices again.
  void CloseScreen() override;
  int Width() const override { return width_; }
  int Height() const override { return height_; }
  ScreenFormat Format() const override { return format_; }
  bool Capture(const TVNCRectItem& r, uint8_t* image, int stride) override;
  bool PointerPosition(int& x, int& y) override;
  bool CurrentCursor(CursorShape& shape) override;

  // Works before Open too (it then asks the server over a short-lived connection).
  bool NoticesAvailable() override;
  bool StartNotices() override;
  void StopNotices() override;
  ScreenNotice NextNotice() override;
  void WaitForNotice(int timeoutMilliseconds) override;
  // Thread-safe.
  void Wake() override;
  // Thread-safe.
  bool Lost() const override;

  // Whether captures currently go through the shared segment (false after a fallback).
  bool UsingShm() const;

 private:
  struct XState;  // the Xlib side: connection, visual, shared segment
  struct ExtensionInfo {
    bool damage = false;
    bool fixes = false;
    bool xinput2 = false;
    int damageEventBase = 0;
    int fixesEventBase = 0;
    int xinputOpcode = 0;
  };
  static ExtensionInfo QueryExtensions(_XDisplay* display);
  bool ReadFormat(std::string& error);
  void AttachShm();
  void DetachShm();
  bool CaptureShm(const TVNCRectItem& r, uint8_t* image, int stride);
  bool CaptureGetImage(const TVNCRectItem& r, uint8_t* image, int stride);
  void CopyRows(const char* source, int sourceStride, int rows, int rowBytes, uint8_t* target,
                int stride) const;

  const std::string displayName_;
  const Options options_;
  std::unique_ptr<XState> x_;
  _XDisplay* display_ = nullptr;  // x_'s connection, while open
  unsigned long root_ = 0;
  int depth_ = 0;
  int width_ = 0;
  int height_ = 0;
  ScreenFormat format_;
  bool swapBytes_ = false;

  bool shmAttached_ = false;
  size_t segmentBytes_ = 0;

  ExtensionInfo extensions_;
  unsigned long damage_ = 0;
  bool noticesStarted_ = false;
  bool damageSinceSubtract_ = false;

  int wakeFd_ = -1;
  std::atomic<bool> lost_{false};
};

}  // namespace fernhold::platform
