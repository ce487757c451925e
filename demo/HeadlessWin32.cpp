// What the Windows host does its own way: the desktop through the win32 backend, or for tests
// a painted screen; the service through the service control manager. The browser page is not
// in the Windows build yet.
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "demo/Headless.h"
#include "demo/ServiceModule.h"
#include "vncserver/platform/win32/Win32Service.h"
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

namespace {

// The server on the desktop (or the test screen) until a stop, on the calling thread, which
// becomes the main thread: the invoker's window belongs to the thread that makes it. fail
// tells the user why the server could not start (a console, or the event log for a service).
int ServeDesktop(const HeadlessOptions& options, ServeHooks hooks,
                 const std::function<void(const std::string&)>& fail) {
  LogNotifier notifier;
  std::string error;
  auto backend = platform::CreateWin32Backend(notifier, error);
  if (!backend) {
    fail("fernhold: " + error);
    return 1;
  }
  TestDesktop test;
  const bool testScreen = options.testScreenWidth > 0;
  if (testScreen) test.Attach(backend->platform, options.testScreenWidth, options.testScreenHeight);
  if (const std::string missing = platform::MissingPart(backend->platform); !missing.empty()) {
    fail("fernhold: the Windows backend is incomplete: " + missing);
    return 1;
  }
  const std::string configPath =
      options.configPath.empty() ? DefaultSettingsPath() : options.configPath;
  Settings settings;
  std::string password;
  if (int status = LoadSettings(options, configPath, settings, password); status != 0) {
    // On a console LoadSettings has said why; a service's console nobody reads.
    if (hooks.notifyService) {
      fail("fernhold: the server cannot start with the settings of " + configPath);
    }
    return status;
  }
  backend->captureAlphaBlending = settings.CaptureAlphaBlending;
  hooks.served = testScreen ? "a test screen of " + std::to_string(options.testScreenWidth) +
                                  "x" + std::to_string(options.testScreenHeight)
                            : "the desktop";
  platform::Win32Invoker& invoker = backend->invoker;
  hooks.waitAndRun = [&invoker](int milliseconds) {
    invoker.WaitAndRun(milliseconds, platform::TerminationEvent());
  };
  return Serve(options, settings, password, backend->platform, hooks);
}

}  // namespace

int RunHeadless(const HeadlessOptions& options) {
  return ServeDesktop(options, {}, [](const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
  });
}

int RunAsService(const HeadlessOptions& options) {
  TService_F module(
      [](ServiceStatus status, int exitStatus) {
        using platform::ServiceState;
        static constexpr ServiceState kStates[] = {ServiceState::kStartPending,
                                                   ServiceState::kRunning,
                                                   ServiceState::kStopPending,
                                                   ServiceState::kStopped};
        platform::ReportServiceState(kStates[static_cast<int>(status)], exitStatus);
      },
      platform::RequestTermination);
  int status = 1;
  std::string error;
  const bool dispatched = platform::RunServiceDispatcher(
      kServiceName,
      [&] {
        status = module.Run(
            [&options](const ServeHooks& hooks) {
              // Nobody reads a service's console: the reason goes to the event log.
              return ServeDesktop(options, hooks, platform::ReportEventLogError);
            },
            {});
      },
      [&module](unsigned long code) { return module.Control(code); }, error);
  if (!dispatched) {
    // Started by hand ("\install", or by the service's own account): nothing is served.
    platform::ReportEventLogError(error);
    std::fprintf(stderr,
                 "fernhold: %s\nfernhold: the service runs only when the service control manager "
                 "starts it (sc start %s); -install and -uninstall add and remove it\n",
                 error.c_str(), kServiceName);
    return 1;
  }
  return status;
}

bool IsInstalledServiceProcess(const HeadlessOptions& options) {
  if (options.service) return true;
  std::string account;
  return platform::ServiceAccount(kServiceName, account) &&
         SameServiceAccount(account, platform::CurrentUserName());
}

ServiceOutcome InstallOrUninstallProgram(const HeadlessOptions& options, bool install,
                                         std::string& note) {
  std::string error;
  if (!install) {
    if (!platform::RemoveService(kServiceName, 10000, error)) {
      return {false, ServiceFailureMessage("uninstall", error)};
    }
    return {true, "Service uninstalled successfully"};
  }
  const std::string program = platform::ExecutablePath();
  if (program.empty()) {
    return {false, ServiceFailureMessage("install", "the program's own path cannot be read")};
  }
  // The service starts in the system folder: a relative --config would name another file.
  std::error_code ec;
  const std::string configPath =
      options.configPath.empty()
          ? DefaultSettingsPath()
          : std::filesystem::absolute(options.configPath, ec).lexically_normal().string();
  // The switch tells the started copy that it is the service, which the account alone cannot
  // (under Wine every process runs as the same user, whatever the service's account says).
  std::string commandLine = "\"" + program + "\" --service";
  if (!options.configPath.empty()) commandLine += " --config \"" + configPath + "\"";
  if (!platform::RegisterService(kServiceName, kServiceName, commandLine, error)) {
    return {false, ServiceFailureMessage("install", error)};
  }
  if (!std::filesystem::exists(configPath, ec)) {
    note = "The service reads its settings from " + configPath +
           ", which does not exist yet: set Password= in its section [option] before starting it.";
  }
  return {true, "Service installed successfully"};
}

}  // namespace fernhold
