// The desktop host: the server's settings, its viewers and their chats in a window and the tray.
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "demo/ServiceMode.h"
#include "demo/Headless.h"
#include "demo/ServiceMode.h"
#include "demo/Settings.h"
#include "demo/gui/MainForm.h"
#include "vncserver/base/TraceMessage.h"
#include "vncserver/platform/posix/PosixProcess.h"
#include "vncserver/platform/posix/PosixService.h"

namespace {

constexpr char kUsage[] =
    "Usage: fernhold-gui [options]\n"
    "Serves the X display named by DISPLAY to VNC viewers, with its settings in a window.\n\n"
    "  --config FILE      settings file (default: $XDG_CONFIG_HOME/fernhold/option.ini,\n"
    "                     or option.ini beside the program when one is there)\n"
    "  --verbose          print diagnostic messages\n"
    "  --help             show this text\n\n"
    "  -install, -uninstall, -silent, --unit-folder DIR\n"
    "                     install or remove the system service as fernhold does (see\n"
    "                     fernhold --help); the outcome is shown in a message box\n\n"
    "Only one copy runs per user (of fernhold and fernhold-gui together): a second one ends\n"
    "at once with exit status 3.\n";

// Whether a window can be shown at all: without a display Qt would abort.
bool CanShowWindows() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    if (const char* value = std::getenv(name); value && *value) return true;
  }
  return false;
}

// The outcome of -install / -uninstall: a message box where there is a desktop, the terminal
// otherwise.
void ShowOutcome(int& argc, char** argv, const fernhold::ServiceOutcome& outcome,
                 const std::string& note) {
  if (!CanShowWindows()) {
    std::fprintf(outcome.ok ? stdout : stderr, "%s\n", outcome.message.c_str());
    if (!note.empty()) std::fprintf(stderr, "fernhold-gui: %s\n", note.c_str());
    return;
  }
  QApplication app(argc, argv);
  const QString text = QString::fromStdString(outcome.message) +
                       (note.empty() ? QString() : "\n\n" + QString::fromStdString(note));
  if (outcome.ok) {
    QMessageBox::information(nullptr, fernhold::kApplicationTitle, text);
  } else {
    QMessageBox::critical(nullptr, fernhold::kApplicationTitle, text);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace fernhold;
  // Taken by the loop below rather than by a handler, so that the end of the desktop session
  // stops the server and saves the settings like "Exit" does. Qt's own threads inherit the mask.
  platform::BlockTerminationSignals();
  const std::vector<std::string> args(argv + 1, argv + argc);
  const EntrySwitches entry = FindEntrySwitches(args);
  HeadlessOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (entry.Any() && IsSwitchWord(arg)) {
      continue;
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--config" && i + 1 < argc) {
      options.configPath = argv[++i];
    } else if (arg == "--unit-folder" && i + 1 < argc) {
      options.unitFolder = argv[++i];
    } else if (arg == "--verbose" || arg == "-v") {
      options.verbose = true;
      SetTraceVerbose(true);
    } else if (std::strncmp(argv[i], "-platform", 9) == 0 && i + 1 < argc) {
      ++i;  // Qt's own
    } else {
      std::fprintf(stderr, "fernhold-gui: unknown option \"%s\"\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }

  std::unique_ptr<platform::SingleInstanceLock> instance;
  const auto show = [&](const ServiceOutcome& outcome, const std::string& note) {
    ShowOutcome(argc, argv, outcome, note);
  };
  if (auto status = EnterProgram(args, options, "fernhold-gui", true, instance, show)) {
    return *status;
  }
  const std::string configPath =
      options.configPath.empty() ? DefaultSettingsPath() : options.configPath;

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
