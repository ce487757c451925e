// The main window on a real X server: every control inside the fixed client area, none on top
// of another. Leaves a picture of the window in $TMPDIR (or /tmp) for people to look at.
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QScreen>
#include <QTest>

#include <cstdlib>

#include "tests/gui/GuiSupport.h"
#include "tests/support/Xvfb.h"

using namespace fernhold;
using namespace fernhold::test;

class GuiLayoutTest : public QObject {
  Q_OBJECT

 private slots:
  void controlsFitAndDoNotOverlap();
};

void GuiLayoutTest::controlsFitAndDoNotOverlap() {
  QCOMPARE(QGuiApplication::platformName(), QString("xcb"));
  Gui gui;
  auto& f = gui.form();
  f.show();
  QVERIFY(QTest::qWaitForWindowExposed(&f));
  QCOMPARE(f.size(), QSize(696, 465));
  const QRect client = f.rect();

  struct Control {
    QWidget* widget;
    QRect area;  // in the window's coordinates
  };
  std::vector<Control> controls;
  for (QWidget* w : f.findChildren<QWidget*>()) {
    // Controls the user sees and uses; their own inner parts (a list's viewport, a combo's
    // arrow) belong to them.
    const bool control = qobject_cast<QGroupBox*>(w) || qobject_cast<QAbstractButton*>(w) ||
                         qobject_cast<QLineEdit*>(w) || qobject_cast<QLabel*>(w) ||
                         qobject_cast<QComboBox*>(w) || qobject_cast<QListWidget*>(w);
    if (!control || w->isWindow() || w->window() != &f) continue;
    if (w->parentWidget() != &f && !qobject_cast<QGroupBox*>(w->parentWidget())) continue;
    controls.push_back({w, QRect(w->mapTo(&f, QPoint(0, 0)), w->size())});
  }
  QVERIFY(controls.size() >= 40);
  for (const auto& c : controls) {
    const QString name = c.widget->objectName().isEmpty() ? c.widget->metaObject()->className()
                                                          : c.widget->objectName();
    QVERIFY2(client.contains(c.area), qPrintable(name + " lies outside the client area"));
    // Inside its group box, below the title.
    if (auto* box = qobject_cast<QGroupBox*>(c.widget->parentWidget())) {
      QVERIFY2(box->rect().contains(QRect(c.widget->pos(), c.widget->size())),
               qPrintable(name + " leaves its group"));
    }
  }
  for (size_t i = 0; i < controls.size(); ++i) {
    for (size_t j = i + 1; j < controls.size(); ++j) {
      QWidget* a = controls[i].widget;
      QWidget* b = controls[j].widget;
      if (a->isAncestorOf(b) || b->isAncestorOf(a)) continue;
      const QString pair = a->objectName() + "/" + a->metaObject()->className() + " and " +
                           b->objectName() + "/" + b->metaObject()->className();
      QVERIFY2(!controls[i].area.intersects(controls[j].area), qPrintable(pair + " overlap"));
    }
  }

  // What the X server shows of the window.
  const QPixmap shot = f.screen()->grabWindow(f.winId());
  const char* tmp = std::getenv("TMPDIR");
  const QString path = QDir(tmp && *tmp ? tmp : "/tmp").filePath("fernhold-gui-main.png");
  QVERIFY(shot.save(path));
  qInfo("main window: %s", qPrintable(path));
}

int main(int argc, char** argv) {
  Xvfb xvfb(1024, 768, 24);
  if (!xvfb.Running()) return 1;
  setenv("DISPLAY", xvfb.Display().c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  QApplication app(argc, argv);
  GuiLayoutTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "GuiLayoutTest.moc"
