#pragma once
// The window that hides the local screen from people at the machine while a viewer has local
// input off (EnableBlankMonitor with EnableAlpahBlending): on top of everything, mostly opaque,
// and passing clicks through. Shown and closed on the host's main thread.
namespace fernhold::platform {

class BlankingWindow {
 public:
  virtual ~BlankingWindow() = default;
  // Covers the primary screen and keeps it covered until Close; a second Show changes nothing.
  virtual void Show() = 0;
  // Hides the window (it is kept for the next Show).
  virtual void Close() = 0;
};

}  // namespace fernhold::platform
