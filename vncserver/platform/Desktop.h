#pragma once
// Input desktops: a thread is attached to one desktop and injects input into it. On X11 there
// is one desktop per display and it is always the input desktop.
#include <string>

namespace fernhold::platform {

using DesktopHandle = long;
constexpr DesktopHandle kNoDesktop = 0;

// Each method acts on the calling thread's desktop attachment. Thread-safe.
class Desktops {
 public:
  virtual ~Desktops() = default;
  virtual DesktopHandle ThreadDesktop() = 0;
  // kNoDesktop when the input desktop cannot be opened.
  virtual DesktopHandle OpenInputDesktop() = 0;
  // kNoDesktop when no desktop has that name.
  virtual DesktopHandle OpenDesktop(const std::string& name) = 0;
  // False when the handle is not valid.
  virtual bool DesktopName(DesktopHandle desktop, std::string& name) = 0;
  virtual bool SetThreadDesktop(DesktopHandle desktop) = 0;
  virtual bool CloseDesktop(DesktopHandle desktop) = 0;
  // Posts the secure-attention hotkey on the calling thread's desktop (no-op where none exists).
  virtual void PostSecureAttention() = 0;
};

}  // namespace fernhold::platform
