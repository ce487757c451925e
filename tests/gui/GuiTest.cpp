// The window on the offscreen platform, serving a private X server to real test viewers.
#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>

#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <fstream>

#include "demo/gui/Dialogs.h"
#include "tests/gui/GuiSupport.h"
#include "tests/support/TestViewer.h"
#include "tests/support/Xvfb.h"
#include "vncserver/platform/posix/PosixSocket.h"
#include "vncserver/server/VNCClientConnection.h"
#include "vncserver/server/VNCServerThread.h"

using namespace fernhold;
using namespace fernhold::test;

namespace {

// The password every test that starts the server types.
constexpr char kPassword[] = "secret";
// The message type of a chat message in both directions, as SendChat and ReadChat use it.
constexpr int kChatType = 11;

// Starts the server the way a user would, for loopback viewers: a password, any free port, no
// HTTP page, loopback peers allowed.
bool StartServer(gui::TForm1& form) {
  form.edtPwd->setText(kPassword);
  form.edtPort->setText("0");
  form.chkhttp->setChecked(false);
  form.chkLookback->setChecked(true);
  form.chkStart->setChecked(true);
  return form.VNCServer1.Active();
}

// Version exchange, then the security type word the admission decision produced.
std::optional<int32_t> AskToComeIn(TestViewer& viewer, int port) {
  // With protocol 3.3 the server chooses the security type and sends it as one four-byte word: 0
  // means refused, followed by a reason. The 20-second limit outlasts a query window waiting for
  // its answer.
  if (!viewer.Connect("127.0.0.1", port) || !viewer.ReadServerVersion() ||
      !viewer.SendClientVersion("RFB 003.003\n")) {
    return std::nullopt;
  }
  return viewer.ReadSecurityType(20000);
}

// A whole logon, for a viewer the server lets in without asking.
bool Join(TestViewer& viewer, int port) {
  return viewer.Connect("127.0.0.1", port) && viewer.Handshake(kPassword);
}

// Writes the type, three zero bytes and the length as four big-endian bytes, then the text: a
// length of -1 becomes FF FF FF FF, a length of 9 becomes 00 00 00 09.
bool SendChat(TestViewer& viewer, int32_t length, const std::string& text = {}) {
  std::vector<uint8_t> message = {kChatType, 0, 0, 0};
  for (int shift = 24; shift >= 0; shift -= 8) message.push_back(uint8_t(uint32_t(length) >> shift));
  message.insert(message.end(), text.begin(), text.end());
  return viewer.SendBytes(message);
}

// The next chat message: its length word (a code when negative) and its text.
std::optional<std::pair<int32_t, std::string>> ReadChat(TestViewer& viewer) {
  // ReadMessage returns the type byte of the next message; anything but a chat gives nothing.
  if (viewer.ReadMessage(5000) != kChatType) return std::nullopt;
  // Three padding bytes, then the four length bytes.
  auto header = viewer.ReadExactly(7);
  if (!header) return std::nullopt;
  // Read big-endian and cast to a signed value, so FF FF FF FF comes out as -1, one of the codes.
  const auto length = int32_t(uint32_t((*header)[3]) << 24 | uint32_t((*header)[4]) << 16 |
                              uint32_t((*header)[5]) << 8 | (*header)[6]);
  std::string text;
  // Only a positive length carries text; a code or zero carries none.
  if (length > 0) {
    auto bytes = viewer.ReadExactly(size_t(length));
    if (!bytes) return std::nullopt;
    text.assign(bytes->begin(), bytes->end());
  }
  return std::make_pair(length, text);
}

// A viewer that waits for servers to call it.
class ListeningViewer {
 public:
  // Listens on loopback on a port the system chooses, which Port reports.
  ListeningViewer() { listen_.Listen(0, "127.0.0.1"); }
  int Port() const { return listen_.LocalPort(); }
  // The identification block (when expected) and the server's version, as they arrive.
  std::string AcceptAndRead(size_t n) {
    if (!listen_.WaitForConnection(10000)) return "no connection";
    socket_ = listen_.Accept();
    socket_->SetReceiveTimeout(5000);
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      const size_t r = socket_->Receive(reinterpret_cast<uint8_t*>(out.data()) + got, n - got);
      if (r == 0) break;
      got += r;
    }
    out.resize(got);
    return out;
  }

 private:
  platform::PosixListenSocket listen_;
  std::unique_ptr<platform::Socket> socket_;
};

// A cursor's charFormat is that of the character before it, so the position at + 1 reads the first
// character of the text. An invalid colour when the text is not there.
QColor ColourOfText(QTextEdit* edit, const QString& text) {
  const int at = edit->toPlainText().indexOf(text);
  if (at < 0) return {};
  QTextCursor cursor(edit->document());
  cursor.setPosition(at + 1);
  return cursor.charFormat().foreground().color();
}

}  // namespace

class GuiTest : public QObject {
  Q_OBJECT

 private slots:
  void controlsStartAsDesigned_data();
  void controlsStartAsDesigned();
  void radioGroupsAndMenus();
  void queryAndPluginSwitchesEnableTheirControls();
  void settingsRoundTrip_data();
  void settingsRoundTrip();
  void missingFileGivesDefaultsAndIsWrittenOwnerOnly();
  void numbersStayTextUntilStart();
  void startAndStopFromStartServer_data();
  void startAndStopFromStartServer();
  void viewerListedAndRemoved();
  void incomingQuery_data();
  void incomingQuery();
  void loopbackRefusedUnlessAllowed();
  void leavingViewerClosesItsQueryAndTheNextOpens();
  void chatBothWays();
  void killClient();
  void addClientReachesAListeningViewer();
  void closeWithoutTrayEnds();
  void terminationSignalsExitLikeExit_data();
  void terminationSignalsExitLikeExit();
  void serviceSwitchesAndOneCopy();
};

// One row per control: its starting caption, check state and enabled state.
void GuiTest::controlsStartAsDesigned_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<QString>("caption");  // title, text or edit content
  QTest::addColumn<int>("checked");      // -1: not a check box or button
  QTest::addColumn<bool>("enabled");
  auto row = [](const char* name, const char* caption, int checked, bool enabled) {
    QTest::newRow(name) << name << caption << checked << enabled;
  };
  row("rgDisconnect", "When Last Client Disconnects", -1, true);
  row("chkDQW", "Display Query Window", 0, true);
  // Disabled at start because the query switch is off; queryAndPluginSwitchesEnableTheirControls
  // turns it on.
  row("edtTimeOut", "10", -1, false);
  row("rbRefuse", "Refuse", 0, false);
  row("rbAccept", "Accept", 1, false);
  row("chkdvi", "Disable Viewers inputs", 0, true);
  row("chkdli", "Disable Local inputs", 0, true);
  row("rgMultiViewer", "Multi viewer connections", -1, true);
  row("edtPwd", "", -1, true);
  row("chkMslogon", "Ms Logon", 0, true);
  row("edtPort", "5900", -1, true);
  row("chkhttp", "Enabled Http", 1, true);
  row("edtHttp", "5800", -1, true);
  row("chkLookback", "All Lookback Connections", 0, true);
  row("chkRWV", "Remove Wallpaper for Viewers", 0, true);
  row("chkEBM", "Enable Blank Monitor on Viewer Request", 0, true);
  row("chkEAM", "Enable Alpha-Blending Monitor Blanking", 0, true);
  row("chkCAB", "Capture Alpha-Blending", 0, true);
  row("chkFileTransfer", "Enabled", 1, true);
  row("chkDSM", "Use", 0, true);
  // Disabled until chkDSM is checked.
  row("cbDSM", "", -1, false);
  row("ListBox1", "", -1, true);
  row("chkFullScreen", "Poll Full Screen", 0, true);
  row("edtServerScale", "1", -1, true);
  row("chkStart", "Start Server", 0, true);
  // Enabled only while the server runs, as startAndStopFromStartServer shows.
  row("Button1", "Add Client", -1, false);
}

// The caption comes from whichever widget kind matches; for labels and lists it stays empty.
void GuiTest::controlsStartAsDesigned() {
  QFETCH(QString, name);
  QFETCH(QString, caption);
  QFETCH(int, checked);
  QFETCH(bool, enabled);
  Gui gui;
  auto* control = gui.form().findChild<QWidget*>(name);
  QVERIFY(control);
  QString shown;
  if (auto* b = qobject_cast<QAbstractButton*>(control)) shown = b->text();
  if (auto* g = qobject_cast<QGroupBox*>(control)) shown = g->title();
  if (auto* e = qobject_cast<QLineEdit*>(control)) shown = e->text();
  if (auto* c = qobject_cast<QComboBox*>(control)) shown = c->currentText();
  QCOMPARE(shown, caption);
  // Only rows with a check value of 0 or 1 are buttons, so the cast is not null there.
  if (checked >= 0) QCOMPARE(qobject_cast<QAbstractButton*>(control)->isChecked(), checked == 1);
  QCOMPARE(control->isEnabled(), enabled);
  QCOMPARE(gui.form().windowTitle(), QString("Fernhold Demo"));
  QCOMPARE(gui.form().size(), QSize(696, 465));
}

void GuiTest::radioGroupsAndMenus() {
  Gui gui;
  auto& f = gui.form();
  auto captions = [](QButtonGroup* g) {
    QStringList out;
    for (auto* b : g->buttons()) out << b->text();
    return out;
  };
  QCOMPARE(captions(f.rgDisconnectItems),
           QStringList({"Do Nothing", "Lock Workstation(W2K/WXP)", "Logoff Workstation"}));
  QCOMPARE(captions(f.rgMultiViewerItems),
           QStringList({"Disconnect all existing connections", "Keep existing connections",
                        "Refuse the new connection", "Refuse all new connection"}));
  // The first item of each group is chosen at start.
  QCOMPARE(f.rgDisconnectItems->checkedId(), 0);
  QCOMPARE(f.rgMultiViewerItems->checkedId(), 0);
  // findChild gives the first group box found; group boxes sit directly on the window.
  QCOMPARE(f.findChild<QGroupBox*>()->parentWidget(), &f);
  QStringList groups;
  for (auto* g : f.findChildren<QGroupBox*>()) groups << g->title();
  // In a Qt title, && shows as a single ampersand.
  for (const char* title : {"Query on incoming connection", "Keyboard && Mouse", "Authentication",
                            "Incoming Connections", "Misc.", "File Transfer", "DSM Plugin",
                            "Client Lists", "Misc"}) {
    QVERIFY2(groups.contains(title), title);
  }
  QCOMPARE(f.edtPwd->echoMode(), QLineEdit::Password);
  QCOMPARE(f.ListBox1->toolTip(), QString("Right click popup menu"));
  auto texts = [](QMenu* m) {
    QStringList out;
    for (auto* a : m->actions()) out << (a->isSeparator() ? "-" : a->text());
    return out;
  };
  QCOMPARE(texts(f.PopupMenu3), QStringList({"Kill Client", "Chat With Client"}));
  // The texts lambda turns separators into "-".
  QCOMPARE(texts(f.PopupMenu1), QStringList({"&Restore", "-", "&Exit"}));
  // The offscreen desktop has no notification area: no icon.
  QVERIFY(f.NoTrayIcon());
  // Every label of the table.
  QStringList labels;
  for (auto* l : f.findChildren<QLabel*>()) labels << l->text();
  for (const char* text : {"Timeout", "Seconds", "Default action:", "VNC Password", "Port:",
                           "Server Scale:   1/"}) {
    QVERIFY2(labels.contains(text), text);
  }
}

void GuiTest::queryAndPluginSwitchesEnableTheirControls() {
  QTemporaryDir plugins;
  // A count of 2 later shows that only .dsm files are listed, sorted by name, with a.dsm first.
  for (const char* name : {"b.dsm", "a.dsm", "notes.txt"}) std::ofstream(plugins.filePath(name).toStdString());
  Gui gui({}, {plugins.path().toStdString()});
  auto& f = gui.form();
  f.chkDQW->setChecked(true);
  for (QWidget* w : {static_cast<QWidget*>(f.edtTimeOut), static_cast<QWidget*>(f.rbRefuse),
                     static_cast<QWidget*>(f.rbAccept)}) {
    QVERIFY(w->isEnabled());
  }
  f.chkDQW->setChecked(false);
  QVERIFY(!f.edtTimeOut->isEnabled() && !f.rbAccept->isEnabled());

  QCOMPARE(f.cbDSM->count(), 2);
  // Nothing is chosen until chkDSM is checked; checking it picks the first file.
  QCOMPARE(f.cbDSM->currentIndex(), -1);
  f.chkDSM->setChecked(true);
  QVERIFY(f.cbDSM->isEnabled());
  QCOMPARE(f.cbDSM->currentText(), QString("a.dsm"));
  f.cbDSM->setCurrentIndex(1);
  // The folder where the file was found goes to the component at start.
  f.chkStart->setChecked(true);
  // The component receives the full path of the chosen file, in the folder where it was found.
  QCOMPARE(QString::fromStdString(f.VNCServer1.DSMPluginUsed.Get()),
           plugins.filePath("b.dsm"));
  f.chkDSM->setChecked(false);
  QVERIFY(!f.cbDSM->isEnabled());
}

void GuiTest::settingsRoundTrip_data() {
  QTest::addColumn<QString>("ini");
  // The expected start of the written file, right after its section line.
  QTest::addColumn<QString>("written");  // the first 17 keys as written back
  const QString all =
      "Password=pw\nFileTransfer=0\nPort=5901\nActionAftterClientDisconnect=2\n"
      "DisableViewerInput=1\nMultiViewerConnections=3\nRemoveWallPaperViewers=1\n"
      "CaptureAlphaBlending=1\nDSMPlugin=0\nDSMPluginUsed=\nEnableAlpahBlending=1\n"
      "EnableBlankMonitor=1\nEnableHttpConnect=0\nHttpPort=5801\nRequireMSLogon=1\n"
      "ServerScale=2\nPollFullScreen=1\n";
  QTest::newRow("every key set") << "[option]\n" + all << all;
  // Any non-zero switch comes back as 1 (7 and -1), ActionAftterClientDisconnect=9 is written as
  // 2, MultiViewerConnections=-1 stays -1, and missing keys take their defaults, such as Port=5900
  // and EnableHttpConnect=1.
  QTest::newRow("any non-zero is true, out-of-range items")
      << "[option]\nFileTransfer=7\nDisableViewerInput=-1\nActionAftterClientDisconnect=9\n"
         "MultiViewerConnections=-1\n"
      << "Password=\nFileTransfer=1\nPort=5900\nActionAftterClientDisconnect=2\n"
         "DisableViewerInput=1\nMultiViewerConnections=-1\nRemoveWallPaperViewers=0\n"
         "CaptureAlphaBlending=0\nDSMPlugin=0\nDSMPluginUsed=\nEnableAlpahBlending=0\n"
         "EnableBlankMonitor=0\nEnableHttpConnect=1\nHttpPort=5800\nRequireMSLogon=0\n"
         "ServerScale=1\nPollFullScreen=0\n";
}

void GuiTest::settingsRoundTrip() {
  QFETCH(QString, ini);
  QFETCH(QString, written);
  Gui gui(ini.toStdString());
  auto& f = gui.form();
  // Reading the file runs the handlers: the component follows at once.
  QCOMPARE(f.VNCServer1.DisableViewerInput.Get(), f.chkdvi->isChecked());
  // Exiting writes the settings back to the file.
  f.Exit1Click();
  const std::string text = gui.ReadIni();
  // rfind at position 0 is a starts-with test.
  QVERIFY2(text.rfind("[option]\n" + written.toStdString(), 0) == 0, text.c_str());
}

void GuiTest::missingFileGivesDefaultsAndIsWrittenOwnerOnly() {
  Gui gui;
  auto& f = gui.form();
  QCOMPARE(f.edtPwd->text(), QString());
  f.edtPwd->setText("typed");
  // Each edit reaches the component at once, not only at start.
  QCOMPARE(f.VNCServer1.Password.Get(), std::string("typed"));
  f.Exit1Click();
  const std::string text = gui.ReadIni();
  QVERIFY2(text.rfind("[option]\nPassword=typed\nFileTransfer=1\nPort=5900\n", 0) == 0, text.c_str());
  QVERIFY(text.find("EnableHttpConnect=1\nHttpPort=5800\n") != std::string::npos);
  // Settings of the headless server that the window does not show are kept.
  QVERIFY(text.find("MaxHandshakes=32\n") != std::string::npos);
  struct stat st {};
  QCOMPARE(::stat(gui.IniPath().c_str(), &st), 0);
  // The settings file, which holds the password, must be readable and writable by its owner only.
  QCOMPARE(st.st_mode & 0777, 0600u);
}

void GuiTest::numbersStayTextUntilStart() {
  Gui gui("[option]\nPort=59x0\nHttpPort=\nServerScale=half\n");
  auto& f = gui.form();
  QCOMPARE(f.edtPort->text(), QString("59x0"));
  // Text that is no number leaves the component at its default.
  QCOMPARE(f.VNCServer1.Port.Get(), 5900);
  // Set by hand so that the 5900 read after the start shows that the controls were copied to the
  // component again.
  f.VNCServer1.Port = 1;
  // Refused for want of a password, after the controls reached the component.
  f.chkStart->setChecked(true);
  QVERIFY(!f.chkStart->isChecked());
  // Unreadable numbers fall back to 5900, 5800 and 1 when starting, even though the start itself
  // is refused.
  QCOMPARE(f.VNCServer1.Port.Get(), 5900);
  QCOMPARE(f.VNCServer1.HttpPort.Get(), 5800);
  QCOMPARE(f.VNCServer1.ServerScale.Get(), 1);
  f.Exit1Click();
  const std::string text = gui.ReadIni();
  // The file keeps the text as it was written, bad numbers included.
  QVERIFY(text.find("Port=59x0\n") != std::string::npos);
  QVERIFY(text.find("ServerScale=half\n") != std::string::npos);
}

void GuiTest::startAndStopFromStartServer_data() {
  QTest::addColumn<QString>("password");
  QTest::addColumn<bool>("portTaken");
  QTest::addColumn<bool>("starts");
  QTest::addColumn<QString>("message");
  QTest::newRow("starts") << kPassword << false << true << "";
  QTest::newRow("no password") << "" << false << false << "VNC: Set a VNC password";
  QTest::newRow("port taken") << kPassword << true << false << "VNC: Error Startup!";
}

void GuiTest::startAndStopFromStartServer() {
  QFETCH(QString, password);
  QFETCH(bool, portTaken);
  QFETCH(bool, starts);
  QFETCH(QString, message);
  Gui gui;
  auto& f = gui.form();
  // Holds a port the system chose; the "port taken" row gives its number to the server, so binding
  // there fails.
  platform::PosixListenSocket taken;
  taken.Listen(0, "");
  f.show();
  f.edtPwd->setText(password);
  f.edtPort->setText(portTaken ? QString::number(taken.LocalPort()) : "0");
  f.chkhttp->setChecked(false);
  f.chkStart->setChecked(true);
  QCOMPARE(f.VNCServer1.Active(), starts);
  QCOMPARE(f.chkStart->isChecked(), starts);
  // Add Client is usable only while the server runs.
  QCOMPARE(f.Button1->isEnabled(), starts);
  for (QWidget* w : {static_cast<QWidget*>(f.edtPort), static_cast<QWidget*>(f.chkDSM),
                     static_cast<QWidget*>(f.chkhttp), static_cast<QWidget*>(f.edtHttp),
                     static_cast<QWidget*>(f.edtServerScale)}) {
    // These controls are locked while the server runs and unlocked when it does not.
    QCOMPARE(w->isEnabled(), !starts);
  }
  // Without a tray nothing could bring a hidden window back: it stays.
  QVERIFY(f.isVisible());
  const auto messages = gui.host->notifier().Messages();
  if (!message.isEmpty()) {
    QVERIFY(!messages.empty());
    // Only the start of the last message is compared.
    QVERIFY2(QString::fromStdString(messages.back()).startsWith(message), messages.back().c_str());
  }
  // Unchecking stops the server and unlocks the controls again.
  f.chkStart->setChecked(false);
  QVERIFY(!f.VNCServer1.Active());
  QVERIFY(!f.Button1->isEnabled());
  QVERIFY(f.edtPort->isEnabled());
}

void GuiTest::viewerListedAndRemoved() {
  Gui gui;
  auto& f = gui.form();
  QVERIFY(StartServer(f));
  const int port = f.VNCServer1.BoundPort();
  TestViewer first, second;
  // Each logon runs on another thread while the window's event loop keeps serving the window.
  QVERIFY2(WhileLooping([&] { return Join(first, port); }), first.LastError().c_str());
  QVERIFY(WhileLooping([&] { return Join(second, port); }));
  QTRY_COMPARE(f.ListBox1->count(), 2);
  std::vector<int32_t> ids;
  {
    // The ids are read under the listener's client list lock, since server threads change that
    // list.
    auto listener = f.VNCServer1.Listener();
    std::lock_guard lock(listener->ClientListLock());
    for (const auto& s : listener->ClientList()) ids.push_back(int32_t(s->ClientId));
  }
  QCOMPARE(ids.size(), size_t(2));
  for (int i = 0; i < 2; ++i) {
    // Each item reads "address:id", in the order of the listener's list.
    QCOMPARE(f.ListBox1->item(i)->text(), QString("127.0.0.1:%1").arg(ids[size_t(i)]));
    QVERIFY(f.FindChatForm(ids[size_t(i)]));
    QCOMPARE(f.FindChatForm(ids[size_t(i)])->ClientId, ids[size_t(i)]);
  }
  // Two viewers from one address: the one that leaves takes only its own item.
  first.Close();
  // Both viewers share an address, so the remaining item showing the second id proves items are
  // matched by id.
  QTRY_COMPARE(f.ListBox1->count(), 1);
  QCOMPARE(f.ListBox1->item(0)->text(), QString("127.0.0.1:%1").arg(ids[1]));
  QVERIFY(!f.FindChatForm(ids[0]));
}

void GuiTest::incomingQuery_data() {
  QTest::addColumn<QString>("answer");
  QTest::addColumn<bool>("admitted");
  QTest::newRow("OK with Accept") << "accept" << true;
  QTest::newRow("OK with Refuse") << "refuse" << false;
  QTest::newRow("Cancel") << "cancel" << false;
  // The time-out refuses even though Accept is the choice shown.
  QTest::newRow("time-out, Accept chosen") << "timeout" << false;
}

void GuiTest::incomingQuery() {
  QFETCH(QString, answer);
  QFETCH(bool, admitted);
  Gui gui;
  auto& f = gui.form();
  f.chkDQW->setChecked(true);
  // One second for the time-out row; thirty otherwise, so the query stays open until it is
  // answered.
  f.edtTimeOut->setText(answer == "timeout" ? "1" : "30");
  QVERIFY(StartServer(f));
  const int port = f.VNCServer1.BoundPort();
  TestViewer viewer;
  // The viewer waits for the answer on its own thread while the main thread answers the query
  // window.
  auto word = std::async(std::launch::async, [&] { return AskToComeIn(viewer, port); });
  QTRY_VERIFY(f.OpenQuery());
  gui::TForm2* query = f.OpenQuery();
  QCOMPARE(query->windowTitle(), QString("127.0.0.1 Incoming do you ?"));
  QVERIFY(query->rbAccept->isChecked());
  if (answer == "accept") query->BitBtn1->click();
  if (answer == "refuse") {
    query->rbRefuse->setChecked(true);
    query->BitBtn1->click();
  }
  if (answer == "cancel") query->BitBtn2->click();
  if (answer == "timeout") {
    // The countdown reaching 0 means the window closed itself.
    QTRY_COMPARE(query->Label1->text(), QString("Windows will auto close after (0) Second"));
  }
  while (word.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) QTest::qWait(10);
  const auto security = word.get();
  QVERIFY(security.has_value());
  // A non-zero security word admits the viewer; 0 refuses it.
  QCOMPARE(*security != 0, admitted);
  if (!admitted) QCOMPARE(viewer.ReadFailureReason().value_or(""), std::string("test reject msg"));
  // An answered or timed-out query is no longer open.
  QVERIFY(!f.OpenQuery());
}

void GuiTest::loopbackRefusedUnlessAllowed() {
  Gui gui;
  auto& f = gui.form();
  QVERIFY(StartServer(f));
  // Turned off after the start, so the refusal shows the setting is checked at each connection.
  f.chkLookback->setChecked(false);
  // Refused before any query would open.
  f.chkDQW->setChecked(true);
  const int port = f.VNCServer1.BoundPort();
  TestViewer viewer;
  const auto word = WhileLooping([&] { return AskToComeIn(viewer, port); });
  // Refused: security word 0 and then the reason.
  QCOMPARE(word.value_or(-1), 0);
  QCOMPARE(viewer.ReadFailureReason().value_or(""), std::string("Can not allow lookback connections"));
  QVERIFY(!f.OpenQuery());
}

void GuiTest::leavingViewerClosesItsQueryAndTheNextOpens() {
  Gui gui;
  auto& f = gui.form();
  f.chkDQW->setChecked(true);
  f.edtTimeOut->setText("30");
  QVERIFY(StartServer(f));
  const int port = f.VNCServer1.BoundPort();
  TestViewer leaving, staying;
  // Up to the admission: its session now waits for the user's answer.
  QVERIFY(WhileLooping([&] {
    return leaving.Connect("127.0.0.1", port) && leaving.ReadServerVersion() &&
           leaving.SendClientVersion("RFB 003.003\n");
  }));
  QTRY_VERIFY(f.OpenQuery());
  gui::TForm2* firstQuery = f.OpenQuery();
  QCOMPARE(firstQuery->windowTitle(), QString("127.0.0.1 Incoming do you ?"));
  // A second source address tells its query apart by its title.
  staying.BindSource("127.0.0.2");
  auto second = std::async(std::launch::async, [&] { return AskToComeIn(staying, port); });
  // The second waits behind the first, while the window goes on answering.
  QTRY_COMPARE(f.WaitingQueries(), size_t(1));
  QCOMPARE(f.OpenQuery(), firstQuery);
  // The first viewer gives up: its query goes as a refusal, and the second's opens.
  leaving.Close();
  QTRY_VERIFY(f.OpenQuery() && f.OpenQuery()->windowTitle().startsWith("127.0.0.2 "));
  QCOMPARE(f.WaitingQueries(), size_t(0));
  // OK with Accept, chosen by default.
  f.OpenQuery()->BitBtn1->click();
  while (second.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) QTest::qWait(10);
  // Admitted: in RFB, security type 2 is VNC authentication.
  QCOMPARE(second.get().value_or(0), 2);
}

void GuiTest::chatBothWays() {
  Gui gui;
  auto& f = gui.form();
  QVERIFY(StartServer(f));
  const int port = f.VNCServer1.BoundPort();
  TestViewer viewer;
  QVERIFY(WhileLooping([&] { return Join(viewer, port); }));
  QTRY_COMPARE(f.ListBox1->count(), 1);
  f.ListBox1->setCurrentRow(0);
  // Sends the opening code -1 to the viewer while the local chat window stays hidden.
  f.ChatWithClient1Click();
  auto chat = WhileLooping([&] { return ReadChat(viewer); });
  QVERIFY(chat && chat->first == -1);
  // Each list item keeps its chat window in its UserRole data.
  auto* window = static_cast<gui::TChat_F*>(f.ListBox1->item(0)->data(Qt::UserRole).value<QObject*>());
  QVERIFY(window->isHidden());
  // The viewer opens its side: the window shows.
  QVERIFY(SendChat(viewer, -1));
  QTRY_VERIFY(window->isVisible());
  QCOMPARE(window->windowTitle(), QString("Chat"));

  window->EdtMsgSend->setPlainText("hello there");
  QTest::keyClick(window->EdtMsgSend, Qt::Key_Return);
  chat = WhileLooping([&] { return ReadChat(viewer); });
  QVERIFY(chat);
  // The sent text gets CR LF appended, and the edit is emptied.
  QCOMPARE(chat->second, std::string("hello there\r\n"));
  QCOMPARE(window->EdtMsgSend->toPlainText(), QString());
  QVERIFY(window->edtMsg->toPlainText().contains("Local:hello there"));
  // Local text is shown in red, remote text in blue.
  QCOMPARE(ColourOfText(window->edtMsg, "Local:hello there"), QColor(255, 0, 0));

  // The length 9 matches the nine bytes of "howdy!\r\n!"; the window shows the text starting with
  // "Remote:".
  QVERIFY(SendChat(viewer, 9, "howdy!\r\n!"));
  QTRY_VERIFY(window->edtMsg->toPlainText().contains("Remote:howdy!"));
  QCOMPARE(ColourOfText(window->edtMsg, "Remote:howdy!"), QColor(0, 0, 255));

  // Closing sends chatClose, then chatFinished.
  window->btnClose->click();
  QVERIFY(window->isHidden());
  chat = WhileLooping([&] { return ReadChat(viewer); });
  QVERIFY(chat && chat->first == -2);
  chat = WhileLooping([&] { return ReadChat(viewer); });
  QVERIFY(chat && chat->first == -3);

  // A text while the window is hidden opens it; the viewer then leaves with the chat open.
  QVERIFY(SendChat(viewer, 4, "back"));
  QTRY_VERIFY(window->isVisible());
  QPointer<gui::TChat_F> watched(window);
  viewer.Close();
  QTRY_COMPARE(f.ListBox1->count(), 0);
  // The QPointer turns null when the chat window is deleted, which a leaving viewer causes.
  QTRY_VERIFY(watched.isNull());
}

void GuiTest::killClient() {
  Gui gui;
  auto& f = gui.form();
  QVERIFY(StartServer(f));
  const int port = f.VNCServer1.BoundPort();
  TestViewer viewer;
  QVERIFY(WhileLooping([&] { return Join(viewer, port); }));
  QTRY_COMPARE(f.ListBox1->count(), 1);
  // Nothing selected: no menu, nothing killed.
  f.ListBox1->clearSelection();
  f.KillClient1Click();
  // Gives the event loop time to act, so a wrong kill would show in the count.
  QTest::qWait(100);
  QCOMPARE(f.ListBox1->count(), 1);
  f.ListBox1->setCurrentRow(0);
  f.KillClient1Click();
  QVERIFY(WhileLooping([&] { return viewer.WaitForPeerClose(); }));
  QTRY_COMPARE(f.ListBox1->count(), 0);
}

void GuiTest::addClientReachesAListeningViewer() {
  Gui gui;
  auto& f = gui.form();
  QVERIFY(StartServer(f));
  QVERIFY(f.Button1->isEnabled());
  ListeningViewer viewer;
  // Stale text, to show that opening the dialog clears it.
  f.Form3->Edit1->setText("stale");
  f.Button1Click();
  QVERIFY(f.Form3->isVisible());
  QCOMPARE(f.Form3->windowTitle(), QString("Add New Client"));
  QCOMPARE(f.Form3->Edit1->text(), QString());
  f.Form3->Edit1->setText(QString("127.0.0.1:%1").arg(viewer.Port()));
  f.Form3->Edit2->setText("ID:1234");
  // 250 bytes of identification (the text padded with zeros) and then the 12-byte server version.
  auto received = std::async(std::launch::async, [&] { return viewer.AcceptAndRead(250 + 12); });
  f.Form3->BitBtn1->click();
  while (received.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) QTest::qWait(10);
  std::string expected = "ID:1234";
  expected.resize(250, '\0');
  // The server announces version 3.6 on a connection it makes itself.
  expected += "RFB 003.006\n";
  QCOMPARE(received.get(), expected);
}

void GuiTest::closeWithoutTrayEnds() {
  Gui gui;
  auto& f = gui.form();
  QSignalSpy finished(&f, &gui::TForm1::Finished);
  QVERIFY(StartServer(f));
  f.show();
  f.close();
  // Without a tray, closing finishes at once: one Finished signal, the server stopped and the
  // settings written.
  QCOMPARE(finished.count(), 1);
  QVERIFY(!f.VNCServer1.Active());
  QVERIFY(gui.ReadIni().find("Password=secret\n") != std::string::npos);
}

void GuiTest::terminationSignalsExitLikeExit_data() {
  QTest::addColumn<int>("signal");
  QTest::newRow("SIGTERM") << int(SIGTERM);
  QTest::newRow("SIGINT") << int(SIGINT);
}

void GuiTest::terminationSignalsExitLikeExit() {
  QFETCH(int, signal);
  QTemporaryDir dir;
  const QString ini = dir.filePath("option.ini");
  // The file has no HttpPort line; finding HttpPort=5800 later shows the program wrote its
  // settings on the signal.
  std::ofstream(ini.toStdString()) << "[option]\nPassword=pw\nPort=0\nEnableHttpConnect=0\n";
  QProcess gui;
  gui.setProcessChannelMode(QProcess::ForwardedChannels);
  // A runtime folder of its own: the one-copy lock is not the business of other tests.
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  // Its own runtime folder keeps its one-copy lock apart from other tests.
  environment.insert("XDG_RUNTIME_DIR", dir.path());
  gui.setProcessEnvironment(environment);
  // FERNHOLD_GUI_BINARY names the desktop program and must be defined when this test is built.
  gui.start(FERNHOLD_GUI_BINARY, {"-platform", "offscreen", "--config", ini});
  QVERIFY(gui.waitForStarted());
  // Up and running: the window has read the file (and so may write it).
  QTest::qWait(1500);
  QCOMPARE(gui.state(), QProcess::Running);
  ::kill(pid_t(gui.processId()), signal);
  QVERIFY(gui.waitForFinished(10000));
  // The signal is handled: a normal exit with code 0, not death by the signal.
  QCOMPARE(gui.exitStatus(), QProcess::NormalExit);
  QCOMPARE(gui.exitCode(), 0);
  struct stat st {};
  QCOMPARE(::stat(ini.toUtf8().constData(), &st), 0);
  // Written owner-only, as by the Exit menu.
  QCOMPARE(st.st_mode & 0777, 0600u);
  std::ifstream in(ini.toStdString());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  QVERIFY(text.find("HttpPort=5800\n") != std::string::npos);
}

// The desktop program takes the service switches and the one-copy lock as the headless one
// does (whose end-to-end tests cover them in full).
void GuiTest::serviceSwitchesAndOneCopy() {
  QTemporaryDir dir;
  const QString unit = dir.filePath("Service_F.service");
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("XDG_RUNTIME_DIR", dir.path());
  auto run = [&](const QStringList& args) {
    QProcess p;
    p.setProcessEnvironment(environment);
    p.start(FERNHOLD_GUI_BINARY, args);
    // -1 when the run has not ended within 10 seconds.
    if (!p.waitForFinished(10000)) return -1;
    return p.exitCode();
  };
  QCOMPARE(run({"-install", "/SILENT", "--unit-folder", dir.path()}), 0);
  std::ifstream in(unit.toStdString());
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The unit starts the desktop program itself.
  QVERIFY2(text.find(std::string("ExecStart=\"") + FERNHOLD_GUI_BINARY + "\"") != std::string::npos,
           text.c_str());
  QCOMPARE(run({"/uninstall", "-silent", "--unit-folder", dir.path()}), 0);
  QVERIFY(!QFile::exists(unit));

  const QString ini = dir.filePath("option.ini");
  std::ofstream(ini.toStdString()) << "[option]\nPassword=pw\nPort=0\nEnableHttpConnect=0\n";
  QProcess first;
  first.setProcessEnvironment(environment);
  first.start(FERNHOLD_GUI_BINARY, {"-platform", "offscreen", "--config", ini});
  QVERIFY(first.waitForStarted());
  QTest::qWait(1000);
  QCOMPARE(first.state(), QProcess::Running);
  // The same runtime folder shares the lock, so a second copy ends with status 3 while the first
  // runs.
  QCOMPARE(run({"-platform", "offscreen", "--config", ini}), 3);
  ::kill(pid_t(first.processId()), SIGTERM);
  // Ending the first copy also releases the lock before the folder is removed.
  QVERIFY(first.waitForFinished(10000));
}

int main(int argc, char** argv) {
  // The server's screen is a private X server; the windows themselves are drawn offscreen.
  Xvfb xvfb(640, 480, 24);
  if (!xvfb.Running()) return 1;
  setenv("DISPLAY", xvfb.Display().c_str(), 1);
  // Windows are drawn offscreen, which has no notification area, so every window runs without a
  // tray icon.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  // Tests close windows and go on, so closing the last one must not end the application.
  QApplication::setQuitOnLastWindowClosed(false);
  GuiTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "GuiTest.moc"
