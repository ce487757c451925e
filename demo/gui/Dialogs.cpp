/*
 * Builds the host's three small windows in fixed layouts: a count-down query (TForm2), the
 * add-client form (TForm3) and a chat window for one viewer (TChat_F). TForm2 restarts its count
 * each time it is shown, ticks once a second and refuses by itself when the count reaches Timeout;
 * done() stops the timer however the dialog ends. TChat_F sends typed text through its connection
 * with a CRLF ending and echoes it in red, while remote text is shown in blue. Enter in the input
 * box sends. Closing an open chat sends the close code and then the finished code, but only while
 * a connection is still attached.
 */
#include "demo/gui/Dialogs.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTextEdit>
#include <QTimer>

#include "vncserver/server/VNCClientConnection.h"

namespace fernhold::gui {
namespace {

// Chat codes a viewer and the host exchange in the length field of a chat message.
constexpr int32_t chatClose = -2;
constexpr int32_t chatFinished = -3;

QLabel* Label(const QString& text, QWidget* parent, int x, int y, int w, int h) {
  auto* label = new QLabel(text, parent);
  label->setGeometry(x, y, w, h);
  return label;
}

// Puts the window's centre on the primary screen's centre; with no primary screen the window stays
// where it is.
void CentreOnScreen(QWidget* window) {
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->geometry();
    window->move(area.center() - window->rect().center());
  }
}

}  // namespace

// ---------------------------------------------------------------- query

TForm2::TForm2(QWidget* parent) : QDialog(parent) {
  setWindowTitle("Incoming Connection");
  setFixedSize(291, 115);
  Label("Default action:", this, 8, 8, 100, 20);
  rbRefuse = new QRadioButton("Refuse", this);
  rbRefuse->setObjectName("rbRefuse");
  rbRefuse->setGeometry(112, 8, 80, 20);
  rbAccept = new QRadioButton("Accept", this);
  rbAccept->setObjectName("rbAccept");
  rbAccept->setGeometry(196, 8, 80, 20);
  rbAccept->setChecked(true);
  // The "%d" text stays on screen until the first tick replaces it, one second after the dialog is
  // shown.
  Label1 = Label("Windows will auto close after (%d)", this, 8, 40, 275, 20);
  Label1->setObjectName("Label1");
  BitBtn1 = new QPushButton("OK", this);
  BitBtn1->setObjectName("BitBtn1");
  BitBtn1->setGeometry(56, 78, 80, 28);
  // As the default button, OK takes Enter, so Enter applies the chosen radio button.
  BitBtn1->setDefault(true);
  BitBtn2 = new QPushButton("Cancel", this);
  BitBtn2->setObjectName("BitBtn2");
  BitBtn2->setGeometry(156, 78, 80, 28);
  connect(BitBtn1, &QPushButton::clicked, this, &QDialog::accept);
  connect(BitBtn2, &QPushButton::clicked, this, &QDialog::reject);
  Timer1 = new QTimer(this);
  Timer1->setInterval(1000);
  connect(Timer1, &QTimer::timeout, this, &TForm2::Timer1Timer);
}

void TForm2::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Top right, out of the way of whatever the user is doing.
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->geometry();
    // right() is the last pixel, so +1 gives the screen's width. For example, a screen 1920 wide
    // and a frame 300 wide give x = 1920 - 300 - 10 = 1610.
    move(area.right() + 1 - frameGeometry().width() - 10, area.top() + 10);
  }
  // Counting restarts on every show, so a reused dialog always gets the whole Timeout.
  Count = 0;
  Timer1->start();
}

void TForm2::Timer1Timer() {
  // With Timeout 10, ticks 1 to 10 show 9 down to 0 and the eleventh tick refuses, about eleven
  // seconds after the show. With Timeout 0 the first tick refuses.
  if (Count < Timeout) {
    ++Count;
    Label1->setText(QString("Windows will auto close after (%1) Second").arg(Timeout - Count));
  } else {
    // reject() goes through done(), so the timer stops here as well.
    reject();
  }
}

void TForm2::done(int result) {
  // done() is the common end of OK, Cancel, the time-out and the close box, so the timer is
  // stopped on each of these paths.
  Timer1->stop();
  QDialog::done(result);
}

// ---------------------------------------------------------------- add client

TForm3::TForm3(QWidget* parent) : QDialog(parent) {
  setWindowTitle("Add New Client");
  setFixedSize(359, 109);
  Label("Host Name", this, 8, 12, 80, 22);
  Edit1 = new QLineEdit(this);
  Edit1->setObjectName("Edit1");
  Edit1->setGeometry(96, 10, 255, 24);
  Label("ID Code", this, 8, 44, 80, 22);
  Edit2 = new QLineEdit(this);
  Edit2->setObjectName("Edit2");
  Edit2->setGeometry(96, 42, 255, 24);
  BitBtn1 = new QPushButton("OK", this);
  BitBtn1->setObjectName("BitBtn1");
  BitBtn1->setGeometry(176, 74, 80, 28);
  BitBtn1->setDefault(true);
  BitBtn2 = new QPushButton("Cancel", this);
  BitBtn2->setObjectName("BitBtn2");
  BitBtn2->setGeometry(271, 74, 80, 28);
  connect(BitBtn1, &QPushButton::clicked, this, &QDialog::accept);
  connect(BitBtn2, &QPushButton::clicked, this, &QDialog::reject);
  CentreOnScreen(this);
}

// ---------------------------------------------------------------- chat

TChat_F::TChat_F(TVNCClientConnection* connection, int32_t clientId, QWidget* parent)
    : QWidget(parent, Qt::Window), ClientId(clientId), connection_(connection) {
  setWindowTitle("Chat");
  resize(513, 371);
  edtMsg = new QTextEdit(this);
  edtMsg->setObjectName("edtMsg");
  edtMsg->setReadOnly(true);
  edtMsg->setGeometry(8, 8, 497, 230);
  EdtMsgSend = new QPlainTextEdit(this);
  EdtMsgSend->setObjectName("EdtMsgSend");
  EdtMsgSend->setGeometry(8, 246, 497, 80);
  // The filter catches Return and Enter before the editor turns them into a line break.
  EdtMsgSend->installEventFilter(this);
  btnSend = new QPushButton("&Send", this);
  btnSend->setObjectName("btnSend");
  btnSend->setGeometry(330, 334, 80, 28);
  btnSend->setDefault(true);
  btnClose = new QPushButton("&Close", this);
  btnClose->setObjectName("btnClose");
  btnClose->setGeometry(425, 334, 80, 28);
  connect(btnSend, &QPushButton::clicked, this, &TChat_F::btnSendClick);
  connect(btnClose, &QPushButton::clicked, this, &QWidget::close);
  CentreOnScreen(this);
}

void TChat_F::Append(const QString& text, const QColor& colour) {
  QTextCursor cursor(edtMsg->document());
  // The cursor is independent of the user's selection, so text always goes to the end even while
  // something earlier is selected.
  cursor.movePosition(QTextCursor::End);
  QTextCharFormat format;
  format.setForeground(colour);
  cursor.insertText(text, format);
  // Moving the view's cursor to the end scrolls the new text into sight.
  edtMsg->setTextCursor(cursor);
}

void TChat_F::btnSendClick() {
  // After Detach nothing is sent and nothing is echoed, so the window cannot show text the viewer
  // never got.
  if (connection_ == nullptr) return;
  const QString text = EdtMsgSend->toPlainText();
  // Empty input is still sent, as a bare CRLF.
  connection_->SendChatText((text + "\r\n").toStdString());
  // A line of its own, whatever the last remote text ended with.
  const bool empty = edtMsg->document()->isEmpty();
  Append(empty ? QString() : QString("\n"), Qt::black);
  Append("Local:" + text, QColor(255, 0, 0));
  EdtMsgSend->clear();
  EdtMsgSend->setFocus();
}

void TChat_F::ShowRemote(const QString& text) {
  // A remote text opens a hidden chat window, so the host sees a viewer's first message without
  // opening it.
  if (isHidden()) show();
  // The viewer's text brings its own line break.
  Append("Remote:" + text, QColor(0, 0, 255));
}

bool TChat_F::eventFilter(QObject* watched, QEvent* event) {
  if (watched == EdtMsgSend && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    // Modifiers are not checked, so Shift+Enter sends too, and the input can hold only one line
    // unless text is pasted.
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      btnSendClick();
      // Returning true consumes the key, so no line break is left in the cleared input.
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void TChat_F::closeEvent(QCloseEvent* event) {
  // Only an open chat is ended: answering a viewer's close of a chat that is not open would
  // make the two sides close each other's chat back and forth.
  if (connection_ != nullptr && isVisible()) {
    // Close first and finished second, the same pair the viewer's own close is answered with in
    // MainForm.
    connection_->SendChatCode(chatClose);
    connection_->SendChatCode(chatFinished);
  }
  // The close is always accepted; the window is only hidden and lives on until the viewer's
  // session ends.
  event->accept();
}

}  // namespace fernhold::gui
