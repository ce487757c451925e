#include "tests/support/ViewerHarness.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/VncPassword.h"

extern char** environ;

namespace fernhold::test {
namespace {

using Clock = std::chrono::steady_clock;

// Maps between X pixel values of a TrueColor visual and 0xRRGGBB through its channel masks.
struct ChannelMasks {
  struct Channel {
    unsigned long mask;
    int shift = 0, bits = 0;
    explicit Channel(unsigned long m) : mask(m) {
      while (m && !(m & 1)) {
        m >>= 1;
        ++shift;
      }
      while (m & 1) {
        m >>= 1;
        ++bits;
      }
    }
    uint32_t To8(unsigned long pixel) const {
      if (bits == 0) return 0;
      const uint32_t max = (1u << bits) - 1, v = static_cast<uint32_t>((pixel & mask) >> shift);
      return (v * 255 + max / 2) / max;
    }
    unsigned long From8(uint32_t v8) const {
      if (bits == 0) return 0;
      const uint32_t max = (1u << bits) - 1;
      return static_cast<unsigned long>((v8 * max + 127) / 255) << shift;
    }
  };
  Channel red, green, blue;
  explicit ChannelMasks(const Visual* v) : red(v->red_mask), green(v->green_mask), blue(v->blue_mask) {}
  uint32_t ToRgb(unsigned long pixel) const {
    return (red.To8(pixel) << 16) | (green.To8(pixel) << 8) | blue.To8(pixel);
  }
  unsigned long FromRgb(uint32_t rgb) const {
    return red.From8((rgb >> 16) & 0xFF) | green.From8((rgb >> 8) & 0xFF) | blue.From8(rgb & 0xFF);
  }
};

int IgnoreXErrors(Display*, XErrorEvent*) { return 0; }

// An X connection for one call.
class XConnection {
 public:
  explicit XConnection(const std::string& display) {
    XSetErrorHandler(IgnoreXErrors);
    d_ = XOpenDisplay(display.c_str());
  }
  ~XConnection() {
    if (d_) XCloseDisplay(d_);
  }
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;
  Display* get() const { return d_; }

 private:
  Display* d_ = nullptr;
};

std::string Hex(uint32_t rgb) {
  char text[8];
  std::snprintf(text, sizeof text, "#%06X", rgb & 0xFFFFFF);
  return text;
}

}  // namespace

// ---- Screenshots --------------------------------------------------------------------------------

std::optional<Screenshot> TakeScreenshot(const std::string& display) {
  XConnection x(display);
  if (!x.get()) return std::nullopt;
  const int screen = DefaultScreen(x.get());
  Screenshot shot;
  shot.width = DisplayWidth(x.get(), screen);
  shot.height = DisplayHeight(x.get(), screen);
  XImage* image = XGetImage(x.get(), RootWindow(x.get(), screen), 0, 0, shot.width, shot.height,
                            AllPlanes, ZPixmap);
  if (!image) return std::nullopt;
  const ChannelMasks masks(DefaultVisual(x.get(), screen));
  shot.pixels.resize(static_cast<size_t>(shot.width) * shot.height);
  for (int y = 0; y < shot.height; ++y)
    for (int xx = 0; xx < shot.width; ++xx)
      shot.pixels[static_cast<size_t>(y) * shot.width + xx] = masks.ToRgb(XGetPixel(image, xx, y));
  XDestroyImage(image);
  return shot;
}

bool DrawPixels(const std::string& display, int x, int y, int w, int h,
                const std::vector<uint32_t>& rgb) {
  if (w <= 0 || h <= 0 || rgb.size() < static_cast<size_t>(w) * h) return false;
  XConnection xc(display);
  Display* d = xc.get();
  if (!d) return false;
  const int screen = DefaultScreen(d);
  Visual* visual = DefaultVisual(d, screen);
  XImage* image = XCreateImage(d, visual, DefaultDepth(d, screen), ZPixmap, 0, nullptr, w, h, 32, 0);
  if (!image) return false;
  image->data = static_cast<char*>(std::calloc(static_cast<size_t>(image->bytes_per_line), h));
  const ChannelMasks masks(visual);
  for (int row = 0; row < h; ++row)
    for (int col = 0; col < w; ++col)
      XPutPixel(image, col, row, masks.FromRgb(rgb[static_cast<size_t>(row) * w + col]));
  Window root = RootWindow(d, screen);
  GC gc = XCreateGC(d, root, 0, nullptr);
  XSetSubwindowMode(d, gc, IncludeInferiors);
  XPutImage(d, root, gc, image, 0, 0, x, y, w, h);
  XFreeGC(d, gc);
  XDestroyImage(image);  // frees data too
  XSync(d, False);
  return true;
}

bool FillRectangle(const std::string& display, PixelRect rect, uint32_t rgb) {
  return DrawPixels(display, rect.x, rect.y, rect.w, rect.h,
                    std::vector<uint32_t>(static_cast<size_t>(std::max(0, rect.w)) * std::max(0, rect.h), rgb));
}

bool WarpPointer(const std::string& display, int x, int y) {
  XConnection xc(display);
  if (!xc.get()) return false;
  XWarpPointer(xc.get(), None, DefaultRootWindow(xc.get()), 0, 0, 0, 0, x, y);
  XSync(xc.get(), False);
  return true;
}

std::optional<PixelRect> AroundPointer(const std::string& display, int reach) {
  XConnection xc(display);
  if (!xc.get()) return std::nullopt;
  Window root = 0, child = 0;
  int x = 0, y = 0, wx = 0, wy = 0;
  unsigned int mask = 0;
  if (!XQueryPointer(xc.get(), DefaultRootWindow(xc.get()), &root, &child, &x, &y, &wx, &wy, &mask))
    return std::nullopt;
  return PixelRect{x - reach, y - reach, 2 * reach, 2 * reach};
}

bool WritePpm(const Screenshot& shot, const std::string& path) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << "P6\n" << shot.width << " " << shot.height << "\n255\n";
  for (uint32_t p : shot.pixels) {
    const char rgb[3] = {static_cast<char>(p >> 16), static_cast<char>(p >> 8), static_cast<char>(p)};
    file.write(rgb, 3);
  }
  return static_cast<bool>(file.flush());
}

std::string ImageDiff::ToString() const {
  if (sizeMismatch) return "the images differ in size";
  if (differing == 0) return "the images match";
  std::ostringstream text;
  text << differing << " pixels differ, the first at (" << firstX << "," << firstY << "): expected "
       << Hex(expected) << ", got " << Hex(actual);
  return text.str();
}

ImageDiff CompareImages(const Screenshot& expected, const Screenshot& actual,
                        const std::vector<PixelRect>& exclude, int tolerance) {
  ImageDiff diff;
  if (expected.width != actual.width || expected.height != actual.height ||
      expected.pixels.size() != actual.pixels.size()) {
    diff.sizeMismatch = true;
    return diff;
  }
  auto close = [tolerance](uint32_t a, uint32_t b) {
    for (int shift = 0; shift < 24; shift += 8) {
      int ca = (a >> shift) & 0xFF, cb = (b >> shift) & 0xFF;
      if (std::abs(ca - cb) > tolerance) return false;
    }
    return true;
  };
  for (int y = 0; y < expected.height; ++y) {
    for (int x = 0; x < expected.width; ++x) {
      const uint32_t e = expected.At(x, y), a = actual.At(x, y);
      if (close(e, a)) continue;
      bool excluded = false;
      for (const auto& r : exclude) excluded = excluded || r.Contains(x, y);
      if (excluded) continue;
      if (diff.differing++ == 0) {
        diff.firstX = x;
        diff.firstY = y;
        diff.expected = e;
        diff.actual = a;
      }
    }
  }
  return diff;
}

// ---- ViewerHarness ------------------------------------------------------------------------------

std::string ViewerHarness::ViewerBinary() {
  for (const char* name : {"xtigervncviewer", "vncviewer"}) {
    for (const char* dir : {"/usr/bin/", "/usr/local/bin/"}) {
      const std::string path = std::string(dir) + name;
      if (::access(path.c_str(), X_OK) == 0) return path;
    }
  }
  return {};
}

ViewerHarness::ViewerHarness(std::string viewerDisplay) : display_(std::move(viewerDisplay)) {
  char pattern[] = "/tmp/fernhold-viewer-XXXXXX";
  if (::mkdtemp(pattern)) workDir_ = pattern;
}

ViewerHarness::~ViewerHarness() {
  Stop();
  if (!workDir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(workDir_, ignored);
  }
}

bool ViewerHarness::Start(const std::string& host, int port, const ViewerOptions& options) {
  Stop();
  const std::string binary = ViewerBinary();
  if (binary.empty() || workDir_.empty()) return false;
  std::vector<std::string> args = {binary, "-display", display_};
  if (options.fullScreen) args.push_back("-FullScreen");
  if (!options.password.empty()) {
    passwordFile_ = workDir_ + "/passwd";
    if (!WriteVncPasswordFile(passwordFile_, options.password)) return false;
    args.insert(args.end(), {"-passwd", passwordFile_});
  }
  // Exit on errors instead of asking in a dialog; never resize the server's desktop. Debug
  // logging would overlay a statistics graph on the desktop, so log at the info level.
  args.insert(args.end(), {"-ReconnectOnError=0", "-AlertOnFatalError=0", "-RemoteResize=0",
                           options.shared ? "-Shared=1" : "-Shared=0", "-Log=*:stderr:30"});
  for (const auto& p : options.parameters) args.push_back(p.rfind('-', 0) == 0 ? p : "-" + p);
  args.push_back(host + "::" + std::to_string(port));

  // A private home keeps the viewer's saved settings and history out of the real one.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string var = *e;
    if (var.rfind("HOME=", 0) != 0 && var.rfind("DISPLAY=", 0) != 0 &&
        var.rfind("XDG_CONFIG_HOME=", 0) != 0)
      env.push_back(var);
  }
  env.push_back("HOME=" + workDir_);
  env.push_back("XDG_CONFIG_HOME=" + workDir_ + "/config");
  env.push_back("DISPLAY=" + display_);

  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  logFile_ = workDir_ + "/viewer.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, logFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  pid_ = pid;
  exitStatus_ = -1;
  return true;
}

bool ViewerHarness::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = -1;
    return false;
  }
  return true;
}

bool ViewerHarness::WaitForExit(int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Running()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void ViewerHarness::Stop() {
  if (!Running()) return;
  ::kill(pid_, SIGTERM);
  if (WaitForExit(2000)) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  exitStatus_ = 128 + SIGKILL;
  pid_ = -1;
}

std::string ViewerHarness::Log() const {
  std::ifstream file(logFile_);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

ImageDiff ViewerHarness::PollForMatch(const std::function<std::optional<Screenshot>()>& expected,
                                      const std::vector<PixelRect>& exclude, int timeoutMs,
                                      int tolerance) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  ImageDiff diff;
  diff.sizeMismatch = true;
  for (;;) {
    auto wanted = expected();
    auto shown = Capture();
    if (wanted && shown) diff = CompareImages(*wanted, *shown, exclude, tolerance);
    if (diff.Same() || Clock::now() >= deadline || !Running()) return diff;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

ImageDiff ViewerHarness::WaitForMatch(const Screenshot& expected,
                                      const std::vector<PixelRect>& exclude, int timeoutMs,
                                      int tolerance) {
  return PollForMatch([&] { return std::optional<Screenshot>(expected); }, exclude, timeoutMs,
                      tolerance);
}

ImageDiff ViewerHarness::WaitForMatch(const std::string& servedDisplay,
                                      const std::vector<PixelRect>& exclude, int timeoutMs,
                                      int tolerance) {
  return PollForMatch([&] { return TakeScreenshot(servedDisplay); }, exclude, timeoutMs,
                      tolerance);
}

}  // namespace fernhold::test
