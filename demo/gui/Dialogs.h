#pragma once
// The host's small windows: the incoming-connection query, the add-client dialog and the chat
// window kept for each connected viewer.
#include <QDialog>
#include <QWidget>

#include <cstdint>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QTextEdit;
class QTimer;

namespace fernhold {
class TVNCClientConnection;
}

namespace fernhold::gui {

// Asks whether to let a viewer in, and refuses by itself when nobody answers within Timeout
// seconds. Only OK applies the chosen button: Cancel and the time-out refuse.
class TForm2 final : public QDialog {
  Q_OBJECT
 public:
  explicit TForm2(QWidget* parent = nullptr);
  QRadioButton* rbRefuse;
  QRadioButton* rbAccept;
  QLabel* Label1;
  QPushButton* BitBtn1;  // OK
  QPushButton* BitBtn2;  // Cancel
  QTimer* Timer1;
  int32_t Count = 0;
  int32_t Timeout = 10;

 protected:
  void showEvent(QShowEvent* event) override;
  void done(int result) override;

 private:
  void Timer1Timer();
};

// Host name and identification text for a connection out to a listening viewer.
class TForm3 final : public QDialog {
  Q_OBJECT
 public:
  explicit TForm3(QWidget* parent = nullptr);
  QLineEdit* Edit1;  // Host Name
  QLineEdit* Edit2;  // ID Code
  QPushButton* BitBtn1;
  QPushButton* BitBtn2;
};

// The conversation with one viewer. Lives hidden from the viewer's arrival to its departure;
// opened when either side opens the chat.
class TChat_F final : public QWidget {
  Q_OBJECT
 public:
  TChat_F(TVNCClientConnection* connection, int32_t clientId, QWidget* parent = nullptr);
  QTextEdit* edtMsg;
  QPlainTextEdit* EdtMsgSend;
  QPushButton* btnSend;
  QPushButton* btnClose;
  const int32_t ClientId;

  TVNCClientConnection* Connection() const { return connection_; }
  // The viewer's session is ending: nothing is sent to it any more.
  void Detach() { connection_ = nullptr; }
  void btnSendClick();
  // A text from the viewer, shown in blue; opens the window when it is hidden.
  void ShowRemote(const QString& text);

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Append(const QString& text, const QColor& colour);
  TVNCClientConnection* connection_;
};

}  // namespace fernhold::gui
