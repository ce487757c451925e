/*
 * Decides from the command line and the installed unit whether this process takes the service
 * path, and installs or removes the systemd unit. InstallService builds the unit text with
 * BuildUnitFile, writes it beside its final name and renames it into place. Only when the unit
 * folder is the default one does it then run systemctl through the CommandRunner it is given.
 * UninstallService goes the other way: stop, disable, remove the file, reload. IsServiceProcess
 * reads the unit back through UnitAccount and compares its User= with the current user through
 * SameServiceAccount.
 */
#include "demo/ServiceMode.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace fernhold {
namespace {

// Compares through unsigned char, since std::tolower on a negative char is undefined. The size
// test comes first, so std::equal never reads past the end of b.
bool EqualNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// A match is the whole argument: one switch character, then the name in any case. Example:
// "-Install" and "/INSTALL" match INSTALL, while "--install" does not (nine characters against
// eight).
bool HasSwitch(const std::vector<std::string>& args, const std::string& name,
               const std::string& switchChars) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& arg) {
    return arg.size() == name.size() + 1 && switchChars.find(arg[0]) != std::string::npos &&
           EqualNoCase(arg.substr(1), name);
  });
}

// '\n' is not in the set, since getline has already removed it.
std::string Trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

// One word of an ExecStart= line, quoted, with what systemd would otherwise read as an escape
// or a specifier ("%") escaped. Variables ("$") are expanded in the arguments only.
std::string UnitWord(const std::string& text, bool argument) {
  // Example: as an argument, /data/a%b$c becomes "/data/a%%b$$c", which systemd reads back as
  // /data/a%b$c; a backslash or a quote gets a backslash before it.
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%' || (argument && c == '$')) out += c;
    out += c;
  }
  return out + "\"";
}

std::string Failed(const char* what, const std::string& reason) {
  return ServiceFailureMessage(what, reason);
}

// Only the system's own unit folder is the service manager's business: a unit written
// elsewhere is a file and nothing more.
bool TellsServiceManager(const std::string& unitFolder) {
  // weakly_canonical resolves .. and symlinks even when the tail does not exist, so
  // /etc/systemd/../systemd/system counts as the default folder. On error it yields an empty path,
  // which never equals it.
  std::error_code ec;
  return std::filesystem::weakly_canonical(unitFolder, ec) ==
         std::filesystem::path(kDefaultUnitFolder);
}

}  // namespace

std::string ServiceFailureMessage(const char* what, const std::string& reason) {
  return std::string("Service \"") + kServiceName + "\" failed to " + what + " with error: \"" +
         reason + "\"";
}

bool SameServiceAccount(const std::string& serviceAccount, const std::string& userName) {
  // An unknown current user never matches. Example: the unit account LocalSystem matches a user
  // named system, in any letter case.
  if (userName.empty()) return false;
  return EqualNoCase(EqualNoCase(serviceAccount, "LocalSystem") ? "SYSTEM" : serviceAccount,
                     userName);
}

EntrySwitches FindEntrySwitches(const std::vector<std::string>& args) {
  // A backslash counts here but not in FindInstallSwitches.
  return {HasSwitch(args, "INSTALL", "-/\\"), HasSwitch(args, "UNINSTALL", "-/\\")};
}

InstallSwitches FindInstallSwitches(const std::vector<std::string>& args) {
  return {HasSwitch(args, "INSTALL", "-/"), HasSwitch(args, "UNINSTALL", "-/"),
          HasSwitch(args, "SILENT", "-/")};
}

bool IsSwitchWord(const std::string& arg) {
  // Puts the one word in a vector so HasSwitch can test it; SILENT is a switch word only after -
  // or /.
  const std::vector<std::string> one{arg};
  return HasSwitch(one, "INSTALL", "-/\\") || HasSwitch(one, "UNINSTALL", "-/\\") ||
         HasSwitch(one, "SILENT", "-/");
}

std::string UnitFilePath(const std::string& unitFolder) {
  return unitFolder + "/" + kServiceName + ".service";
}

std::string BuildUnitFile(const std::string& program, const std::string& configPath,
                          std::string& error) {
  // Both paths are checked for bytes below 0x20: a line break would end the ExecStart= line and
  // start another line of the unit.
  for (const auto* path : {&program, &configPath}) {
    if (std::any_of(path->begin(), path->end(), [](unsigned char c) { return c < 0x20; })) {
      error = "the path \"" + *path + "\" holds a control character";
      return "";
    }
  }
  // systemd refuses to start a program whose own path holds these, however they are quoted.
  if (program.find_first_of("\\'\"") != std::string::npos) {
    error = "systemd cannot start a program whose path holds \\, ' or \" (" + program + ")";
    return "";
  }
  std::ostringstream unit;
  unit << "# Written by \"fernhold -install\"; \"fernhold -uninstall\" removes it.\n"
       << "[Unit]\n"
       << "Description=" << kServiceName << "\n"
       << "After=network.target\n"
       << "\n"
       << "[Service]\n"
       // The server says READY=1 only once it listens, after the display has appeared.
       << "Type=notify\n"
       << "NotifyAccess=main\n"
       << "ExecStart=" << UnitWord(program, false) << " --config " << UnitWord(configPath, true) << "\n"
       // The X server going away (a display manager restarting it) ends the server; the
       // restart waits for the display to come back.
       << "Restart=on-failure\n"
       << "RestartSec=5\n"
       << "\n"
       << "[Install]\n"
       << "WantedBy=multi-user.target\n";
  return unit.str();
}

std::string UnitAccount(const std::string& unitText) {
  // Sections are tracked line by line, and only User= inside [Service] counts. A later User=
  // overwrites an earlier one, so the last wins. Example: User=alice followed by User= gives root.
  std::istringstream in(unitText);
  std::string line;
  std::string account = "root";
  bool inService = false;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      // Any other header, such as [Install], ends the [Service] part until [Service] appears
      // again.
      inService = line == "[Service]";
      continue;
    }
    const auto eq = line.find('=');
    if (!inService || eq == std::string::npos || Trim(line.substr(0, eq)) != "User") continue;
    // An empty User= resets it to the default, as systemd reads it.
    account = Trim(line.substr(eq + 1));
    if (account.empty()) account = "root";
  }
  return account;
}

bool IsServiceProcess(const std::string& unitFolder, const std::string& userName,
                      bool startedByServiceManager) {
  // The cheap checks come before the file is read; a unit that cannot be opened also means this is
  // not the service.
  if (!startedByServiceManager || userName.empty()) return false;
  std::ifstream in(UnitFilePath(unitFolder));
  if (!in) return false;
  std::stringstream text;
  text << in.rdbuf();
  return SameServiceAccount(UnitAccount(text.str()), userName);
}

ServiceOutcome InstallService(const std::string& unitFolder, const std::string& program,
                              const std::string& configPath, const CommandRunner& run) {
  std::string error;
  // An empty text means a path was refused, and nothing has been written yet.
  const std::string unit = BuildUnitFile(program, configPath, error);
  if (unit.empty()) return {false, Failed("install", error)};
  const std::string path = UnitFilePath(unitFolder);
  // Written beside and renamed into place, so the service manager never reads half a unit.
  const std::string temporary = path + ".new";
  {
    // The stream is closed before its state is tested, so a failure to flush the last bytes also
    // counts.
    std::ofstream out(temporary, std::ios::trunc);
    out << unit;
    out.close();
    if (!out) {
      std::error_code ec;
      std::filesystem::remove(temporary, ec);
      return {false, Failed("install", "cannot write " + path + ": " +
                                           std::generic_category().message(errno))};
    }
  }
  std::error_code ec;
  // Mode 0644 replaces whatever the umask gave, so the unit is readable by all and writable only
  // by its owner.
  std::filesystem::permissions(temporary, std::filesystem::perms(0644),
                               std::filesystem::perm_options::replace, ec);
  // rename replaces an earlier unit of the same name in one step; if it fails, the temporary file
  // is removed.
  std::filesystem::rename(temporary, path, ec);
  if (ec) {
    std::filesystem::remove(temporary, ec);
    return {false, Failed("install", "cannot write " + path + ": " + ec.message())};
  }
  if (TellsServiceManager(unitFolder)) {
    // daemon-reload comes first, so systemd knows the new unit text before enable. The first
    // failing command ends the install with the unit file left in place.
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"systemctl", "daemon-reload"},
          std::vector<std::string>{"systemctl", "enable", std::string(kServiceName) + ".service"}}) {
      if (!run(command, error)) return {false, Failed("install", error)};
    }
  }
  return {true, "Service installed successfully"};
}

ServiceOutcome UninstallService(const std::string& unitFolder, const CommandRunner& run) {
  const std::string path = UnitFilePath(unitFolder);
  std::error_code ec;
  // With no unit file, nothing is stopped or run and the outcome is a failure.
  if (!std::filesystem::exists(path, ec)) {
    return {false, Failed("uninstall", "the service is not installed (no " + path + ")")};
  }
  std::string error;
  const bool manager = TellsServiceManager(unitFolder);
  if (manager) {
    // A service that is already stopped is not a failure of the removal.
    run({"systemctl", "stop", std::string(kServiceName) + ".service"}, error);
    // If disable fails, the unit file stays where it is.
    if (!run({"systemctl", "disable", std::string(kServiceName) + ".service"}, error)) {
      return {false, Failed("uninstall", error)};
    }
  }
  // A false return and an error both count as failure.
  if (!std::filesystem::remove(path, ec) || ec) {
    return {false, Failed("uninstall", "cannot remove " + path + ": " + ec.message())};
  }
  // The reload after the removal makes systemd drop the unit it had loaded.
  if (manager && !run({"systemctl", "daemon-reload"}, error)) {
    return {false, Failed("uninstall", error)};
  }
  return {true, "Service uninstalled successfully"};
}

}  // namespace fernhold
