/*
 * Runs the host window: TForm1 owns the component VNCServer1 and mirrors its options in
 * fixed-layout controls. Most controls write into the component as soon as they change, and
 * starting or stopping rebuilds the whole Settings from the controls and applies it. The settings
 * are read into loaded_ and the controls at construction, and saved from the controls once, when
 * the form is destroyed. The component's callbacks are the incoming connection, the connect and
 * disconnect of a viewer, and chat. Queries that can be deferred are queued and answered one at a
 * time by a TForm2, and a 200 ms timer refuses those whose viewer has gone. Each viewer gets a
 * hidden TChat_F kept in its list item. QtNotifier logs each message and shows it later from the
 * event loop. GuiHost builds the X11 backend, the form and the browser page service.
 */
#include "demo/gui/MainForm.h"

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>

#include <cstdio>
#include <filesystem>

#include "demo/ServiceMode.h"
#include "demo/gui/Dialogs.h"
#include "vncserver/http/HttpDaemon.h"
#include "vncserver/platform/posix/PosixProcess.h"
#include "vncserver/platform/x11/X11Platform.h"
#include "vncserver/server/VNCClientConnection.h"
#include "vncserver/server/VNCServerThread.h"

#ifndef FERNHOLD_DSM_DIR
#define FERNHOLD_DSM_DIR "/usr/local/lib/fernhold/dsm"
#endif

namespace fernhold::gui {
namespace {

constexpr const char* kCaption = kApplicationTitle;
// Chat codes travel in the length field of a chat message; any other value carries text.
constexpr int32_t chatOpen = -1;
constexpr int32_t chatClose = -2;
constexpr int32_t chatFinished = -3;
// The port of a listening viewer when Add Client is given a host alone.
constexpr int kAddClientPort = 5500;

// Names the widget and returns it, so creating, placing and naming fit in one expression.
template <class T>
T* Named(T* widget, const char* name) {
  widget->setObjectName(name);
  return widget;
}

QGroupBox* Group(const QString& title, QWidget* parent, int x, int y, int w, int h) {
  auto* group = new QGroupBox(title, parent);
  group->setGeometry(x, y, w, h);
  return group;
}

template <class T>
T* Place(T* widget, int x, int y, int w, int h) {
  widget->setGeometry(x, y, w, h);
  return widget;
}

// A radio group: its buttons stacked in the box, numbered from 0.
QButtonGroup* Items(QGroupBox* box, const QStringList& captions, int top, int step) {
  auto* group = new QButtonGroup(box);
  for (int i = 0; i < captions.size(); ++i) {
    // The id is the index, so checkedId() and the idToggled handlers use the same numbers as the
    // component's enums, which start at 0.
    auto* button = Place(new QRadioButton(captions[i], box), 8, top + i * step,
                         box->width() - 12, 20);
    group->addButton(button, i);
  }
  return group;
}

// Draws a 32x32 monitor (screen, neck and foot) at run time, for both the window and the tray.
QIcon AppIcon() {
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(QColor(70, 130, 180));
  painter.setPen(Qt::NoPen);
  painter.drawRoundedRect(2, 4, 28, 20, 3, 3);
  painter.setBrush(QColor(40, 40, 40));
  painter.drawRect(12, 24, 8, 4);
  painter.drawRect(8, 28, 16, 2);
  return QIcon(pixmap);
}

// Examples: " 7 " gives 7, while "abc" or "" gives the fallback.
int NumberOr(const QString& text, int fallback) {
  int value = 0;
  return ParseInteger(text.toStdString(), value) ? value : fallback;
}

}  // namespace

// ---------------------------------------------------------------- notifier

void QtNotifier::ShowMessage(const std::string& text, const std::string& caption) {
  {
    std::lock_guard lock(mutex_);
    // The list is locked because ShowMessage may be called from session threads while Messages()
    // reads it on another.
    messages_.push_back(caption + ": " + text);
  }
  std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
  // Shown from the main thread's loop, without waiting: the caller may be a session or the main
  // thread in the middle of a start.
  QMetaObject::invokeMethod(
      this,
      [this, text = QString::fromStdString(text), caption = QString::fromStdString(caption)] {
        auto* box = new QMessageBox(QMessageBox::Warning, caption, text, QMessageBox::Ok);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->show();
        // Boxes the user has closed were deleted (WA_DeleteOnClose) and their QPointers are null;
        // dropping them keeps the list to open boxes.
        std::erase_if(boxes_, [](const QPointer<QWidget>& b) { return b.isNull(); });
        boxes_.emplace_back(box);
      },
      Qt::QueuedConnection);
}

QtNotifier::~QtNotifier() {
  // Deletes the boxes still open; a null pointer from a box already closed makes the delete do
  // nothing.
  for (const auto& box : boxes_) delete box.data();
}

std::vector<std::string> QtNotifier::Messages() {
  std::lock_guard lock(mutex_);
  // Returns a copy made under the lock, so the caller can walk it without holding the mutex.
  return messages_;
}

// ---------------------------------------------------------------- window

TForm1::TForm1(platform::Platform& platform, QtInvoker& invoker, platform::Notifier& notifier,
               std::string settingsPath, std::vector<std::string> pluginFolders,
               QWidget* parent)
    : QWidget(parent),
      VNCServer1(platform),
      invoker_(invoker),
      notifier_(notifier),
      settingsPath_(std::move(settingsPath)),
      pluginFolders_(std::move(pluginFolders)) {
  setObjectName("Form1");
  setWindowTitle(kCaption);
  setWindowIcon(AppIcon());
  setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  setFixedSize(696, 465);
  // Small type, so that every caption fits the fixed layout whatever the desktop's default.
  QFont small = font();
  small.setPointSizeF(8);
  setFont(small);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    move(screen->geometry().center() - rect().center());
  }

  // Component defaults set before the controls exist; Apply at start may overwrite those it
  // covers.
  VNCServer1.UseHookDLL = true;
  VNCServer1.FrameRate = 10;
  VNCServer1.EnableHttpConnect = true;
  // Each callback forwards to a member; only the incoming-connection one uses the thread that
  // calls it.
  VNCServer1.OnIncomingConnection = [this](TVNCServerThread& sender, const std::string& ip,
                                           bool& accept, std::string& cbMsg) {
    VNCServer1IncomingConnection(sender, ip, accept, cbMsg);
  };
  VNCServer1.OnClientConnected = [this](TVNCServer&, TVNCClientConnection& client,
                                        const std::string&, int32_t msgId) {
    VNCServer1ClientConnected(client, msgId);
  };
  VNCServer1.OnClientDisconnected = [this](TVNCServer&, TVNCClientConnection&,
                                           const std::string&, int32_t msgId) {
    VNCServer1ClientDisconnected(msgId);
  };
  VNCServer1.OnClientChatEvent = [this](TVNCServer&, TVNCClientConnection& client,
                                        const std::string& msg, int32_t msgId) {
    VNCServer1ClientChatEvent(client, msg, msgId);
  };

  // Polls the queued queries for viewers that have left; it runs only while queries are waiting.
  peerWatch_ = new QTimer(this);
  peerWatch_->setInterval(200);
  connect(peerWatch_, &QTimer::timeout, this, &TForm1::WatchQueries);

  // The controls and their handlers must exist before FormCreate sets them from the file, because
  // each change there reaches VNCServer1 through those handlers.
  BuildControls();
  FormCreate();
}

TForm1::~TForm1() {
  FormDestroy();
}

void TForm1::BuildControls() {
  // Left column: what happens around a viewer.
  rgDisconnect = Named(Group("When Last Client Disconnects", this, 8, 4, 228, 88), "rgDisconnect");
  rgDisconnectItems = Items(
      rgDisconnect, {"Do Nothing", "Lock Workstation(W2K/WXP)", "Logoff Workstation"}, 20, 22);

  auto* gbQuery = Group("Query on incoming connection", this, 8, 96, 228, 112);
  chkDQW = Named(Place(new QCheckBox("Display Query Window", gbQuery), 10, 20, 200, 20), "chkDQW");
  lblTimeout = Place(new QLabel("Timeout", gbQuery), 10, 46, 50, 20);
  edtTimeOut = Named(Place(new QLineEdit("10", gbQuery), 64, 44, 44, 22), "edtTimeOut");
  lblSeconds = Place(new QLabel("Seconds", gbQuery), 114, 46, 80, 20);
  lblDefaultAction = Place(new QLabel("Default action:", gbQuery), 10, 70, 200, 18);
  rbRefuse = Named(Place(new QRadioButton("Refuse", gbQuery), 20, 88, 84, 20), "rbRefuse");
  rbAccept = Named(Place(new QRadioButton("Accept", gbQuery), 110, 88, 84, 20), "rbAccept");
  // Accept is the default action until the file or the user says otherwise.
  rbAccept->setChecked(true);

  auto* gbInput = Group("Keyboard && Mouse", this, 8, 212, 228, 66);
  chkdvi = Named(Place(new QCheckBox("Disable Viewers inputs", gbInput), 10, 20, 200, 20), "chkdvi");
  chkdli = Named(Place(new QCheckBox("Disable Local inputs", gbInput), 10, 42, 200, 20), "chkdli");

  rgMultiViewer = Named(Group("Multi viewer connections", this, 8, 282, 228, 110), "rgMultiViewer");
  rgMultiViewerItems = Items(rgMultiViewer,
                             {"Disconnect all existing connections", "Keep existing connections",
                              "Refuse the new connection", "Refuse all new connection"},
                             20, 22);

  auto* gbScan = Group("Misc", this, 8, 396, 228, 64);
  chkFullScreen = Named(Place(new QCheckBox("Poll Full Screen", gbScan), 10, 18, 200, 20), "chkFullScreen");
  Place(new QLabel("Server Scale:   1/", gbScan), 10, 40, 108, 20);
  edtServerScale = Named(Place(new QLineEdit("1", gbScan), 122, 38, 44, 22), "edtServerScale");

  // Middle column: how viewers reach the server.
  auto* gbAuth = Group("Authentication", this, 244, 4, 264, 70);
  Place(new QLabel("VNC Password", gbAuth), 10, 20, 84, 20);
  edtPwd = Named(Place(new QLineEdit(gbAuth), 98, 18, 156, 22), "edtPwd");
  edtPwd->setEchoMode(QLineEdit::Password);
  chkMslogon = Named(Place(new QCheckBox("Ms Logon", gbAuth), 10, 44, 200, 20), "chkMslogon");

  auto* gbIncoming = Group("Incoming Connections", this, 244, 78, 264, 94);
  Place(new QLabel("Port:", gbIncoming), 10, 20, 40, 20);
  edtPort = Named(Place(new QLineEdit("5900", gbIncoming), 54, 18, 64, 22), "edtPort");
  chkhttp = Named(Place(new QCheckBox("Enabled Http", gbIncoming), 10, 44, 120, 20), "chkhttp");
  chkhttp->setChecked(true);
  edtHttp = Named(Place(new QLineEdit("5800", gbIncoming), 134, 42, 64, 22), "edtHttp");
  chkLookback = Named(Place(new QCheckBox("All Lookback Connections", gbIncoming), 10, 68, 244, 20), "chkLookback");

  auto* gbMisc = Group("Misc.", this, 244, 176, 264, 108);
  chkRWV = Named(Place(new QCheckBox("Remove Wallpaper for Viewers", gbMisc), 10, 18, 248, 20), "chkRWV");
  chkEBM = Named(Place(new QCheckBox("Enable Blank Monitor on Viewer Request", gbMisc), 10, 40, 248, 20), "chkEBM");
  chkEAM = Named(Place(new QCheckBox("Enable Alpha-Blending Monitor Blanking", gbMisc), 10, 62, 248, 20), "chkEAM");
  chkCAB = Named(Place(new QCheckBox("Capture Alpha-Blending", gbMisc), 10, 84, 248, 20), "chkCAB");

  auto* gbFile = Group("File Transfer", this, 244, 288, 264, 46);
  chkFileTransfer = Named(Place(new QCheckBox("Enabled", gbFile), 10, 20, 200, 20), "chkFileTransfer");
  chkFileTransfer->setChecked(true);

  auto* gbDSM = Group("DSM Plugin", this, 244, 338, 264, 52);
  chkDSM = Named(Place(new QCheckBox("Use", gbDSM), 10, 22, 60, 20), "chkDSM");
  cbDSM = Named(Place(new QComboBox(gbDSM), 74, 20, 180, 24), "cbDSM");
  // Disabled until "Use" is ticked; the toggle handler below enables it.
  cbDSM->setEnabled(false);

  chkStart = Named(Place(new QCheckBox("Start Server", this), 254, 404, 120, 24), "chkStart");
  Button1 = Named(Place(new QPushButton("Add Client", this), 388, 400, 110, 30), "Button1");
  // Enabled only while the server runs, since AddClient needs a running server (chkStartClick sets
  // this).
  Button1->setEnabled(false);

  // Right column: who is connected.
  auto* gbClients = Group("Client Lists", this, 516, 4, 172, 456);
  ListBox1 = Named(Place(new QListWidget(gbClients), 8, 22, 156, 426), "ListBox1");
  ListBox1->setToolTip("Right click popup menu");
  ListBox1->setContextMenuPolicy(Qt::CustomContextMenu);
  PopupMenu3 = new QMenu(this);
  KillClient1 = PopupMenu3->addAction("Kill Client");
  ChatWithClient1 = PopupMenu3->addAction("Chat With Client");

  PopupMenu1 = new QMenu(this);
  Restore1 = PopupMenu1->addAction("&Restore");
  PopupMenu1->addSeparator();
  Exit1 = PopupMenu1->addAction("&Exit");

  // Made once and reused; Button1Click clears its fields before each use.
  Form3 = new TForm3(this);

  // The query settings are only for the query: usable while it is on.
  for (QWidget* w : std::initializer_list<QWidget*>{edtTimeOut, lblTimeout, lblSeconds,
                                                    lblDefaultAction, rbRefuse, rbAccept}) {
    w->setEnabled(false);
  }

  // Handlers. Check boxes answer every change of state, the program's own included, so that
  // reading option.ini sets the component as clicking would.
  connect(edtPwd, &QLineEdit::textChanged, this,
          [this](const QString& text) { VNCServer1.Password = text.toStdString(); });
  auto chkFileTransferClick = [this] { VNCServer1.FileTransfer = chkFileTransfer->isChecked(); };
  connect(chkFileTransfer, &QCheckBox::toggled, this, chkFileTransferClick);
  // Bound to the file-transfer handler: "Enabled Http" reaches the server only at the next
  // start.
  connect(chkhttp, &QCheckBox::toggled, this, chkFileTransferClick);
  connect(rgDisconnectItems, &QButtonGroup::idToggled, this, [this](int id, bool on) {
    // idToggled fires for the button switched off as well; only the one switched on sets the
    // component.
    if (on) VNCServer1.ActionAftterClientDisconnect = static_cast<TDisconnectAction>(id);
  });
  connect(rgMultiViewerItems, &QButtonGroup::idToggled, this, [this](int id, bool on) {
    if (on) VNCServer1.MultiViewerConnections = static_cast<TMultiViewerConnections>(id);
  });
  // The handler keeps a reference to the component's property; both the property and the
  // connection's context belong to this form, so they end together.
  auto bind = [this](QCheckBox* box, Property<bool>& property) {
    connect(box, &QCheckBox::toggled, this, [&property](bool on) { property = on; });
  };
  bind(chkdvi, VNCServer1.DisableViewerInput);
  bind(chkRWV, VNCServer1.RemoveWallPaperViewers);
  bind(chkCAB, VNCServer1.CaptureAlphaBlending);
  bind(chkEBM, VNCServer1.EnableBlankMonitor);
  bind(chkEAM, VNCServer1.EnableAlpahBlending);
  bind(chkFullScreen, VNCServer1.PollFullScreen);
  bind(chkMslogon, VNCServer1.RequireMSLogon);
  // Goes through a setter rather than a property, unlike the other check boxes.
  connect(chkdli, &QCheckBox::toggled, this, [this](bool on) { VNCServer1.SetDisableLocalInput(on); });
  connect(chkDQW, &QCheckBox::toggled, this, [this](bool on) {
    for (QWidget* w : std::initializer_list<QWidget*>{edtTimeOut, lblTimeout, lblSeconds,
                                                      lblDefaultAction, rbRefuse, rbAccept}) {
      w->setEnabled(on);
    }
  });
  connect(chkDSM, &QCheckBox::toggled, this, [this](bool on) {
    cbDSM->setEnabled(on);
    // Ticking "Use" selects the first plugin; FormCreate relies on setting the saved name only
    // after this.
    if (on && cbDSM->count() > 0) cbDSM->setCurrentIndex(0);
  });
  connect(chkStart, &QCheckBox::toggled, this, &TForm1::chkStartClick);
  connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
  connect(ListBox1, &QListWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    // The menu opens only over a selected current item, so its actions always have a chat to work
    // on.
    if (ListBox1->currentItem() == nullptr || !ListBox1->currentItem()->isSelected()) return;
    PopupMenu3->popup(ListBox1->viewport()->mapToGlobal(at));
  });
  connect(KillClient1, &QAction::triggered, this, &TForm1::KillClient1Click);
  connect(ChatWithClient1, &QAction::triggered, this, &TForm1::ChatWithClient1Click);
  connect(Restore1, &QAction::triggered, this, &TForm1::Restore1Click);
  connect(Exit1, &QAction::triggered, this, &TForm1::Exit1Click);
  connect(Form3, &QDialog::accepted, this, [this] {
    std::string host;
    int port = kAddClientPort;
    // A port may follow the host ("viewer:5501"), for a viewer that listens elsewhere.
    if (!SplitHostPort(Form3->Edit1->text().trimmed().toStdString(), host, port)) {
      notifier_.ShowMessage("Error Add Client: \"" + Form3->Edit1->text().toStdString() +
                                "\" is not a host name, or a host name and a port",
                            "VNC");
      return;
    }
    const std::string id = Form3->Edit2->text().toStdString();
    // An empty ID Code is passed with the flag off.
    VNCServer1.AddClient(host, port, !id.empty(), id);
  });
}

// The program's own folder comes first and the installed plugin folder second. An empty program
// folder is skipped, and the installed folder is not listed twice when it is the program's folder.
std::vector<std::string> DefaultPluginFolders() {
  std::vector<std::string> folders;
  const std::string own = platform::ExecutableFolder();
  if (!own.empty()) folders.push_back(own);
  if (own != FERNHOLD_DSM_DIR) folders.push_back(FERNHOLD_DSM_DIR);
  return folders;
}

void TForm1::FillPlugins() {
  for (const auto& folder : pluginFolders_) {
    const QDir dir(QString::fromStdString(folder));
    for (const QString& name : dir.entryList({"*.dsm"}, QDir::Files, QDir::Name)) {
      // The first folder that has a name wins, as it is the one the server would load.
      if (cbDSM->findText(name) >= 0) continue;
      // The folder is kept as item data, so ChosenPlugin can rebuild the full path from it.
      cbDSM->addItem(name, QString::fromStdString(folder));
    }
  }
  // Starts with nothing selected, so an empty selection stands for "no plugin" until "Use" is
  // ticked.
  cbDSM->setCurrentIndex(-1);
}

void TForm1::SetItemIndex(QButtonGroup* group, int index) {
  // Indexes past the end are clamped: with 3 buttons, 7 checks the third. Negative indexes clear
  // the group.
  const int last = static_cast<int>(group->buttons().size()) - 1;
  if (index < 0) {
    // No item: an exclusive group cannot be emptied directly.
    group->setExclusive(false);
    for (auto* b : group->buttons()) b->setChecked(false);
    group->setExclusive(true);
    return;
  }
  group->button(std::min(index, last))->setChecked(true);
}

void TForm1::FormCreate() {
  TrayIcon = nullptr;
  // Without a tray TrayIcon stays null, and closeEvent and chkStartClick then keep the window
  // visible.
  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    TrayIcon = new QSystemTrayIcon(AppIcon(), this);
    TrayIcon->setToolTip(kCaption);
    TrayIcon->setContextMenu(PopupMenu1);
    connect(TrayIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
      // Only a double-click restores the window; a single click does nothing, and the tray menu
      // has Restore and Exit.
      if (why != QSystemTrayIcon::DoubleClick) return;
      if (isHidden()) show();
      raise();
      activateWindow();
    });
    TrayIcon->show();
  }
  FillPlugins();

  // Load fails only for a file that exists but cannot be read; the defaults in loaded_ stand
  // either way.
  if (!loaded_.Load(settingsPath_)) {
    std::fprintf(stderr, "fernhold-gui: cannot read %s; using the defaults\n",
                 settingsPath_.c_str());
  }
  // Checking the first items first gives the component a value even if the file holds -1.
  // SetItemIndex(-1) then only unchecks, and the handlers ignore unchecking, so the component
  // keeps 0.
  SetItemIndex(rgDisconnectItems, 0);
  SetItemIndex(rgMultiViewerItems, 0);
  // In the file's order: the plugin switch before the plugin name, so the saved name wins
  // over the first entry the switch selects.
  const Settings& s = loaded_;
  edtPwd->setText(QString::fromStdString(s.Password));
  chkFileTransfer->setChecked(s.FileTransfer);
  edtPort->setText(QString::fromStdString(s.Port));
  SetItemIndex(rgDisconnectItems, s.ActionAftterClientDisconnect);
  chkdvi->setChecked(s.DisableViewerInput);
  SetItemIndex(rgMultiViewerItems, s.MultiViewerConnections);
  chkRWV->setChecked(s.RemoveWallPaperViewers);
  chkCAB->setChecked(s.CaptureAlphaBlending);
  chkDSM->setChecked(s.DSMPlugin);
  // A saved name that is not among the plugins found leaves the selection as the "Use" switch set
  // it.
  if (const int i = cbDSM->findText(QString::fromStdString(s.DSMPluginUsed)); i >= 0) {
    cbDSM->setCurrentIndex(i);
  }
  chkEAM->setChecked(s.EnableAlpahBlending);
  chkEBM->setChecked(s.EnableBlankMonitor);
  chkhttp->setChecked(s.EnableHttpConnect);
  edtHttp->setText(QString::fromStdString(s.HttpPort));
  chkMslogon->setChecked(s.RequireMSLogon);
  edtServerScale->setText(QString::fromStdString(s.ServerScale));
  chkFullScreen->setChecked(s.PollFullScreen);
}

Settings TForm1::ControlsToSettings() const {
  // Starting from loaded_ keeps the fields with no control (admission limits, ListenAddress,
  // AppletFolder and the others), so Save writes them back unchanged.
  Settings s = loaded_;
  s.Password = edtPwd->text().toStdString();
  s.FileTransfer = chkFileTransfer->isChecked();
  s.Port = edtPort->text().toStdString();
  // checkedId() is -1 when no button is checked, for example after a negative index from the file.
  s.ActionAftterClientDisconnect = rgDisconnectItems->checkedId();
  s.DisableViewerInput = chkdvi->isChecked();
  s.MultiViewerConnections = rgMultiViewerItems->checkedId();
  s.RemoveWallPaperViewers = chkRWV->isChecked();
  s.CaptureAlphaBlending = chkCAB->isChecked();
  s.DSMPlugin = chkDSM->isChecked();
  // Only the file name is kept here; chkStartClick replaces it with the full path before Apply.
  s.DSMPluginUsed = cbDSM->currentText().toStdString();
  s.EnableAlpahBlending = chkEAM->isChecked();
  s.EnableBlankMonitor = chkEBM->isChecked();
  s.EnableHttpConnect = chkhttp->isChecked();
  s.HttpPort = edtHttp->text().toStdString();
  s.RequireMSLogon = chkMslogon->isChecked();
  s.ServerScale = edtServerScale->text().toStdString();
  s.PollFullScreen = chkFullScreen->isChecked();
  return s;
}

std::string TForm1::ChosenPlugin() const {
  // With no selection the component gets an empty plugin path.
  if (cbDSM->currentIndex() < 0) return "";
  const std::filesystem::path folder = cbDSM->currentData().toString().toStdString();
  // For example, folder "/usr/local/lib/fernhold/dsm" and entry "x.dsm" give
  // "/usr/local/lib/fernhold/dsm/x.dsm".
  return (folder / cbDSM->currentText().toStdString()).string();
}

void TForm1::chkStartClick() {
  const bool start = chkStart->isChecked();
  Settings s = ControlsToSettings();
  s.DSMPluginUsed = ChosenPlugin();
  std::vector<std::string> warnings;
  // Apply runs on both start and stop, so values typed since the last start reach the component
  // either way.
  s.Apply(VNCServer1, warnings);
  for (const auto& w : warnings) std::fprintf(stderr, "fernhold-gui: warning: %s\n", w.c_str());
  if (start) {
    // As the headless server: no desktop for whoever reaches the port without a password.
    const bool refused = s.Password.empty() && !s.RequireMSLogon;
    if (refused) {
      notifier_.ShowMessage(
          "Set a VNC password (or tick \"Ms Logon\") before starting the server: without one, "
          "anyone who reaches the port gets the desktop.",
          "VNC");
    }
    // A refusal never calls StartServer. Unchecking emits toggled, which runs this handler again
    // on the stop path, refusing queries and stopping the server.
    if (refused || !VNCServer1.StartServer()) {
      chkStart->setChecked(false);
      return;
    }
    // Hidden in the tray; without a tray nothing could bring the window back.
    if (!NoTrayIcon()) hide();
  } else {
    // Sessions waiting for an answer would hold up the stop.
    RefuseAllQueries();
    VNCServer1.StopServer();
  }
  // Port, plugin, HTTP and scale are only read at start, so they are locked while the server runs.
  Button1->setEnabled(start);
  for (QWidget* w : std::initializer_list<QWidget*>{edtPort, chkDSM, chkhttp, edtHttp, edtServerScale}) {
    w->setEnabled(!start);
  }
}

void TForm1::Button1Click() {
  Form3->Edit1->clear();
  Form3->Edit2->clear();
  // Modal to this window, but the event loop runs on: viewers and chats go on meanwhile.
  Form3->open();
}

TChat_F* TForm1::SelectedChat() const {
  QListWidgetItem* item = ListBox1->currentItem();
  if (item == nullptr || !item->isSelected()) return nullptr;
  // The item's user data holds the viewer's chat window, stored by VNCServer1ClientConnected.
  return static_cast<TChat_F*>(item->data(Qt::UserRole).value<QObject*>());
}

void TForm1::KillClient1Click() {
  // A detached chat has no connection, so a session that is ending is not killed twice.
  if (TChat_F* chat = SelectedChat(); chat && chat->Connection()) chat->Connection()->KillClient();
}

void TForm1::ChatWithClient1Click() {
  if (TChat_F* chat = SelectedChat(); chat && chat->Connection()) {
    // Only sends the open code to the viewer; the window is not shown here.
    chat->Connection()->SendChatCode(chatOpen);
  }
}

void TForm1::Restore1Click() { show(); }

void TForm1::Exit1Click() {
  // Lets closeEvent end the program instead of hiding the window again.
  AllowClose = true;
  close();
}

void TForm1::showEvent(QShowEvent* event) {
  // While the window is visible the close box hides it; once it is hidden, a close (from the
  // tray's Exit or the application) ends the program.
  AllowClose = false;
  QWidget::showEvent(event);
}

void TForm1::hideEvent(QHideEvent* event) {
  AllowClose = true;
  QWidget::hideEvent(event);
}

void TForm1::closeEvent(QCloseEvent* event) {
  // The close box hides a window that the tray can bring back; otherwise closing ends the
  // program.
  if (!AllowClose && !NoTrayIcon() && !destroyed_) {
    event->ignore();
    hide();
    return;
  }
  event->accept();
  // Saves and stops before Finished is emitted, so whoever handles Finished finds the settings
  // written.
  FormDestroy();
  emit Finished();
}

void TForm1::FormDestroy() {
  // Runs once, whether from closeEvent or from the destructor.
  if (destroyed_) return;
  destroyed_ = true;
  // Unchecking triggers chkStartClick's stop path, which applies the settings and stops the
  // server.
  if (chkStart->isChecked()) chkStart->setChecked(false);
  RefuseAllQueries();
  if (TrayIcon) TrayIcon->hide();
  // The saved plugin is the displayed file name, as FormCreate looks it up again by name.
  if (!ControlsToSettings().Save(settingsPath_)) {
    std::fprintf(stderr, "fernhold-gui: cannot write %s\n", settingsPath_.c_str());
  }
}

TChat_F* TForm1::FindChatForm(int32_t clientId) const {
  for (int i = 0; i < ListBox1->count(); ++i) {
    auto* chat = static_cast<TChat_F*>(ListBox1->item(i)->data(Qt::UserRole).value<QObject*>());
    // ClientId is the msgId the viewer was announced with in VNCServer1ClientConnected.
    if (chat && chat->ClientId == clientId) return chat;
  }
  return nullptr;
}

// ---------------------------------------------------------------- events

void TForm1::VNCServer1IncomingConnection(TVNCServerThread& sender, const std::string& ip,
                                          bool& accept, std::string& cbMsg) {
  // Only the literal IPv4 loopback address is turned away here; cbMsg goes back to the component
  // with the refusal.
  if (!chkLookback->isChecked() && ip == "127.0.0.1") {
    cbMsg = "Can not allow lookback connections";
    accept = false;
    return;
  }
  // With no query the component's own value of accept stands.
  if (!chkDQW->isChecked()) return;
  cbMsg = "test reject msg";
  // The query keeps pointers to the caller's accept and cbMsg, which stay valid only until
  // complete runs.
  Query query{&accept, &cbMsg, invoker_.Defer(), {}, false,
              QString::fromStdString(ip) + " Incoming do you ?",
              NumberOr(edtTimeOut->text(), 10), rbRefuse->isChecked()};
  if (!query.complete) {
    // Raised on the main thread itself: nothing can wait but the user's answer.
    TForm2 dialog;
    dialog.setWindowTitle(query.caption);
    dialog.Timeout = query.timeout;
    dialog.rbRefuse->setChecked(query.refuse);
    // Accepts only on OK with Accept checked; Cancel, the close box and the time-out all refuse.
    accept = dialog.exec() == QDialog::Accepted && dialog.rbAccept->isChecked();
    return;
  }
  // The session that asks is the one whose thread waits: watched so that a viewer that leaves
  // meanwhile is refused rather than left on screen.
  {
    std::lock_guard lock(sender.ClientListLock());
    for (const auto& session : sender.ClientList()) {
      // The waiting session is found by its thread id, because the asking thread is the one held
      // until complete runs.
      if (session->ThreadId() == invoker_.Caller()) {
        query.session = session;
        query.watched = true;
      }
    }
  }
  queries_.push_back(std::move(query));
  // Only one query is on screen at a time; the others wait in order.
  if (queryForm_ == nullptr) OpenNextQuery();
  peerWatch_->start();
}

void TForm1::OpenNextQuery() {
  if (queries_.empty()) {
    peerWatch_->stop();
    return;
  }
  const Query& query = queries_.front();
  queryForm_ = new TForm2(this);
  // The form frees itself once closed, so queryForm_ is only a pointer to it, never an owner.
  queryForm_->setAttribute(Qt::WA_DeleteOnClose);
  queryForm_->setWindowTitle(query.caption);
  queryForm_->Timeout = query.timeout;
  queryForm_->rbRefuse->setChecked(query.refuse);
  TForm2* form = queryForm_;
  connect(form, &QDialog::finished, this, [this, form](int result) {
    // When AnswerQuery or RefuseAllQueries has already cleared queryForm_, the finished signal
    // from its closing is ignored, so no query is answered twice.
    if (form != queryForm_) return;
    AnswerQuery(result == QDialog::Accepted && form->rbAccept->isChecked());
  });
  queryForm_->show();
}

void TForm1::AnswerQuery(bool accept) {
  if (queries_.empty()) return;
  // Removed from the queue before complete runs, so OpenNextQuery below sees the next query.
  Query query = std::move(queries_.front());
  queries_.pop_front();
  *query.accept = accept;
  query.complete();  // the session goes on; its fields are not touched after this
  TForm2* form = std::exchange(queryForm_, nullptr);
  // Closing emits finished, which the check above ignores because queryForm_ is already null.
  if (form && form->isVisible()) form->close();
  OpenNextQuery();
}

void TForm1::WatchQueries() {
  // Waiting queries first, so that refusing the one on screen does not open one that is gone.
  for (size_t i = queries_.size(); i-- > 1;) {
    auto session = queries_[i].session.lock();
    // Unwatched queries, and watched ones whose viewer is still there, are left waiting.
    if (!queries_[i].watched || (session && !session->PeerGone())) continue;
    *queries_[i].accept = false;
    queries_[i].complete();
    queries_.erase(queries_.begin() + static_cast<std::ptrdiff_t>(i));
  }
  if (!queries_.empty() && queries_.front().watched) {
    auto session = queries_.front().session.lock();
    // The front query goes through AnswerQuery, which also closes its dialog and opens the next
    // one.
    if (!session || session->PeerGone()) AnswerQuery(false);
  }
}

void TForm1::RefuseAllQueries() {
  while (!queries_.empty()) {
    Query query = std::move(queries_.front());
    queries_.pop_front();
    *query.accept = false;
    query.complete();
  }
  // The form pointer is cleared before the close, so its finished handler does nothing.
  if (TForm2* form = std::exchange(queryForm_, nullptr)) form->close();
  peerWatch_->stop();
}

void TForm1::VNCServer1ClientConnected(TVNCClientConnection& client, int32_t msgId) {
  // Parented to this form and hidden until a chat opens; msgId becomes its ClientId.
  auto* chat = new TChat_F(&client, msgId, this);
  std::string ip;
  client.GetClientIP(ip);
  // The list shows "ip:msgId", so two viewers from one address can be told apart.
  auto* item = new QListWidgetItem(QString::fromStdString(ip) + ":" + QString::number(msgId));
  item->setData(Qt::UserRole, QVariant::fromValue(static_cast<QObject*>(chat)));
  ListBox1->addItem(item);
}

void TForm1::VNCServer1ClientDisconnected(int32_t msgId) {
  for (int i = ListBox1->count() - 1; i >= 0; --i) {
    auto* chat = static_cast<TChat_F*>(ListBox1->item(i)->data(Qt::UserRole).value<QObject*>());
    if (chat == nullptr || chat->ClientId != msgId) continue;
    // takeItem only unlinks the item; the item is deleted here, and the chat window is dealt with
    // below.
    delete ListBox1->takeItem(i);
    // The session is about to be freed: the closing window must not send it its chat codes.
    chat->Detach();
    chat->close();
    // Deferred, because this callback may be running inside one of the chat window's own calls.
    chat->deleteLater();
    return;
  }
}

void TForm1::VNCServer1ClientChatEvent(TVNCClientConnection& client, const std::string& msg,
                                       int32_t msgId) {
  // Looked up by the connection's ClientId, because msgId here carries the chat code.
  TChat_F* chat = FindChatForm(static_cast<int32_t>(client.ClientId));
  if (chat == nullptr) return;
  switch (msgId) {
    case chatFinished:
    case chatClose:
      chat->close();
      break;
    case chatOpen:
      chat->show();
      break;
    default:
      // Any other value means the message carries text.
      chat->ShowRemote(QString::fromStdString(msg));
  }
}

// ---------------------------------------------------------------- host

GuiHost::GuiHost(const std::string& display, const std::string& settingsPath,
                 std::vector<std::string> pluginFolders, std::string& error) {
  // On failure error is filled and no form is built, so form_ stays empty.
  backend_ = platform::CreateX11Backend(display, notifier_, invoker_, error);
  if (!backend_) return;
  form_ = std::make_unique<TForm1>(backend_->platform, invoker_, notifier_, settingsPath,
                                   std::move(pluginFolders));
  // The browser page, as the headless server serves it.
  const Settings& settings = form_->LoadedSettings();
  // The applet folder from the file is used when set, else the default one; the second folder is
  // fixed.
  form_->VNCServer1.SetHttpService(std::make_unique<HttpService>(
      settings.AppletFolder.empty() ? DefaultAppletFolder() : settings.AppletFolder,
      "/usr/share/novnc"));
}

GuiHost::~GuiHost() = default;

}  // namespace fernhold::gui
