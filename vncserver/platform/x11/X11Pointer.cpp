#include "vncserver/platform/x11/X11Pointer.h"

#include <X11/extensions/XTest.h>

#include <algorithm>
#include <cstdlib>

#include "vncserver/platform/x11/X11Errors.h"

namespace fernhold::platform {
namespace {

constexpr unsigned kWheelUpButton = 4;
constexpr unsigned kWheelDownButton = 5;

// In the order Windows applies them within one mouse_event.
struct ButtonFlag {
  uint32_t flag;
  unsigned button;
  bool down;
};
constexpr ButtonFlag kButtonFlags[] = {
    {kMouseLeftDown, 1, true}, {kMouseLeftUp, 1, false},    {kMouseRightDown, 3, true},
    {kMouseRightUp, 3, false}, {kMouseMiddleDown, 2, true}, {kMouseMiddleUp, 2, false},
};

}  // namespace

int DenormalisedPosition(int normalised, int extent) {
  if (extent <= 0) return 0;
  // normalised = round(x * 65535 / extent) is within 0.5 of the exact quotient, so
  // normalised * extent / 65535 is within 0.5 * extent / 65535 < 0.5 of x: rounding recovers x.
  int64_t twice = 2 * int64_t{normalised} * extent + 65535;
  auto pixel = static_cast<int>(twice / (2 * 65535));
  return std::clamp(pixel, 0, extent - 1);
}

class X11Pointer::Impl {
 public:
  explicit Impl(const std::string& display);
  void ReadScreenSize();
  bool ButtonsSwapped();
  void MouseEvent(uint32_t flags, int dx, int dy, int wheelData);

  X11Connection connection_;
  bool valid_ = false;
  // The size last reported, which the caller normalised with: denormalising with the same
  // numbers puts the pointer back on the caller's pixel.
  int width_ = 0;
  int height_ = 0;
};

X11Pointer::Impl::Impl(const std::string& display) : connection_(display) {
  if (!connection_.Valid()) return;
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(connection_.Get(), &event, &error, &major, &minor)) return;
  XTestGrabControl(connection_.Get(), True);
  valid_ = true;
}

void X11Pointer::Impl::ReadScreenSize() {
  if (!valid_ || connection_.Lost()) return;
  // The root window follows screen resizes; the Display's cached size does not.
  ::Display* d = connection_.Get();
  Window root = 0;
  int x = 0, y = 0;
  unsigned width = 0, height = 0, border = 0, depth = 0;
  if (XGetGeometry(d, DefaultRootWindow(d), &root, &x, &y, &width, &height, &border, &depth)) {
    width_ = static_cast<int>(width);
    height_ = static_cast<int>(height);
  }
}

bool X11Pointer::Impl::ButtonsSwapped() {
  if (!valid_ || connection_.Lost()) return false;
  unsigned char map[256] = {};
  int buttons = XGetPointerMapping(connection_.Get(), map, sizeof map);
  return buttons >= 3 && map[0] == 3 && map[2] == 1;
}

void X11Pointer::Impl::MouseEvent(uint32_t flags, int dx, int dy, int wheelData) {
  if (!valid_ || connection_.Lost()) return;
  ::Display* d = connection_.Get();
  if ((flags & kMouseMove) != 0) {
    if (width_ == 0 || height_ == 0) ReadScreenSize();
    XTestFakeMotionEvent(d, DefaultScreen(d), DenormalisedPosition(dx, width_),
                         DenormalisedPosition(dy, height_), CurrentTime);
  }
  for (const ButtonFlag& button : kButtonFlags) {
    if ((flags & button.flag) != 0) {
      XTestFakeButtonEvent(d, button.button, button.down ? True : False, CurrentTime);
    }
  }
  if ((flags & kMouseWheel) != 0 && wheelData != 0) {
    unsigned wheelButton = wheelData > 0 ? kWheelUpButton : kWheelDownButton;
    int steps = std::max(1, std::abs(wheelData) / kWheelDelta);
    for (int step = 0; step < steps; ++step) {
      XTestFakeButtonEvent(d, wheelButton, True, CurrentTime);
      XTestFakeButtonEvent(d, wheelButton, False, CurrentTime);
    }
  }
  XFlush(d);
}

X11Pointer::X11Pointer(const std::string& display) : impl_(std::make_unique<Impl>(display)) {}
X11Pointer::~X11Pointer() = default;
bool X11Pointer::Valid() const { return impl_->valid_; }

int X11Pointer::ScreenWidth() {
  impl_->ReadScreenSize();
  return impl_->width_;
}

int X11Pointer::ScreenHeight() {
  impl_->ReadScreenSize();
  return impl_->height_;
}

bool X11Pointer::ButtonsSwapped() { return impl_->ButtonsSwapped(); }

void X11Pointer::MouseEvent(uint32_t flags, int dx, int dy, int wheelData) {
  impl_->MouseEvent(flags, dx, dy, wheelData);
}

std::unique_ptr<PointerDevice> CreateX11Pointer(const std::string& display) {
  auto pointer = std::make_unique<X11Pointer>(display);
  if (!pointer->Valid()) return nullptr;
  return pointer;
}

}  // namespace fernhold::platform
