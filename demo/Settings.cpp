/*
 * Reads and writes the server's settings as the [option] section of a profile file, and turns them
 * into server fields. Load collects the section's keys, then copies each known one into its field;
 * Save writes all fields back in a fixed order as an owner-only file. Most numeric settings stay
 * text until Apply parses them, falling back to a default with a warning. The remaining helpers
 * pick the settings path and the applet folder, and split a host from its port.
 */
#include "demo/Settings.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <cstdlib>

#include "demo/HostSystem.h"
#include "vncserver/server/VNCServer.h"

namespace fernhold {
namespace {

std::string Trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Profile files read integers leniently: a leading number counts, anything else is 0.
int ProfileInt(const std::string& text, int fallback) {
  std::string t = Trim(text);
  int value = 0;
  // Examples: "12abc" gives 12, "abc" or "+5" gives 0, an empty value gives fallback, and a number
  // too big for int gives 0.
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (ec != std::errc() || end == t.data()) return t.empty() ? fallback : 0;
  return value;
}

}  // namespace

bool ParseInteger(const std::string& text, int& value) {
  std::string t = Trim(text);
  // One leading + is allowed, since from_chars does not take it, and the whole rest must be
  // consumed. Examples: " +42 " gives 42, while "42x" and "" give false. On false, value may
  // already hold a partial result, so callers substitute their own fallback.
  if (!t.empty() && t[0] == '+') t.erase(0, 1);
  if (t.empty()) return false;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  return ec == std::errc() && end == t.data() + t.size();
}

bool Settings::Load(const std::string& path) {
  std::error_code ec;
  // A missing file is not an error: every field keeps its current value.
  if (!std::filesystem::exists(path, ec)) return true;
  std::ifstream in(path);
  if (!in) return false;
  std::map<std::string, std::string> keys;
  bool inSection = false;
  std::string line;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line.front() == '[') {
      // The section name is trimmed and compared without case, so [ Option ] counts.
      inSection = Lower(Trim(line.substr(1, line.find(']') - 1))) == "option";
      continue;
    }
    // The value keeps any spaces after '=', since only the line's ends are trimmed: "Port = 5900"
    // stores " 5900", which ParseInteger trims later.
    const auto eq = line.find('=');
    if (!inSection || eq == std::string::npos) continue;
    // Key names are case-insensitive in profile files; the first occurrence wins.
    keys.emplace(Lower(Trim(line.substr(0, eq))), line.substr(eq + 1));
  }
  auto text = [&](const char* key, std::string& field) {
    auto it = keys.find(Lower(key));
    if (it != keys.end()) field = it->second;
  };
  // The value is read with ProfileInt, using the current setting as fallback. Examples: 1 or 2
  // gives true, 0 or "yes" gives false, and an empty value keeps the setting.
  auto boolean = [&](const char* key, bool& field) {
    auto it = keys.find(Lower(key));
    if (it != keys.end()) field = ProfileInt(it->second, field ? 1 : 0) != 0;
  };
  // Read the same way: an empty value leaves the field as it was, and text that is not a number
  // gives 0.
  auto integer = [&](const char* key, int& field) {
    auto it = keys.find(Lower(key));
    if (it != keys.end()) field = ProfileInt(it->second, field);
  };
  // Each lookup lowercases the name, so the names here match any letter case in the file; keys not
  // listed here are ignored.
  text("Password", Password);
  boolean("FileTransfer", FileTransfer);
  text("Port", Port);
  integer("ActionAftterClientDisconnect", ActionAftterClientDisconnect);
  boolean("DisableViewerInput", DisableViewerInput);
  integer("MultiViewerConnections", MultiViewerConnections);
  boolean("RemoveWallPaperViewers", RemoveWallPaperViewers);
  boolean("CaptureAlphaBlending", CaptureAlphaBlending);
  boolean("DSMPlugin", DSMPlugin);
  text("DSMPluginUsed", DSMPluginUsed);
  boolean("EnableAlpahBlending", EnableAlpahBlending);
  boolean("EnableBlankMonitor", EnableBlankMonitor);
  boolean("EnableHttpConnect", EnableHttpConnect);
  text("HttpPort", HttpPort);
  text("MaxHttpConnections", MaxHttpConnections);
  text("AppletFolder", AppletFolder);
  boolean("RequireMSLogon", RequireMSLogon);
  text("ServerScale", ServerScale);
  boolean("PollFullScreen", PollFullScreen);
  text("MaxHandshakes", MaxHandshakes);
  text("MaxHandshakesPerAddress", MaxHandshakesPerAddress);
  text("MaxDSMSessions", MaxDSMSessions);
  text("AuthFailureLimit", AuthFailureLimit);
  text("AuthFailureDelay", AuthFailureDelay);
  text("AuthFailureMaxDelay", AuthFailureMaxDelay);
  text("MSLogonTrustedAddresses", MSLogonTrustedAddresses);
  boolean("AllowPlainMSLogon", AllowPlainMSLogon);
  text("ListenAddress", ListenAddress);
  text("MaxQueuedMiB", MaxQueuedMiB);
  text("MaxFolderArchiveMiB", MaxFolderArchiveMiB);
  text("Display", Display);
  text("XAuthority", XAuthority);
  text("DisplayWaitSeconds", DisplayWaitSeconds);
  return true;
}

std::string DefaultSettingsPath() {
  const std::string beside = platform::ExecutableFolder();
#ifdef _WIN32
  // A Windows program keeps it in its own folder, whether or not it is there yet.
  return beside.empty() ? "option.ini" : beside + "\\option.ini";
#else
  // Looked up in order: option.ini beside the program if it exists, then under XDG_CONFIG_HOME,
  // then under HOME's .config, then relative to the current folder. An empty variable counts as
  // unset.
  std::error_code ec;
  if (!beside.empty() && std::filesystem::exists(beside + "/option.ini", ec)) {
    return beside + "/option.ini";
  }
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
    return std::string(xdg) + "/fernhold/option.ini";
  }
  if (const char* home = std::getenv("HOME"); home && *home) {
    return std::string(home) + "/.config/fernhold/option.ini";
  }
  return "./fernhold/option.ini";
#endif
}

std::string DefaultAppletFolder() {
  const std::string beside = platform::ExecutableFolder();
  std::error_code ec;
  if (!beside.empty() && std::filesystem::is_directory(beside + "/applet", ec)) {
    return beside + "/applet";
  }
  // FERNHOLD_DATA_DIR is a string literal joined to "/applet" at compile time.
  return FERNHOLD_DATA_DIR "/applet";
}

// Examples: "host:5900" gives host and 5900; "[::1]:5901" gives ::1 and 5901; "::1" and "[::1]"
// give ::1 and leave port unchanged; "host:0" and "host:" give false.
bool SplitHostPort(std::string text, std::string& host, int& port) {
  const auto colon = text.rfind(':');
  const auto bracket = text.rfind(']');
  // A bare IPv6 literal has several colons and no port.
  const bool bareIpv6 = bracket == std::string::npos && text.find(':') != colon;
  // A colon is taken as the port separator only when it comes after the closing bracket, if there
  // is one.
  if (colon != std::string::npos && !bareIpv6 && (bracket == std::string::npos || colon > bracket)) {
    int value = 0;
    if (!ParseInteger(text.substr(colon + 1), value) || value < 1 || value > 65535) return false;
    port = value;
    text.erase(colon);
  }
  // size > 2 leaves "[]" as it is.
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  host = text;
  return true;
}

bool Settings::Save(const std::string& path) const {
  std::error_code ec;
  const auto folder = std::filesystem::path(path).parent_path();
  // The parent folder is created first, so a first save into a folder that does not exist yet can
  // succeed.
  if (!folder.empty()) std::filesystem::create_directories(folder, ec);
  std::ostringstream out;
  // Booleans go out as 1 and 0, which Load reads back through ProfileInt.
  auto b = [](bool v) { return v ? "1" : "0"; };
  out << "[option]\n"
      << "Password=" << Password << "\n"
      << "FileTransfer=" << b(FileTransfer) << "\n"
      << "Port=" << Port << "\n"
      << "ActionAftterClientDisconnect=" << ActionAftterClientDisconnect << "\n"
      << "DisableViewerInput=" << b(DisableViewerInput) << "\n"
      << "MultiViewerConnections=" << MultiViewerConnections << "\n"
      << "RemoveWallPaperViewers=" << b(RemoveWallPaperViewers) << "\n"
      << "CaptureAlphaBlending=" << b(CaptureAlphaBlending) << "\n"
      << "DSMPlugin=" << b(DSMPlugin) << "\n"
      << "DSMPluginUsed=" << DSMPluginUsed << "\n"
      << "EnableAlpahBlending=" << b(EnableAlpahBlending) << "\n"
      << "EnableBlankMonitor=" << b(EnableBlankMonitor) << "\n"
      << "EnableHttpConnect=" << b(EnableHttpConnect) << "\n"
      << "HttpPort=" << HttpPort << "\n"
      << "RequireMSLogon=" << b(RequireMSLogon) << "\n"
      << "ServerScale=" << ServerScale << "\n"
      << "PollFullScreen=" << b(PollFullScreen) << "\n"
      // Keys beyond the window's seventeen follow them, so that those keep their order.
      << "MaxHttpConnections=" << MaxHttpConnections << "\n"
      << "AppletFolder=" << AppletFolder << "\n"
      << "MaxHandshakes=" << MaxHandshakes << "\n"
      << "MaxHandshakesPerAddress=" << MaxHandshakesPerAddress << "\n"
      << "AuthFailureLimit=" << AuthFailureLimit << "\n"
      << "AuthFailureDelay=" << AuthFailureDelay << "\n"
      << "AuthFailureMaxDelay=" << AuthFailureMaxDelay << "\n"
      << "MSLogonTrustedAddresses=" << MSLogonTrustedAddresses << "\n"
      << "AllowPlainMSLogon=" << b(AllowPlainMSLogon) << "\n"
      << "ListenAddress=" << ListenAddress << "\n"
      << "MaxQueuedMiB=" << MaxQueuedMiB << "\n"
      << "MaxFolderArchiveMiB=" << MaxFolderArchiveMiB << "\n"
      << "Display=" << Display << "\n"
      << "XAuthority=" << XAuthority << "\n"
      << "DisplayWaitSeconds=" << DisplayWaitSeconds << "\n"
      << "MaxDSMSessions=" << MaxDSMSessions << "\n";
  // The password is in it as typed.
  return platform::WriteOwnerOnlyFile(path, out.str());
}

void Settings::Apply(TVNCServer& server, std::vector<std::string>& warnings) const {
  // Parses text with ParseInteger and accepts it when it is at least least; otherwise records a
  // warning and returns fallback. Example: MaxHandshakes "0" against least 1 gives: MaxHandshakes
  // "0" is not a whole number of at least 1; using 32.
  auto number = [&](const std::string& text, int fallback, const char* key,
                    int least = std::numeric_limits<int>::min()) {
    int value = 0;
    if (ParseInteger(text, value) && value >= least) return value;
    const std::string what = least == std::numeric_limits<int>::min()
                                 ? "a number"
                                 : "a whole number of at least " + std::to_string(least);
    warnings.push_back(std::string(key) + " \"" + text + "\" is not " + what + "; using " +
                       std::to_string(fallback));
    return fallback;
  };
  // Out-of-range choices select the nearest item, as a radio group would.
  auto clampChoice = [](int value, int last) { return std::clamp(value, 0, last); };
  server.Password = Password;
  server.FileTransfer = FileTransfer;
  // Port and HttpPort pass no lower bound, so any integer is taken.
  server.Port = number(Port, 5900, "Port");
  server.ActionAftterClientDisconnect =
      static_cast<TDisconnectAction>(clampChoice(ActionAftterClientDisconnect, 2));
  server.DisableViewerInput = DisableViewerInput;
  server.MultiViewerConnections =
      static_cast<TMultiViewerConnections>(clampChoice(MultiViewerConnections, 3));
  server.RemoveWallPaperViewers = RemoveWallPaperViewers;
  server.CaptureAlphaBlending = CaptureAlphaBlending;
  server.DSMPlugin = DSMPlugin;
  server.DSMPluginUsed = DSMPluginUsed;
  server.EnableAlpahBlending = EnableAlpahBlending;
  server.EnableBlankMonitor = EnableBlankMonitor;
  server.EnableHttpConnect = EnableHttpConnect;
  server.HttpPort = number(HttpPort, 5800, "HttpPort");
  server.MaxHttpConnections = number(MaxHttpConnections, 64, "MaxHttpConnections", 1);
  server.RequireMSLogon = RequireMSLogon;
  server.ServerScale = number(ServerScale, 1, "ServerScale");
  server.PollFullScreen = PollFullScreen;
  server.MaxHandshakes = number(MaxHandshakes, 32, "MaxHandshakes", 1);
  server.MaxHandshakesPerAddress = number(MaxHandshakesPerAddress, 8, "MaxHandshakesPerAddress", 1);
  // 0 is a choice here: no refusal after failed logons.
  server.AuthFailureLimit = number(AuthFailureLimit, 5, "AuthFailureLimit", 0);
  server.AuthFailureDelay = number(AuthFailureDelay, 10, "AuthFailureDelay", 0);
  server.AuthFailureMaxDelay = number(AuthFailureMaxDelay, 600, "AuthFailureMaxDelay", 0);
  server.MSLogonTrustedAddresses = MSLogonTrustedAddresses;
  server.AllowPlainMSLogon = AllowPlainMSLogon;
  server.ListenAddress = ListenAddress;
  // Widened to int64_t before the shift: 64 gives 67108864 bytes, and 4096 MiB gives 4294967296,
  // beyond int.
  server.MaxQueuedBytes = int64_t{number(MaxQueuedMiB, 64, "MaxQueuedMiB", 1)} << 20;
  server.MaxFolderArchiveBytes =
      int64_t{number(MaxFolderArchiveMiB, 4096, "MaxFolderArchiveMiB", 1)} << 20;
  // 0 is accepted here too, as the least value.
  server.MaxDSMSessions = number(MaxDSMSessions, 64, "MaxDSMSessions", 0);
}

}  // namespace fernhold
