#pragma once
// What the capture thread needs from the server that owns it. Implemented by TVNCServer.
#include <string>

#include "vncserver/base/RectItems.h"

namespace fernhold {

class CaptureHost {
 public:
  virtual ~CaptureHost() = default;
  // Thread-safe property access; the capture thread reads them each time it needs them and
  // changes UseHookDLL / PollFullScreen when notices cannot be registered.
  virtual bool UseHookDLL() const = 0;
  virtual void SetUseHookDLL(bool value) = 0;
  virtual bool PollFullScreen() const = 0;
  virtual void SetPollFullScreen(bool value) = 0;
  virtual int FrameRate() const = 0;
  virtual bool CaptureAlphaBlending() const = 0;
  // Called with CaptureLock held. Takes the ClientList lock, then each session's SendLock:
  // appends the rectangles to every Ready session's RectList (and wakes its sender).
  virtual void DistributeChanges(const TVNCRectItems& changes) = 0;
  // Called with CaptureLock held after the capture was re-initialised: appends the full screen
  // to every session in ClientList, ready or not.
  virtual void QueueFullScreenToAll(int width, int height) = 0;
  // A message box for the user (through the host's notifier).
  virtual void ShowMessage(const std::string& text, const std::string& caption) = 0;
  // Called on the capture thread, without CaptureLock, after the capture was re-initialised at a
  // new screen size (the full screen is already queued). RFB 3.3 cannot announce a new size, so
  // the host closes every session and viewers reconnect at the new size. Must not wait for the
  // capture thread.
  virtual void ScreenSizeChanged(int /*width*/, int /*height*/) {}
  // Called on the capture thread, without CaptureLock, when the screen is gone for good or could
  // not be set up again; the thread has stopped capturing and Image() holds no pixels. The host
  // stops the server with a clear message, but must not wait for the capture thread from here.
  virtual void CaptureLost() {}
};

}  // namespace fernhold
