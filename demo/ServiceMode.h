#pragma once
// How the host program decides between running as usual and running as the system service, and
// how it installs and removes that service (a systemd unit named "Service_F").
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fernhold {

inline constexpr char kApplicationTitle[] = "Fernhold Demo";
inline constexpr char kServiceName[] = "Service_F";
// Where a system administrator's units live; with another folder (tests, a staging root) the
// service manager is not told about the unit.
inline constexpr char kDefaultUnitFolder[] = "/etc/systemd/system";
inline constexpr char kServiceConfigPath[] = "/etc/fernhold/option.ini";
// The exit status of a copy that found another one running.
inline constexpr int kExitAlreadyRunning = 3;

// The switches the program's entry looks for: INSTALL or UNINSTALL in any letter case, right
// after "-", "/" or "\", as a whole argument. Either one selects the service path.
struct EntrySwitches {
  bool install = false;
  bool uninstall = false;
  bool Any() const { return install || uninstall; }
};
EntrySwitches FindEntrySwitches(const std::vector<std::string>& args);

// The switches the installation step acts on: only after "-" or "/", so "\install" takes the
// service path but installs nothing. SILENT keeps the outcome to the exit status.
struct InstallSwitches {
  bool install = false;
  bool uninstall = false;
  bool silent = false;
};
InstallSwitches FindInstallSwitches(const std::vector<std::string>& args);
// Whether an argument is one of the switch words above (which the option parser then skips).
bool IsSwitchWord(const std::string& arg);

std::string UnitFilePath(const std::string& unitFolder);
// The unit for this program file, reading its settings from configPath. Empty, with the reason
// in error, when a path cannot be written into a unit (a line break in it).
std::string BuildUnitFile(const std::string& program, const std::string& configPath,
                          std::string& error);
// The account a unit runs its service as: the last User= of its [Service] section, "root"
// when there is none (the system account, as a service installed without one runs).
std::string UnitAccount(const std::string& unitText);

// "Service "Service_F" failed to <what> with error: "<reason>"".
std::string ServiceFailureMessage(const char* what, const std::string& reason);
// Whether the account a service runs as is the user running this process, letter case
// ignored; the system account's name for services, LocalSystem, is the user SYSTEM.
bool SameServiceAccount(const std::string& serviceAccount, const std::string& userName);

// Whether this process is the installed service: the unit exists, names the account that runs
// this process (letter case ignored), and the service manager started the process. Without the
// last condition "sudo fernhold" on a machine whose service runs as root would take the service
// path and end, unable to reach the service manager.
bool IsServiceProcess(const std::string& unitFolder, const std::string& userName,
                      bool startedByServiceManager);

// Runs a system command; false with the reason.
using CommandRunner = std::function<bool(const std::vector<std::string>&, std::string&)>;

struct ServiceOutcome {
  bool ok = false;
  // "Service installed successfully", or the failure with the system's reason.
  std::string message;
};
// Writes the unit for program into unitFolder; in the default folder also reloads the service
// manager and enables the unit (it starts at the next boot, or with systemctl start).
ServiceOutcome InstallService(const std::string& unitFolder, const std::string& program,
                              const std::string& configPath, const CommandRunner& run);
// Stops and disables the service (default folder only) and removes its unit.
ServiceOutcome UninstallService(const std::string& unitFolder, const CommandRunner& run);

}  // namespace fernhold
