// What the Windows host does its own way: the desktop through the win32 backend, or for tests
// a painted screen; the browser page and the service are not in the Windows build yet.
#include <cstdio>
#include <iterator>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "demo/Headless.h"
#include "vncserver/base/TraceMessage.h"
#include "vncserver/platform/recording/RecordingDesktops.h"
#include "vncserver/platform/recording/RecordingInput.h"
#include "vncserver/platform/recording/RecordingScreen.h"
#include "vncserver/platform/recording/RecordingSessionActions.h"
#include "vncserver/platform/win32/Win32Platform.h"
#include "vncserver/server/VNCServer.h"

namespace fernhold {
namespace {

// Tests only: vertical bands of these colours (0xRRGGBB) across a screen of the asked size, and
// input, desktops and session actions that only record, so that a viewer can log on, see known
// pixels and send events without touching the desktop.
constexpr uint32_t kTestBands[] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};

struct TestDesktop {
  platform::RecordingDesktops desktops;
  platform::RecordingSessionActions actions;
  platform::RecordingInputLog input;

  void Attach(platform::Platform& platform, int width, int height) {
    platform.desktops = &desktops;
    platform.actions = &actions;
    platform.createScreen = [width, height]() -> std::unique_ptr<platform::ScreenDevice> {
      auto screen = std::make_unique<platform::RecordingScreen>(width, height);
      constexpr int kBands = static_cast<int>(std::size(kTestBands));
      for (int i = 0; i < kBands; ++i) {
        screen->Fill({width * i / kBands, 0, width * (i + 1) / kBands, height}, kTestBands[i]);
      }
      screen->SetPointerReadable(false);
      return screen;
    };
    platform.createKeyboard = [this]() -> std::unique_ptr<platform::KeyboardDevice> {
      return std::make_unique<platform::RecordingKeyboard>(input);
    };
    platform.createPointer = [this, width, height]() -> std::unique_ptr<platform::PointerDevice> {
      return std::make_unique<platform::RecordingPointer>(input, width, height);
    };
  }
};

}  // namespace

std::function<int()> AttachBrowserPage(TVNCServer& server, const Settings&) {
  // The browser page needs the WebSocket handshake's hashing, which this build leaves out
  // (--http-port says so); the settings' EnableHttpConnect=1 is then quietly without effect.
  server.EnableHttpConnect = false;
  return [] { return 0; };
}

int RunHeadless(const HeadlessOptions& options) {
  LogNotifier notifier;
  std::string error;
  auto backend = platform::CreateWin32Backend(notifier, error);
  if (!backend) {
    std::fprintf(stderr, "fernhold: %s\n", error.c_str());
    return 1;
  }
  TestDesktop test;
  const bool testScreen = options.testScreenWidth > 0;
  if (testScreen) test.Attach(backend->platform, options.testScreenWidth, options.testScreenHeight);
  if (const std::string missing = platform::MissingPart(backend->platform); !missing.empty()) {
    std::fprintf(stderr, "fernhold: the Windows backend is incomplete: %s\n", missing.c_str());
    return 1;
  }
  const std::string configPath =
      options.configPath.empty() ? DefaultSettingsPath() : options.configPath;
  Settings settings;
  std::string password;
  if (int status = LoadSettings(options, configPath, settings, password); status != 0) {
    return status;
  }
  backend->captureAlphaBlending = settings.CaptureAlphaBlending;
  ServeHooks hooks;
  hooks.served = testScreen ? "a test screen of " + std::to_string(options.testScreenWidth) +
                                  "x" + std::to_string(options.testScreenHeight)
                            : "the desktop";
  platform::Win32Invoker& invoker = backend->invoker;
  hooks.waitAndRun = [&invoker](int milliseconds) { invoker.WaitAndRun(milliseconds); };
  return Serve(options, settings, password, backend->platform, hooks);
}

std::optional<int> EnterProgram(const std::vector<std::string>& args,
                                const HeadlessOptions& options, const char* program,
                                bool takeLock,
                                std::unique_ptr<platform::SingleInstanceLock>& instance,
                                const ShowServiceOutcome&) {
  if (FindEntrySwitches(args).Any()) {
    std::fprintf(stderr,
                 "%s: -install, -uninstall and the Windows service are not in this build yet\n",
                 program);
    return 1;
  }
  // One copy per user session, as on Linux: both would serve the same screen on the same port.
  if (takeLock) {
    instance = std::make_unique<platform::SingleInstanceLock>(kApplicationTitle);
    if (instance->state() == platform::SingleInstanceLock::State::kHeldElsewhere) {
      if (options.verbose) {
        std::fprintf(stderr, "%s: another copy is running (it holds the mutex \"%s\")\n",
                     program, instance->path().c_str());
      }
      return kExitAlreadyRunning;
    }
    if (instance->state() == platform::SingleInstanceLock::State::kUnavailable) {
      TraceMessage("no single-instance lock: " + instance->error());
    }
  }
  return std::nullopt;
}

}  // namespace fernhold
