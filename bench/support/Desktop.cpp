/*
 * Draws what the benchmarked server captures: a screen-sized override-redirect window whose
 * background pixmap holds a screenshot, and optionally a small window repainted by a worker thread
 * at a fixed rate. The constructor opens the display and checks its pixel layout, so that Show and
 * StartAnimation can hand 0x00RRGGBB words to XPutImage without conversion. The animation thread
 * uses the owner's Display connection until StopAnimation joins it. The destructor also joins it
 * before closing the display.
 */
#include "bench/support/Desktop.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <vector>

namespace fernhold::bench {
namespace {

// An XImage over pixels the caller owns (0x00RRGGBB in host order); Release leaves them alone.
XImage* WrapPixels(Display* d, const uint32_t* pixels, int w, int h) {
  // Depth 24 at 32 bits per pixel with a stride of w*4 matches tightly packed uint32_t rows; the
  // pixel buffer is borrowed.
  XImage* image = XCreateImage(d, DefaultVisual(d, DefaultScreen(d)), 24, ZPixmap, 0,
                               reinterpret_cast<char*>(const_cast<uint32_t*>(pixels)),
                               static_cast<unsigned>(w), static_cast<unsigned>(h), 32, w * 4);
  // The words are in host order, so the image declares the host's byte order and Xlib swaps only
  // when the server's differs.
  if (image) image->byte_order = std::endian::native == std::endian::little ? LSBFirst : MSBFirst;
  return image;
}

void Release(XImage* image) {
  // Clearing data first keeps XDestroyImage from freeing the caller's pixels.
  image->data = nullptr;
  XDestroyImage(image);
}

// A position going from 0 to span and back, so the view never jumps.
int Bounce(long t, int span) {
  // Example: span 100 gives period 200; t=250 gives p=50 and position 50, t=150 gives p=150 and
  // position 50 on the way back.
  const long period = 2L * span;
  const long p = t % period;
  return static_cast<int>(p <= span ? p : period - p);
}

}  // namespace

bool Desktop::Fail(const std::string& why) {
  error_ = why;
  return false;
}

// On failure display_ stays null, which Show, StartAnimation and the destructor check.
Desktop::Desktop(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
  if (!display_) {
    Fail("cannot open display " + display);
    return;
  }
  const int screen = DefaultScreen(display_);
  const Visual* visual = DefaultVisual(display_, screen);
  // Only this layout matches the one WrapPixels declares, so colours reach the server unchanged.
  if (DefaultDepth(display_, screen) != 24 || visual->red_mask != 0xFF0000 ||
      visual->green_mask != 0xFF00 || visual->blue_mask != 0xFF) {
    Fail("the display is not 24-bit TrueColor with 8-8-8 channels");
    return;
  }
  width_ = DisplayWidth(display_, screen);
  height_ = DisplayHeight(display_, screen);
  const Window root = RootWindow(display_, screen);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixel = BlackPixel(display_, screen);
  window_ = XCreateWindow(display_, root, 0, 0, static_cast<unsigned>(width_),
                          static_cast<unsigned>(height_), 0, CopyFromParent, InputOutput,
                          CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
  XMapRaised(display_, window_);
  // Moves the pointer to the bottom-right pixel so it covers as little of the pictures as it can.
  XWarpPointer(display_, 0, root, 0, 0, 0, 0, width_ - 1, height_ - 1);
  // Waits until the server has mapped the window before the constructor returns.
  XSync(display_, False);
}

Desktop::~Desktop() {
  StopAnimation();
  if (display_) XCloseDisplay(display_);
}

bool Desktop::Show(const test::PngImage& image) {
  if (!display_) return false;
  // The pixmap is exactly screen-sized, so a picture of another size is refused rather than
  // cropped.
  if (image.width != width_ || image.height != height_)
    return Fail("the picture is " + std::to_string(image.width) + "x" +
                std::to_string(image.height) + ", the screen " + std::to_string(width_) + "x" +
                std::to_string(height_));
  // As the window's background the X server repaints the picture by itself whenever another
  // window uncovers part of it.
  XImage* wrapped = WrapPixels(display_, image.pixels.data(), width_, height_);
  if (!wrapped) return Fail("cannot make an XImage");
  const Pixmap pixmap = XCreatePixmap(display_, window_, static_cast<unsigned>(width_),
                                      static_cast<unsigned>(height_), 24);
  GC gc = XCreateGC(display_, pixmap, 0, nullptr);
  XPutImage(display_, pixmap, gc, wrapped, 0, 0, 0, 0, static_cast<unsigned>(width_),
            static_cast<unsigned>(height_));
  // After XPutImage the pixels live in the pixmap; image keeps its own pixels.
  Release(wrapped);
  XFreeGC(display_, gc);
  XSetWindowBackgroundPixmap(display_, window_, pixmap);
  // The window background holds its own reference, so freeing the pixmap id here leaves the
  // picture in place.
  XFreePixmap(display_, pixmap);
  XClearWindow(display_, window_);
  XSync(display_, False);
  return true;
}

bool Desktop::StartAnimation(const test::PngImage& source, int x, int y, int size, int fps,
                             int step) {
  // A joinable thread means an animation is still running; only one may run at a time.
  if (!display_ || animation_.joinable()) return false;
  if (source.width < size || source.height < size)
    return Fail("the animation's source is too small");
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  // With no background the server does not clear exposed parts to black before the next frame
  // arrives.
  attributes.background_pixmap = 0;  // None: each frame paints every pixel
  const Window window =
      XCreateWindow(display_, RootWindow(display_, DefaultScreen(display_)), x, y,
                    static_cast<unsigned>(size), static_cast<unsigned>(size), 0, CopyFromParent,
                    InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixmap, &attributes);
  XMapRaised(display_, window);
  XSync(display_, False);
  stop_ = false;
  frames_ = 0;
  // source is captured by reference, so it must live until StopAnimation returns.
  animation_ = std::thread(
      [this, &source, window, size, fps, step] { Animate(source, window, size, fps, step); });
  return true;
}

void Desktop::StopAnimation() {
  if (!animation_.joinable()) return;
  // The loop reads stop_ once a frame, so the join can wait about one period plus one frame's
  // drawing.
  stop_ = true;
  animation_.join();
}

void Desktop::Animate(const test::PngImage& source, unsigned long window, int size, int fps,
                      int step) {
  // The XImage points at view, so each copy into view changes what the next XPutImage sends.
  std::vector<uint32_t> view(static_cast<size_t>(size) * size);
  XImage* wrapped = WrapPixels(display_, view.data(), size, size);
  GC gc = XCreateGC(display_, window, 0, nullptr);
  using Clock = std::chrono::steady_clock;
  // Example: 30 fps gives a period of 33,333,333 ns.
  const auto period = std::chrono::nanoseconds(1000000000 / fps);
  auto next = Clock::now();
  for (long frame = 0; !stop_; ++frame) {
    // Down the picture and back, like scrolling a page, drifting sideways at a third of the
    // speed over its left third (where a text page has its densest lines), so that every frame
    // changes most pixels of the window.
    const int oy = Bounce(frame * step, source.height - size);
    // Example: width 1920 and size 400 give max(640, 400) - 400 = 240 pixels of sideways travel,
    // at a third of the vertical speed.
    const int ox = Bounce(frame * step / 3, std::max(source.width / 3, size) - size);
    // Bounce keeps oy within height - size and ox within max(width/3, size) - size, and
    // StartAnimation checked size against both sides, so every copied row lies inside source.
    for (int row = 0; row < size; ++row)
      std::memcpy(&view[static_cast<size_t>(row) * size],
                  &source.pixels[static_cast<size_t>(oy + row) * source.width + ox],
                  static_cast<size_t>(size) * 4);
    XPutImage(display_, window, gc, wrapped, 0, 0, 0, 0, static_cast<unsigned>(size),
              static_cast<unsigned>(size));
    XSync(display_, False);
    ++frames_;
    next += period;
    const auto now = Clock::now();
    // Example: at a 33 ms period, a frame finishing 80 ms past next resets next to now, so the
    // sleep ends at once and later frames keep the spacing instead of catching up in a burst.
    if (now > next + period) next = now;  // late: carry on at the rate, without a burst
    std::this_thread::sleep_until(next);
  }
  // Cleanup happens on this thread, which holds the connection until the join.
  XFreeGC(display_, gc);
  Release(wrapped);
  XDestroyWindow(display_, window);
  XSync(display_, False);
}

}  // namespace fernhold::bench
