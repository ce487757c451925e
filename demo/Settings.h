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
  bool RequireMSLogon = false;
  std::string ServerScale = "1";
  bool PollFullScreen = false;

  // Reads the file; a missing file leaves the defaults. False only when it exists but cannot
  // be read.
  bool Load(const std::string& path);
  bool Save(const std::string& path) const;
  // Copies the settings into the component in the host's order. Texts that are not numbers
  // fall back to 5900, 5800 and 1 with a warning for each in warnings.
  void Apply(TVNCServer& server, std::vector<std::string>& warnings) const;
};

// Parses a whole decimal number (optional sign, surrounding blanks allowed); false otherwise.
bool ParseInteger(const std::string& text, int& value);

}  // namespace fernhold
