#include "vncserver/platform/x11/X11Screen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

// X.h's name for a QueryBestSize class collides with our cursor type.
#undef CursorShape

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "vncserver/platform/x11/X11Errors.h"
#include "vncserver/base/TraceMessage.h"

namespace fernhold::platform {
namespace {

const char* VisualClassName(int visualClass) {
  switch (visualClass) {
    case StaticGray:
      return "StaticGray";
    case GrayScale:
      return "GrayScale";
    case StaticColor:
      return "StaticColor";
    case PseudoColor:
      return "PseudoColor";
    case TrueColor:
      return "TrueColor";
    case DirectColor:
      return "DirectColor";
    default:
      return "unknown";
  }
}

int PixmapBitsPerPixel(::Display* display, int depth) {
  int count = 0;
  XPixmapFormatValues* formats = XListPixmapFormats(display, &count);
  int bits = 0;
  for (int i = 0; i < count; ++i) {
    if (formats[i].depth == depth) bits = formats[i].bits_per_pixel;
  }
  if (formats != nullptr) XFree(formats);
  return bits;
}

}  // namespace

struct X11Screen::XState {
  XState(const std::string& name, std::atomic<bool>* lost) : connection(name, lost) {}
  X11Connection connection;
  Visual* visual = nullptr;
  XShmSegmentInfo shm{};
};

X11Screen::X11Screen(std::string displayName) : X11Screen(std::move(displayName), Options{}) {}

X11Screen::X11Screen(std::string displayName, Options options)
    : displayName_(std::move(displayName)),
      options_(options),
      wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

X11Screen::~X11Screen() {
  CloseScreen();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

bool X11Screen::Open(std::string& error) {
  CloseScreen();
  auto state = std::make_unique<XState>(displayName_, &lost_);
  if (!state->connection.Valid()) {
    error = "Cannot open the X display \"" + state->connection.Name() +
            "\". Check that the X server runs and that DISPLAY and XAUTHORITY are set.";
    return false;
  }
  lost_ = false;
  x_ = std::move(state);
  display_ = x_->connection.Get();
  int screen = DefaultScreen(display_);
  root_ = RootWindow(display_, screen);
  x_->visual = DefaultVisual(display_, screen);
  depth_ = DefaultDepth(display_, screen);
  width_ = DisplayWidth(display_, screen);
  height_ = DisplayHeight(display_, screen);
  if (!ReadFormat(error)) {
    CloseScreen();
    return false;
  }
  // A RandR resize reaches us as a ConfigureNotify of the root window.
  XSelectInput(display_, root_, StructureNotifyMask);
  extensions_ = QueryExtensions(display_);
  if (options_.useShm) AttachShm();
  return true;
}

bool X11Screen::ReadFormat(std::string& error) {
  int bits = PixmapBitsPerPixel(display_, depth_);
  bool supported = x_->visual->c_class == TrueColor &&
                   (((depth_ == 24 || depth_ == 32) && bits == 32) || (depth_ == 16 && bits == 16));
  if (!supported) {
    error = "The X display \"" + x_->connection.Name() + "\" has a " + std::to_string(depth_) +
            "-bit " + VisualClassName(x_->visual->c_class) + " visual (" + std::to_string(bits) +
            " bits per pixel); only TrueColor displays of depth 16, 24 or 32 can be served. "
            "Run the X server at depth 24 (for Xvfb: -screen 0 1024x768x24).";
    return false;
  }
  format_.bitsPerPixel = bits;
  format_.redMask = static_cast<uint32_t>(x_->visual->red_mask);
  format_.greenMask = static_cast<uint32_t>(x_->visual->green_mask);
  format_.blueMask = static_cast<uint32_t>(x_->visual->blue_mask);
  format_.trueColour = true;
  // Our image holds little-endian pixels; a big-endian server's images are swapped on copy.
  swapBytes_ = ImageByteOrder(display_) != LSBFirst;
  return true;
}

X11Screen::ExtensionInfo X11Screen::QueryExtensions(::Display* display) {
  ExtensionInfo info;
  int errorBase = 0;
  if (XDamageQueryExtension(display, &info.damageEventBase, &errorBase)) {
    int major = 1, minor = 1;
    info.damage = XDamageQueryVersion(display, &major, &minor) != 0;
  }
  if (XFixesQueryExtension(display, &info.fixesEventBase, &errorBase)) {
    int major = 5, minor = 0;
    info.fixes = XFixesQueryVersion(display, &major, &minor) != 0 && major >= 1;
  }
  int eventBase = 0;
  if (XQueryExtension(display, "XInputExtension", &info.xinputOpcode, &eventBase, &errorBase)) {
    // 2.2 so that raw motion keeps coming while another client grabs the pointer.
    int major = 2, minor = 2;
    info.xinput2 = XIQueryVersion(display, &major, &minor) == Success;
  }
  return info;
}

void X11Screen::AttachShm() {
  if (!XShmQueryExtension(display_)) {
    TraceMessage("X11: no MIT-SHM; capturing with XGetImage");
    return;
  }
  size_t rowBytes = (static_cast<size_t>(width_) * (format_.bitsPerPixel / 8) + 3) & ~size_t{3};
  size_t rows =
      std::clamp<size_t>(options_.maxSegmentBytes / rowBytes, 1, static_cast<size_t>(height_));
  segmentBytes_ = rowBytes * rows;
  x_->shm = {};
  x_->shm.shmid = ::shmget(IPC_PRIVATE, segmentBytes_, IPC_CREAT | 0600);
  if (x_->shm.shmid < 0) {
    TraceMessage("X11: shmget failed; capturing with XGetImage");
    return;
  }
  void* address = ::shmat(x_->shm.shmid, nullptr, 0);
  if (address == reinterpret_cast<void*>(-1)) {
    ::shmctl(x_->shm.shmid, IPC_RMID, nullptr);
    x_->shm = {};
    TraceMessage("X11: shmat failed; capturing with XGetImage");
    return;
  }
  x_->shm.shmaddr = static_cast<char*>(address);
  x_->shm.readOnly = False;

  int ownId = x_->shm.shmid;
  int deadId = -1;
  if (options_.failShmAttach) {
    // A segment that no longer exists: the server's attach fails as it would across machines.
    deadId = ::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    ::shmctl(deadId, IPC_RMID, nullptr);
    x_->shm.shmid = deadId;
  }
  bool attached;
  {
    X11ErrorTrap trap(x_->connection);
    XShmAttach(display_, &x_->shm);
    attached = trap.Sync();
  }
  x_->shm.shmid = ownId;
  // Marked for removal now that both sides hold it: it goes away with the last detach, even
  // when this process dies.
  ::shmctl(ownId, IPC_RMID, nullptr);
  if (!attached) {
    ::shmdt(x_->shm.shmaddr);
    x_->shm = {};
    TraceMessage("X11: the X server cannot attach our MIT-SHM segment; capturing with XGetImage");
    return;
  }
  shmAttached_ = true;
}

void X11Screen::DetachShm() {
  if (shmAttached_ && !Lost()) {
    X11ErrorTrap trap(x_->connection);
    XShmDetach(display_, &x_->shm);
    trap.Sync();
  }
  shmAttached_ = false;
  if (x_->shm.shmaddr != nullptr) ::shmdt(x_->shm.shmaddr);
  x_->shm = {};
  segmentBytes_ = 0;
}

void X11Screen::CloseScreen() {
  if (x_) {
    StopNotices();
    DetachShm();
    x_.reset();
  }
  display_ = nullptr;
  root_ = 0;
  extensions_ = {};
}

bool X11Screen::Capture(const TVNCRectItem& r, uint8_t* image, int stride) {
  if (display_ == nullptr || Lost()) return false;
  if (r.Empty()) return true;
  // The caller clips; a rectangle outside the image would write past the caller's buffer.
  if (r.Left < 0 || r.Top < 0 || r.Right > width_ || r.Bottom > height_) return false;
  if (shmAttached_) {
    if (CaptureShm(r, image, stride)) return true;
    if (shmAttached_ || Lost()) return false;
  }
  return CaptureGetImage(r, image, stride);
}

bool X11Screen::CaptureShm(const TVNCRectItem& r, uint8_t* image, int stride) {
  int bytesPerPixel = format_.bitsPerPixel / 8;
  int width = r.Right - r.Left;
  size_t rowBytes = (static_cast<size_t>(width) * bytesPerPixel + 3) & ~size_t{3};
  int bandRows = static_cast<int>(std::max<size_t>(1, segmentBytes_ / rowBytes));
  for (int top = r.Top; top < r.Bottom; top += bandRows) {
    int rows = std::min(bandRows, r.Bottom - top);
    XImage* band = XShmCreateImage(display_, x_->visual, static_cast<unsigned>(depth_), ZPixmap,
                                   x_->shm.shmaddr, &x_->shm, static_cast<unsigned>(width),
                                   static_cast<unsigned>(rows));
    if (band == nullptr) return false;
    Status ok;
    int errorCode;
    {
      X11ErrorTrap trap(x_->connection);
      ok = XShmGetImage(display_, root_, band, r.Left, top, AllPlanes);
      errorCode = trap.ErrorCode();  // the request waits for its reply: any error is in
    }
    if (ok) {
      CopyRows(
          band->data, band->bytes_per_line, rows, width * bytesPerPixel,
          image + static_cast<size_t>(top) * stride + static_cast<size_t>(r.Left) * bytesPerPixel,
          stride);
    }
    band->data = nullptr;  // the segment is ours, not the image's to free
    XDestroyImage(band);
    if (!ok) {
      // BadMatch: the area is no longer on the screen (a resize notice follows). Anything
      // else means the server cannot use the segment any more.
      if (errorCode != BadMatch && !Lost()) {
        TraceMessage("X11: XShmGetImage failed (error " + std::to_string(errorCode) +
                     "); capturing with XGetImage");
        DetachShm();
      }
      return false;
    }
  }
  return true;
}

bool X11Screen::CaptureGetImage(const TVNCRectItem& r, uint8_t* image, int stride) {
  int bytesPerPixel = format_.bitsPerPixel / 8;
  int width = r.Right - r.Left;
  XImage* copy;
  {
    X11ErrorTrap trap(x_->connection);
    copy = XGetImage(display_, root_, r.Left, r.Top, static_cast<unsigned>(width),
                     static_cast<unsigned>(r.Bottom - r.Top), AllPlanes, ZPixmap);
  }
  if (copy == nullptr) return false;
  bool ok = copy->bits_per_pixel == format_.bitsPerPixel;
  if (ok) {
    CopyRows(
        copy->data, copy->bytes_per_line, r.Bottom - r.Top, width * bytesPerPixel,
        image + static_cast<size_t>(r.Top) * stride + static_cast<size_t>(r.Left) * bytesPerPixel,
        stride);
  }
  XDestroyImage(copy);
  return ok;
}

void X11Screen::CopyRows(const char* from, int sourceStride, int rows, int rowBytes,
                         uint8_t* target, int stride) const {
  for (int y = 0; y < rows; ++y, from += sourceStride, target += stride) {
    if (!swapBytes_) {
      std::memcpy(target, from, static_cast<size_t>(rowBytes));
    } else if (format_.bitsPerPixel == 32) {
      for (int x = 0; x < rowBytes; x += 4) {
        uint32_t v;
        std::memcpy(&v, from + x, 4);
        v = __builtin_bswap32(v);
        std::memcpy(target + x, &v, 4);
      }
    } else {
      for (int x = 0; x < rowBytes; x += 2) {
        target[x] = static_cast<uint8_t>(from[x + 1]);
        target[x + 1] = static_cast<uint8_t>(from[x]);
      }
    }
  }
}

bool X11Screen::PointerPosition(int& x, int& y) {
  if (display_ == nullptr || Lost()) return false;
  Window root, child;
  int rootX, rootY, windowX, windowY;
  unsigned int buttons;
  // False when the pointer is on another screen of the display.
  if (!XQueryPointer(display_, root_, &root, &child, &rootX, &rootY, &windowX, &windowY,
                     &buttons)) {
    return false;
  }
  x = rootX;
  y = rootY;
  return !Lost();
}

bool X11Screen::CurrentCursor(CursorShape& shape) {
  if (display_ == nullptr || Lost() || !extensions_.fixes) return false;
  XFixesCursorImage* cursor = XFixesGetCursorImage(display_);
  if (cursor == nullptr) return false;
  shape.width = cursor->width;
  shape.height = cursor->height;
  shape.hotX = cursor->xhot;
  shape.hotY = cursor->yhot;
  // Xlib hands each 32-bit ARGB pixel over in an unsigned long.
  size_t count = static_cast<size_t>(cursor->width) * cursor->height;
  shape.argb.resize(count);
  for (size_t i = 0; i < count; ++i) shape.argb[i] = static_cast<uint32_t>(cursor->pixels[i]);
  XFree(cursor);
  return true;
}

bool X11Screen::NoticesAvailable() {
  ExtensionInfo info;
  if (display_ != nullptr) {
    info = extensions_;
  } else {
    X11Connection probe(displayName_);
    if (!probe.Valid()) return false;
    info = QueryExtensions(probe.Get());
  }
  return info.damage && info.fixes && info.xinput2;
}

bool X11Screen::StartNotices() {
  if (display_ == nullptr || Lost()) return false;
  if (!(extensions_.damage && extensions_.fixes && extensions_.xinput2)) return false;
  if (noticesStarted_) return true;
  X11ErrorTrap trap(x_->connection);
  // Raw rectangles: every drawing operation reports the area it touched, so a notice is a
  // rectangle as it stands, with no XFixesFetchRegion round trip per change and no window
  // between fetching a region and the next report.
  damage_ = XDamageCreate(display_, root_, XDamageReportRawRectangles);
  XFixesSelectCursorInput(display_, root_, XFixesDisplayCursorNotifyMask);
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawMotion);
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
  XISelectEvents(display_, root_, &mask, 1);
  noticesStarted_ = true;
  if (!trap.Sync()) {
    StopNotices();
    return false;
  }
  return true;
}

void X11Screen::StopNotices() {
  if (noticesStarted_ && display_ != nullptr && !Lost()) {
    X11ErrorTrap trap(x_->connection);
    if (damage_ != 0) XDamageDestroy(display_, damage_);
    XFixesSelectCursorInput(display_, root_, 0);
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(display_, root_, &mask, 1);
    trap.Sync();
  }
  damage_ = 0;
  noticesStarted_ = false;
  damageSinceSubtract_ = false;
}

ScreenNotice X11Screen::NextNotice() {
  ScreenNotice notice;
  uint64_t wakes = 0;
  if (wakeFd_ >= 0 && ::read(wakeFd_, &wakes, sizeof wakes) == sizeof wakes && wakes > 0) {
    notice.kind = ScreenNotice::Kind::Wake;
    return notice;
  }
  while (display_ != nullptr && !Lost() && XPending(display_) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    if (Lost()) break;
    if (extensions_.damage && event.type == extensions_.damageEventBase + XDamageNotify) {
      const auto& damage = reinterpret_cast<const XDamageNotifyEvent&>(event);
      damageSinceSubtract_ = true;
      notice.kind = ScreenNotice::Kind::Rect;
      notice.rect = {damage.area.x, damage.area.y, damage.area.x + damage.area.width,
                     damage.area.y + damage.area.height};
      return notice;
    }
    if (extensions_.fixes && event.type == extensions_.fixesEventBase + XFixesCursorNotify) {
      notice.kind = ScreenNotice::Kind::Cursor;
      return notice;
    }
    if (event.type == GenericEvent && event.xcookie.extension == extensions_.xinputOpcode &&
        event.xcookie.evtype == XI_RawMotion) {
      notice.kind = ScreenNotice::Kind::PointerMoved;
      return notice;
    }
    if (event.type == ConfigureNotify && event.xconfigure.window == root_ &&
        (event.xconfigure.width != width_ || event.xconfigure.height != height_)) {
      notice.kind = ScreenNotice::Kind::ScreenChanged;
      return notice;
    }
  }
  return notice;
}

void X11Screen::WaitForNotice(int timeoutMilliseconds) {
  bool watchX = display_ != nullptr && !Lost();
  if (watchX) {
    if (damageSinceSubtract_ && damage_ != 0) {
      // Raw reports do not depend on it, but the server's damage region would otherwise grow
      // for as long as we run.
      XDamageSubtract(display_, damage_, None, None);
      damageSinceSubtract_ = false;
    }
    // Also flushes: requests must reach the server before we sleep on its answers.
    if (XPending(display_) > 0 || Lost()) return;
  }
  pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {watchX ? ConnectionNumber(display_) : -1, POLLIN, 0}};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
  for (;;) {
    int wait = timeoutMilliseconds;
    if (timeoutMilliseconds >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      wait = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    int rc = ::poll(fds, watchX ? 2 : 1, wait);
    if (rc >= 0 || errno != EINTR) return;
  }
}

void X11Screen::Wake() {
  uint64_t one = 1;
  if (wakeFd_ >= 0 && ::write(wakeFd_, &one, sizeof one) < 0) {
    // The counter is saturated: a wake-up is pending anyway.
  }
}

bool X11Screen::Lost() const { return lost_.load(); }

bool X11Screen::UsingShm() const { return shmAttached_; }

}  // namespace fernhold::platform
