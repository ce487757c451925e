#pragma once
// The host's main window: every setting of the server, the list of connected viewers, the tray
// icon, and the answers to the component's events.
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "demo/Settings.h"
#include "demo/gui/QtInvoker.h"
#include "vncserver/platform/Notifier.h"
#include "vncserver/server/VNCServer.h"

class QAction;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QMenu;
class QPushButton;
class QRadioButton;
class QSystemTrayIcon;
class QTimer;

namespace fernhold::platform {
struct X11Backend;
}

namespace fernhold::gui {

class TForm2;
class TForm3;
class TChat_F;

// Message boxes from any thread, shown without waiting for the user; kept for the tests.
class QtNotifier final : public QObject, public platform::Notifier {
 public:
  // Main thread. Closes the boxes still open.
  ~QtNotifier() override;
  void ShowMessage(const std::string& text, const std::string& caption) override;
  std::vector<std::string> Messages();

 private:
  std::mutex mutex_;
  std::vector<std::string> messages_;
  std::vector<QPointer<QWidget>> boxes_;  // main thread only
};

class TForm1 final : public QWidget {
  Q_OBJECT
 public:
  // settingsPath: the option.ini to read now and write when the window goes; pluginFolders:
  // where "*.dsm" files are looked for, in order.
  TForm1(platform::Platform& platform, QtInvoker& invoker, platform::Notifier& notifier,
         std::string settingsPath, std::vector<std::string> pluginFolders,
         QWidget* parent = nullptr);
  ~TForm1() override;

  TVNCServer VNCServer1;

  // Controls, by the names the settings and handlers use.
  QGroupBox* rgDisconnect;
  QButtonGroup* rgDisconnectItems;
  QCheckBox* chkDQW;
  QLabel* lblTimeout;
  QLineEdit* edtTimeOut;
  QLabel* lblSeconds;
  QLabel* lblDefaultAction;
  QRadioButton* rbRefuse;
  QRadioButton* rbAccept;
  QCheckBox* chkdvi;
  QCheckBox* chkdli;
  QGroupBox* rgMultiViewer;
  QButtonGroup* rgMultiViewerItems;
  QLineEdit* edtPwd;
  QCheckBox* chkMslogon;
  QLineEdit* edtPort;
  QCheckBox* chkhttp;
  QLineEdit* edtHttp;
  QCheckBox* chkLookback;
  QCheckBox* chkRWV;
  QCheckBox* chkEBM;
  QCheckBox* chkEAM;
  QCheckBox* chkCAB;
  QCheckBox* chkFileTransfer;
  QCheckBox* chkDSM;
  QComboBox* cbDSM;
  QListWidget* ListBox1;
  QCheckBox* chkFullScreen;
  QLineEdit* edtServerScale;
  QCheckBox* chkStart;
  QPushButton* Button1;
  QMenu* PopupMenu3;
  QAction* KillClient1;
  QAction* ChatWithClient1;
  QMenu* PopupMenu1;
  QAction* Restore1;
  QAction* Exit1;
  QSystemTrayIcon* TrayIcon = nullptr;  // none where the desktop has no notification area
  TForm3* Form3;

  bool NoTrayIcon() const { return TrayIcon == nullptr; }
  // option.ini as read at creation (the keys the window does not show included).
  const Settings& LoadedSettings() const { return loaded_; }
  // The chat window of the first list item (from the top) that belongs to clientId.
  TChat_F* FindChatForm(int32_t clientId) const;
  // The query dialog on screen, if any, and how many queries wait behind it.
  TForm2* OpenQuery() const { return queryForm_; }
  size_t WaitingQueries() const { return queries_.empty() ? 0 : queries_.size() - 1; }

  // Handlers, as the controls and menus run them.
  void chkStartClick();
  void Button1Click();
  void KillClient1Click();
  void ChatWithClient1Click();
  void Restore1Click();
  void Exit1Click();
  // Stops the server, removes the tray icon and writes option.ini; once.
  void FormDestroy();

 signals:
  // The program should end (the window closed for good).
  void Finished();

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  struct Query {
    bool* accept;
    std::string* cbMsg;
    std::function<void()> complete;
    std::weak_ptr<TVNCClientConnection> session;
    bool watched;
    QString caption;
    int timeout;
    bool refuse;
  };

  void BuildControls();
  void FormCreate();
  void FillPlugins();
  Settings ControlsToSettings() const;
  std::string ChosenPlugin() const;
  void SetItemIndex(QButtonGroup* group, int index);

  void VNCServer1IncomingConnection(TVNCServerThread& sender, const std::string& ip,
                                    bool& accept, std::string& cbMsg);
  void VNCServer1ClientConnected(TVNCClientConnection& client, int32_t msgId);
  void VNCServer1ClientDisconnected(int32_t msgId);
  void VNCServer1ClientChatEvent(TVNCClientConnection& client, const std::string& msg,
                                 int32_t msgId);
  void OpenNextQuery();
  void AnswerQuery(bool accept);
  void WatchQueries();
  void RefuseAllQueries();
  TChat_F* SelectedChat() const;

  QtInvoker& invoker_;
  platform::Notifier& notifier_;
  std::string settingsPath_;
  std::vector<std::string> pluginFolders_;
  Settings loaded_;  // keeps the settings the window does not show
  bool AllowClose = false;
  bool destroyed_ = false;
  std::deque<Query> queries_;
  TForm2* queryForm_ = nullptr;
  QTimer* peerWatch_;
};

// The whole program on one X display: the invoker, message boxes, the backend and the window.
class GuiHost {
 public:
  // display empty: $DISPLAY. On failure window() is null and error says why.
  GuiHost(const std::string& display, const std::string& settingsPath,
          std::vector<std::string> pluginFolders, std::string& error);
  ~GuiHost();
  TForm1* window() const { return form_.get(); }
  QtNotifier& notifier() { return notifier_; }

 private:
  QtInvoker invoker_;
  QtNotifier notifier_;
  std::unique_ptr<platform::X11Backend> backend_;
  std::unique_ptr<TForm1> form_;
};

// Where "*.dsm" plugin files are looked for: the program's folder, then the installed one.
std::vector<std::string> DefaultPluginFolders();

}  // namespace fernhold::gui
