#pragma once
// The headless server as both host programs run it: the settings checks, the server on an open
// display until SIGINT or SIGTERM, and the systemd service (which never has a window).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "demo/ServiceMode.h"
#include "demo/Settings.h"
#include "vncserver/platform/posix/PosixService.h"

namespace fernhold {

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
};

// Text a viewer chose (chat, names) as one line on a terminal: control characters, which could
// drive the terminal or forge a line of the log, are shown escaped (\n, \x1b). Multi-byte
// UTF-8 passes unchanged.
std::string Printable(const std::string& text);

// The server on the display named by DISPLAY, with the settings of options.configPath (or the
// default file), until SIGINT or SIGTERM; the exit status.
int RunHeadless(const HeadlessOptions& options);
// The systemd service: refused unless systemd started the process; the exit status.
int RunAsService(const HeadlessOptions& options);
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
