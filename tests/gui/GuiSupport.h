#pragma once
// What the window tests share: a private X server for the component's screen, a host with the
// window on a settings file of the test's own, and viewer steps run off the main thread while
// the window's event loop goes on.
#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "demo/gui/MainForm.h"

namespace fernhold::test {

// Runs f on a thread of its own and lets the event loop run until it returns (every viewer
// step has a time limit of its own).
template <class F>
auto WhileLooping(F f) {
  auto result = std::async(std::launch::async, std::move(f));
  while (result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    QTest::qWait(10);
  }
  return result.get();
}

// A window over a fresh settings folder; the file is option.ini there.
struct Gui {
  explicit Gui(const std::string& ini = {}, std::vector<std::string> pluginFolders = {});
  ~Gui();
  std::string IniPath() const { return dir.filePath("option.ini").toStdString(); }
  std::string ReadIni() const;
  gui::TForm1& form() { return *host->window(); }

  QTemporaryDir dir;
  std::unique_ptr<gui::GuiHost> host;
};

}  // namespace fernhold::test
