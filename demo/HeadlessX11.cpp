// What the Linux host does its own way: the X display, the browser page, systemd.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "demo/Headless.h"
#include "vncserver/base/TraceMessage.h"
#include "vncserver/http/HttpDaemon.h"
#include "vncserver/platform/Invoker.h"
#include "vncserver/platform/x11/X11Platform.h"
#include "vncserver/server/VNCServer.h"

namespace fernhold {
namespace {

// Builds the hooks that both runs hand to Serve. waitAndRun holds the invoker by reference, so the
// hooks must not outlive it; both callers keep the invoker on their stack until Serve returns.
// Only a service run (service true) gets notifyService; RunHeadless passes false.
ServeHooks X11Hooks(platform::QueueInvoker& invoker, const std::string& display, bool service) {
  ServeHooks hooks;
  hooks.served = "display " + display;
  hooks.waitAndRun = [&invoker](int milliseconds) {
    invoker.WaitAndRun(std::chrono::milliseconds(milliseconds));
  };
  if (service) hooks.notifyService = platform::NotifyServiceManager;
  return hooks;
}

}  // namespace

// Moves the HTTP service into the server and returns a function that asks it for its bound port.
// The function keeps a raw pointer, so it may be called only while server still owns that service.
std::function<int()> AttachBrowserPage(TVNCServer& server, const Settings& settings) {
  // The browser viewer comes from the distribution's package.
  auto httpService = std::make_unique<HttpService>(
      settings.AppletFolder.empty() ? DefaultAppletFolder() : settings.AppletFolder,
      "/usr/share/novnc");
  const HttpService* page = httpService.get();
  server.SetHttpService(std::move(httpService));
  return [page] { return page->BoundPort(); };
}

// The service: started by systemd, on the display its settings name, which may not exist yet
// when the machine boots.
int RunAsService(const HeadlessOptions& options) {
  using namespace fernhold;
  // Checked before anything is read, so a run from a shell ends with status 1 and touches neither
  // the settings nor the display.
  if (!platform::StartedByServiceManager()) {
    // What the service control manager's refusal was: nothing is installed or served.
    std::fprintf(stderr,
                 "fernhold: the service runs only when systemd starts it "
                 "(systemctl start %s); -install and -uninstall add and remove it\n",
                 kServiceName);
    return 1;
  }
  // Without --config the service reads the same fixed path that InstallOrUninstallProgram writes
  // into the unit when it is given no --config.
  const std::string configPath = options.configPath.empty() ? kServiceConfigPath : options.configPath;
  Settings settings;
  std::string password;
  if (int status = LoadSettings(options, configPath, settings, password); status != 0) {
    return status;
  }
  // Set before the backend is created, so the X connection made below can use it.
  if (!settings.XAuthority.empty()) platform::SetEnvironment("XAUTHORITY", settings.XAuthority);
  std::string display = settings.Display;
  // Display= wins; the environment's DISPLAY is only the fallback, and with neither the name stays
  // empty.
  if (display.empty()) {
    if (const char* env = std::getenv("DISPLAY")) display = env;
  }
  int waitSeconds = 300;
  // An empty, non-numeric or negative value falls back to 300 with a warning. 0 passes and means
  // waiting without limit, because the time check below needs waitSeconds > 0.
  if (!ParseInteger(settings.DisplayWaitSeconds, waitSeconds) || waitSeconds < 0) {
    std::fprintf(stderr, "fernhold: warning: DisplayWaitSeconds \"%s\" is not a whole number of at "
                 "least 0; using 300\n", settings.DisplayWaitSeconds.c_str());
    waitSeconds = 300;
  }

  platform::QueueInvoker invoker;
  LogNotifier notifier;
  const auto started = std::chrono::steady_clock::now();
  std::unique_ptr<platform::X11Backend> backend;
  // Retries creating the backend until it succeeds, the wait runs out or a stop is requested.
  // attempt counts the tries: the message is printed at try 0, then at 30, 60 and so on.
  for (int attempt = 0;; ++attempt) {
    std::string error;
    backend = platform::CreateX11Backend(display, notifier, invoker, error);
    if (backend) break;
    const auto waited = std::chrono::steady_clock::now() - started;
    // Example: with 300, the first failed try made 300 s or more after started ends the service
    // with status 1 and the last error.
    if (waitSeconds > 0 && waited >= std::chrono::seconds(waitSeconds)) {
      std::fprintf(stderr, "fernhold: display %s did not appear within %d s: %s\n",
                   display.c_str(), waitSeconds, error.c_str());
      return 1;
    }
    // One line at the first try and then every half minute, so the journal says why the
    // service has not started without filling up.
    if (attempt % 30 == 0) {
      std::fprintf(stderr, "fernhold: waiting for display %s: %s\n", display.c_str(),
                   error.c_str());
    }
    // The start time-out is systemd's: each try buys the next few seconds.
    platform::NotifyServiceManager("STATUS=Waiting for display " + display +
                                   "\nEXTEND_TIMEOUT_USEC=5000000");
    // A stop request during the wait ends with status 0, which Restart=on-failure does not
    // restart.
    if (platform::TerminationRequested(1000)) return 0;
  }
  // backend is non-null here, since the loop is left only through the break.
  return Serve(options, settings, password, backend->platform, X11Hooks(invoker, display, true));
}

int RunHeadless(const HeadlessOptions& options) {
  const char* display = std::getenv("DISPLAY");
  // An unset DISPLAY and an empty one are both refused before any settings are loaded.
  if (display == nullptr || *display == '\0') {
    std::fputs("fernhold: no X display: set DISPLAY (scripts/run.sh starts a private one)\n",
               stderr);
    return 1;
  }
  // Unlike the service's fixed path, the default here comes from DefaultSettingsPath: beside the
  // program or in the user's config folder.
  const std::string configPath = options.configPath.empty() ? DefaultSettingsPath() : options.configPath;
  Settings settings;
  std::string password;
  if (int status = LoadSettings(options, configPath, settings, password); status != 0) {
    return status;
  }
  platform::QueueInvoker invoker;
  LogNotifier notifier;
  std::string displayError;
  auto backend = platform::CreateX11Backend(display, notifier, invoker, displayError);
  // No retry here: a missing display ends the run at once with the backend's reason.
  if (!backend) {
    std::fprintf(stderr, "fernhold: %s\n", displayError.c_str());
    return 1;
  }
  return Serve(options, settings, password, backend->platform, X11Hooks(invoker, display, false));
}

ServiceOutcome InstallOrUninstallProgram(const HeadlessOptions& options, bool install,
                                         std::string& note) {
  const auto run = [](const std::vector<std::string>& argv, std::string& error) {
    return platform::RunSystemCommand(argv, error);
  };
  // systemd starts the service from /, so a relative --config would name another file.
  std::error_code ec;
  // Made absolute from the current folder at install time; for example, option.ini given in
  // /home/a becomes /home/a/option.ini. lexically_normal drops . and .. parts.
  const std::string configPath =
      options.configPath.empty()
          ? std::string(kServiceConfigPath)
          : std::filesystem::absolute(options.configPath, ec).lexically_normal().string();
  // The unit records the running program's own path, so the installed service starts this same
  // file.
  const ServiceOutcome outcome =
      install ? InstallService(options.unitFolder, platform::ExecutablePath(), configPath, run)
              : UninstallService(options.unitFolder, run);
  // Only after a successful install; otherwise, or when the file exists, note is left as it was.
  if (outcome.ok && install && !std::filesystem::exists(configPath, ec)) {
    note = "The service reads its settings from " + configPath +
                   ", which does not exist yet: set Password= (and Display=) in its section "
                   "[option] before starting it.";
  }
  return outcome;
}

// True only for a process systemd started, running as the account that the unit in
// options.unitFolder names.
bool IsInstalledServiceProcess(const HeadlessOptions& options) {
  return IsServiceProcess(options.unitFolder, platform::CurrentUserName(),
                          platform::StartedByServiceManager());
}

}  // namespace fernhold
