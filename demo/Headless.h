#pragma once
// The headless server as the host programs run it: the settings checks, the server until it is
// asked to stop, and the system service (which never has a window). Headless.cpp is the same
// for every backend; HeadlessX11.cpp and HeadlessWin32.cpp hold what differs.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "demo/ServiceMode.h"
#include "demo/Settings.h"
#include "demo/HostSystem.h"
#include "vncserver/platform/Notifier.h"
#include "vncserver/platform/Platform.h"

namespace fernhold {

class TVNCServer;

struct HeadlessOptions {
  std::string configPath;
  int portOverride = -1;
  int httpPortOverride = -1;
  bool noHttp = false;
  std::optional<std::string> listenOverride;
  bool generatePassword = false;
  bool noPassword = false;
  bool poll = false;
  bool verbose = false;
  std::string connectHost;
  int connectPort = 5500;
  std::string connectId;
  std::string unitFolder = kDefaultUnitFolder;
  // The stream plugin instead of the settings' choice; empty: none.
  std::optional<std::string> dsmOverride;
  // Tests only: serve a painted test screen of this size instead of the desktop (0: the
  // desktop). The Windows build takes it while it cannot capture its screen yet.
  int testScreenWidth = 0;
  int testScreenHeight = 0;
  // Windows: the service control manager started this copy as the service (the switch its
  // installed command line carries).
  bool service = false;
};

// Text a viewer chose (chat, names) as one line on a terminal: control characters, which could
// drive the terminal or forge a line of the log, are shown escaped (\n, \x1b). Multi-byte
// UTF-8 passes unchanged.
std::string Printable(const std::string& text);

// The component's messages boxes as lines on stderr.
class LogNotifier final : public platform::Notifier {
 public:
  void ShowMessage(const std::string& text, const std::string& caption) override;
};

// Reads the settings and checks what would open the desktop wider than the user meant, before
// the screen is touched or a port bound. 0, or the exit status.
int LoadSettings(const HeadlessOptions& options, const std::string& configPath, Settings& settings,
                 std::string& password);

// What Serve needs from the backend's host.
struct ServeHooks {
  // What the start message names as served ("display :0").
  std::string served;
  // Waits up to the given milliseconds, running the component's events meanwhile.
  std::function<void(int)> waitAndRun;
  // The service manager's notices ("READY=1"); empty unless running as the service.
  std::function<void(const std::string&)> notifyService;
  // Whether to stop now; empty: a stop request of the console or a signal
  // (platform::TerminationRequested).
  std::function<bool()> stopRequested;
};
// Runs the server on platform until a stop is requested (or the screen goes away); the exit
// status.
int Serve(const HeadlessOptions& options, const Settings& settings, const std::string& password,
          platform::Platform& platform, const ServeHooks& hooks);

// Backend-specific (HeadlessX11.cpp, HeadlessWin32.cpp) from here on.

// Gives the server its browser page, where the build has one; reads the page's bound port
// once the server runs (0: none).
std::function<int()> AttachBrowserPage(TVNCServer& server, const Settings& settings);

// The server on the desktop (on Linux the display named by DISPLAY), with the settings of
// options.configPath (or the default file), until asked to stop; the exit status.
int RunHeadless(const HeadlessOptions& options);
// The service: refused unless the service manager (systemd, the Windows service control
// manager) started the process; the exit status.
int RunAsService(const HeadlessOptions& options);
// Whether this copy is the installed service and is to run as it.
bool IsInstalledServiceProcess(const HeadlessOptions& options);
// -install / -uninstall for the running program file. note: advice beside a success (the
// settings file the service reads is still to be written), or empty.
ServiceOutcome InstallOrUninstallProgram(const HeadlessOptions& options, bool install,
                                         std::string& note);

// How a program shows the outcome of -install / -uninstall (not called with -silent).
using ShowServiceOutcome = std::function<void(const ServiceOutcome& outcome, const std::string& note)>;

// What both programs decide before their own work: -install and -uninstall (shown by show),
// the service path, the one-copy lock (kept in instance; not taken when takeLock is false) and
// the installed service. The exit status, or nullopt to go on as usual. program: the name in
// messages.
std::optional<int> EnterProgram(const std::vector<std::string>& args,
                                const HeadlessOptions& options, const char* program,
                                bool takeLock,
                                std::unique_ptr<platform::SingleInstanceLock>& instance,
                                const ShowServiceOutcome& show);

}  // namespace fernhold
