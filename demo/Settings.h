#pragma once
// "option.ini": the host's settings, section "option", and how they reach the component.
#include <string>
#include <vector>

namespace fernhold {

class TVNCServer;

struct Settings {
  std::string Password;
  bool FileTransfer = true;
  std::string Port = "5900";
  int ActionAftterClientDisconnect = 0;
  bool DisableViewerInput = false;
  int MultiViewerConnections = 0;
  bool RemoveWallPaperViewers = false;
  bool CaptureAlphaBlending = false;
  bool DSMPlugin = false;
  std::string DSMPluginUsed;
  bool EnableAlpahBlending = false;
  bool EnableBlankMonitor = false;
  bool EnableHttpConnect = true;
  std::string HttpPort = "5800";
  // Browser connections served at once.
  std::string MaxHttpConnections = "64";
  // Where the applet files the browser page asks for are kept; empty: applet/ beside the
  // program, else the installed one.
  std::string AppletFolder;
  bool RequireMSLogon = false;
  std::string ServerScale = "1";
  bool PollFullScreen = false;
  // Admission and logon; numbers are kept as written, like Port, so that Apply can warn.
  std::string MaxHandshakes = "32";
  std::string MaxHandshakesPerAddress = "8";
  std::string AuthFailureLimit = "5";
  std::string AuthFailureDelay = "10";
  std::string AuthFailureMaxDelay = "600";
  std::string MSLogonTrustedAddresses = "127.0.0.0/8,::1";
  bool AllowPlainMSLogon = false;
  // The address the RFB port is bound to; empty: every address, IPv4 and IPv6.
  std::string ListenAddress;
  // Bytes of replies that may wait for one viewer, in MiB.
  std::string MaxQueuedMiB = "64";
  // The largest folder archive made for a download or unpacked from an upload, in MiB.
  std::string MaxFolderArchiveMiB = "4096";
  // The service's display (it has no session of its own to inherit one from), the X authority
  // file that admits it there (empty: the usual ~/.Xauthority of its account), and how long it
  // waits at start for the display to appear, in seconds (0: as long as it takes).
  std::string Display = ":0";
  std::string XAuthority;
  std::string DisplayWaitSeconds = "300";
  // Viewers that may use the stream plugin at once (each session loads its own instance).
  std::string MaxDSMSessions = "64";

  // Reads the file; a missing file leaves the defaults. False only when it exists but cannot
  // be read.
  bool Load(const std::string& path);
  // Writes the file readable by its owner only (it holds the password), making its folder when
  // missing.
  bool Save(const std::string& path) const;
  // Copies the settings into the component in the host's order. Texts that are not numbers
  // (or, for the admission and logon counts, numbers below their least sensible value) fall
  // back to the defaults above with a warning for each in warnings.
  void Apply(TVNCServer& server, std::vector<std::string>& warnings) const;
};

// Where the settings live when no file is named: beside the program when an "option.ini" is
// there, else $XDG_CONFIG_HOME/fernhold/option.ini (~/.config when that is unset). On Windows
// always beside the program.
std::string DefaultSettingsPath();

// The applet's files: applet/ beside the program (a build tree, an unpacked archive), else the
// installed copy.
std::string DefaultAppletFolder();

// "HOST" or "HOST:PORT" (IPv6 literals in brackets: "[::1]:5500"); port keeps its value when
// none is given. False when the port is not a number from 1 to 65535.
bool SplitHostPort(std::string text, std::string& host, int& port);

// Parses a whole decimal number (optional sign, surrounding blanks allowed); false otherwise.
bool ParseInteger(const std::string& text, int& value);

}  // namespace fernhold
