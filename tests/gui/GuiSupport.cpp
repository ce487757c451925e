/*
 * Builds the window over the Gui's private option.ini, writing given settings text first, and
 * reads that file back; a host without a window ends the whole run.
 */
#include "tests/gui/GuiSupport.h"

#include <fstream>
#include <sstream>

namespace fernhold::test {

Gui::Gui(const std::string& ini, std::vector<std::string> pluginFolders) {
  if (!ini.empty()) std::ofstream(IniPath()) << ini;
  std::string error;
  host = std::make_unique<gui::GuiHost>("", IniPath(), std::move(pluginFolders), error);
  if (host->window() == nullptr) qFatal("no window: %s", error.c_str());
}

Gui::~Gui() = default;

std::string Gui::ReadIni() const {
  std::ifstream in(IniPath());
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace fernhold::test
