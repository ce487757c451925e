#pragma once
// A plain X client for the tests: draws on the root window and reads it back.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace fernhold::test {

class TestClient {
 public:
  explicit TestClient(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
    if (display_ != nullptr) {
      root_ = DefaultRootWindow(display_);
      gc_ = XCreateGC(display_, root_, 0, nullptr);
    }
  }
  ~TestClient() {
    if (display_ != nullptr) {
      XFreeGC(display_, gc_);
      XCloseDisplay(display_);
    }
  }
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  ::Display* Get() const { return display_; }
  Window Root() const { return root_; }

  void Fill(int x, int y, int width, int height, unsigned long pixel) {
    XSetForeground(display_, gc_, pixel);
    XFillRectangle(display_, root_, gc_, x, y, static_cast<unsigned>(width),
                   static_cast<unsigned>(height));
    XSync(display_, False);
  }
  unsigned long Pixel(int x, int y) {
    XImage* image = XGetImage(display_, root_, x, y, 1, 1, AllPlanes, ZPixmap);
    unsigned long pixel = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return pixel;
  }

 private:
  ::Display* display_;
  Window root_ = 0;
  GC gc_ = nullptr;
};

// Polls until done() or the timeout; returns done()'s last answer.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace fernhold::test
