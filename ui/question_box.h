// The window's questions: a message box whose last choice is the safe one.
#pragma once

#include <QList>
#include <QMessageBox>
#include <QString>

class QWidget;

namespace tessaloom::ui {

// One answer of a question box.
struct QuestionChoice {
  QString text;
  QMessageBox::ButtonRole role;
};

// Asks a question whose last choice changes nothing: Enter and Escape both
// take it, so a key pressed by mistake loses nothing. Gives the index of the
// choice made.
int ask_question(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
                 const QString& informative, const QList<QuestionChoice>& choices);

}  // namespace tessaloom::ui
