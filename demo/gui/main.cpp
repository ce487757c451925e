// The desktop host: the server's settings, its viewers and their chats in a window and the tray.
#include <QApplication>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <string>

#include "demo/ServiceMode.h"
#include "demo/Settings.h"
#include "demo/gui/MainForm.h"
#include "vncserver/base/TraceMessage.h"
#include "vncserver/platform/posix/PosixProcess.h"

namespace {

constexpr char kUsage[] =
    "Usage: fernhold-gui [options]\n"
    "Serves the X display named by DISPLAY to VNC viewers, with its settings in a window.\n\n"
    "  --config FILE      settings file (default: $XDG_CONFIG_HOME/fernhold/option.ini,\n"
    "                     or option.ini beside the program when one is there)\n"
    "  --verbose          print diagnostic messages\n"
    "  --help             show this text\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace fernhold;
  // Taken by the loop below rather than by a handler, so that the end of the desktop session
  // stops the server and saves the settings like "Exit" does. Qt's own threads inherit the mask.
  platform::BlockTerminationSignals();
  std::string configPath;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--config" && i + 1 < argc) {
      configPath = argv[++i];
    } else if (arg == "--verbose" || arg == "-v") {
      SetTraceVerbose(true);
    } else if (std::strncmp(argv[i], "-platform", 9) == 0 && i + 1 < argc) {
      ++i;  // Qt's own
    } else {
      std::fprintf(stderr, "fernhold-gui: unknown option \"%s\"\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }
  if (configPath.empty()) configPath = DefaultSettingsPath();

  QApplication app(argc, argv);
  QApplication::setApplicationName(kApplicationTitle);
  // The window may be hidden in the tray; the program ends when the window says so.
  QApplication::setQuitOnLastWindowClosed(false);

  std::string error;
  gui::GuiHost host("", configPath, gui::DefaultPluginFolders(), error);
  if (host.window() == nullptr) {
    std::fprintf(stderr, "fernhold-gui: %s\n", error.c_str());
    return 1;
  }
  gui::TForm1& window = *host.window();
  QObject::connect(&window, &gui::TForm1::Finished, &app, &QApplication::quit,
                   Qt::QueuedConnection);

  QTimer termination;
  QObject::connect(&termination, &QTimer::timeout, &window, [&window] {
    if (platform::TerminationRequested(0)) window.Exit1Click();
  });
  termination.start(100);

  QTimer lost;
  QObject::connect(&lost, &QTimer::timeout, &window, [&window] {
    // The display went away: nothing left to serve or to show.
    if (window.VNCServer1.Lost()) window.Exit1Click();
  });
  lost.start(500);

  window.show();
  return app.exec();
}
