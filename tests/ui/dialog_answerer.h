// Answers the modal dialogs that the window opens, from inside the test: a
// timer watches for the next modal widget and hands it to a callback.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <functional>

namespace tessaloom::test {

// Calls `answer` once, with the next modal dialog that becomes active (one
// opened on top of the dialog active now counts as new).
inline void on_next_dialog(std::function<void(QWidget*)> answer) {
  auto* timer = new QTimer(qApp);
  timer->setObjectName(QStringLiteral("dialog-answerer"));
  QPointer<QWidget> before = QApplication::activeModalWidget();
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, timer, [timer, before, answer = std::move(answer)] {
    QWidget* active = QApplication::activeModalWidget();
    if (!active || active == before.data()) return;
    timer->stop();
    timer->deleteLater();
    answer(active);
  });
  timer->start();
}

// Drops the answers still waiting for a dialog (at the end of a test).
inline void drop_dialog_answers() {
  for (auto* timer :
       qApp->findChildren<QTimer*>(QStringLiteral("dialog-answerer"), Qt::FindDirectChildrenOnly))
    delete timer;
}

// What a message box showed.
struct SeenBox {
  QString title;
  QString text;
  QString informative;
  QList<QPair<QString, QMessageBox::ButtonRole>> buttons;
};

// Records what a message box shows.
inline void record_box(QWidget* dialog, SeenBox& seen) {
  auto* box = qobject_cast<QMessageBox*>(dialog);
  seen.title = dialog->windowTitle();
  if (!box) return;
  seen.text = box->text();
  seen.informative = box->informativeText();
  for (auto* b : box->buttons()) seen.buttons.append({b->text().remove('&'), box->buttonRole(b)});
}

// Records the box into `seen` (when given) and clicks the button whose text,
// without "&" marks, is `text`; closes any other dialog.
inline void click_box_button(QWidget* dialog, const QString& text, SeenBox* seen = nullptr) {
  if (seen) record_box(dialog, *seen);
  auto* box = qobject_cast<QMessageBox*>(dialog);
  if (!box) {
    dialog->close();
    return;
  }
  for (auto* b : box->buttons())
    if (b->text().remove('&') == text) {
      b->click();
      return;
    }
  box->reject();
}

}  // namespace tessaloom::test
