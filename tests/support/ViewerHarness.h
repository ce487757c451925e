#pragma once
// Runs a real, standard VNC viewer (the TigerVNC viewer) full-screen on its own Xvfb display
// against a server, and compares what it shows with the served screen.
//
// The viewer display must be a separate Xvfb of the same size as the served screen, so that a
// full-screen viewer shows the remote framebuffer pixel for pixel at 0,0.
//
// Not thread-safe: one test thread owns a ViewerHarness. The screenshot functions are
// thread-safe (each opens its own X connection).
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/TestViewer.h"

namespace fernhold::test {

// A picture as 0xRRGGBB per pixel, row-major.
struct Screenshot {
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;
  uint32_t At(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

// The whole root window of an X display (":N"); nullopt when it cannot be read.
std::optional<Screenshot> TakeScreenshot(const std::string& display);
// Draws a block of 0xRRGGBB pixels (w*h, row-major) onto the root window of display.
bool DrawPixels(const std::string& display, int x, int y, int w, int h,
                const std::vector<uint32_t>& rgb);
bool FillRectangle(const std::string& display, PixelRect rect, uint32_t rgb);
// Moves the pointer of display, e.g. to park the served cursor somewhere known.
bool WarpPointer(const std::string& display, int x, int y);
// A square of 2*reach pixels centred on the pointer of display, for excluding the drawn cursor
// from comparisons; nullopt when the pointer cannot be queried.
std::optional<PixelRect> AroundPointer(const std::string& display, int reach = 32);
// Saves a picture as a binary PPM file, for looking at after a failed comparison.
bool WritePpm(const Screenshot& shot, const std::string& path);

struct ImageDiff {
  size_t differing = 0;       // pixels that differ (outside the excluded rectangles)
  int firstX = -1, firstY = -1;  // the first of them in row order
  uint32_t expected = 0, actual = 0;  // their colours there
  bool sizeMismatch = false;
  bool Same() const { return differing == 0 && !sizeMismatch; }
  std::string ToString() const;
};

// Compares pixel by pixel, skipping pixels inside any of exclude (e.g. the cursor). Channels
// that differ by at most tolerance count as equal (useful for low-colour formats).
ImageDiff CompareImages(const Screenshot& expected, const Screenshot& actual,
                        const std::vector<PixelRect>& exclude = {}, int tolerance = 0);

struct ViewerOptions {
  std::string password;  // written to a password file when not empty
  // Passed through as -<parameter>, e.g. "FullColor=0", "LowColorLevel=1", "AutoSelect=0",
  // "PreferredEncoding=ZRLE".
  std::vector<std::string> parameters;
  bool fullScreen = true;
  bool shared = true;
};

class ViewerHarness {
 public:
  // viewerDisplay: the ":N" the viewer window appears on.
  explicit ViewerHarness(std::string viewerDisplay);
  ~ViewerHarness();  // stops the viewer
  ViewerHarness(const ViewerHarness&) = delete;
  ViewerHarness& operator=(const ViewerHarness&) = delete;

  // Starts the viewer against host:port. False when it cannot be started.
  bool Start(const std::string& host, int port, const ViewerOptions& options = {});
  // Ends the viewer (SIGTERM, then SIGKILL) and waits for it.
  void Stop();
  // False once the viewer has exited (it does on a failed connection or authentication).
  bool Running();
  // Waits up to timeoutMs for the viewer to exit by itself.
  bool WaitForExit(int timeoutMs);
  // The viewer's exit status once it has exited, else -1.
  int ExitStatus() const { return exitStatus_; }
  // The viewer's combined output so far (its log shows connection and auth failures).
  std::string Log() const;
  const std::string& PasswordFile() const { return passwordFile_; }

  std::optional<Screenshot> Capture() const { return TakeScreenshot(display_); }
  // Takes screenshots until the viewer display matches expected (outside exclude), or until
  // timeoutMs, and returns the last comparison. Waiting absorbs the viewer's start-up and
  // transient notices such as the menu-key hint.
  ImageDiff WaitForMatch(const Screenshot& expected, const std::vector<PixelRect>& exclude = {},
                         int timeoutMs = 15000, int tolerance = 0);
  // The same against a live screen: servedDisplay is screenshotted afresh on every try.
  ImageDiff WaitForMatch(const std::string& servedDisplay,
                         const std::vector<PixelRect>& exclude = {}, int timeoutMs = 15000,
                         int tolerance = 0);

  // "xtigervncviewer" or "vncviewer", whichever is installed; empty when neither is.
  static std::string ViewerBinary();

 private:
  ImageDiff PollForMatch(const std::function<std::optional<Screenshot>()>& expected,
                         const std::vector<PixelRect>& exclude, int timeoutMs, int tolerance);

  std::string display_;
  std::string workDir_;
  std::string passwordFile_;
  std::string logFile_;
  pid_t pid_ = -1;
  int exitStatus_ = -1;
};

}  // namespace fernhold::test
