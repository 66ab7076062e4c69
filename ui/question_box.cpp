/*
 * Shows a modal message box with one button per choice, in order, and gives the index of the
 * button clicked; the last choice is the default, the escape button and the fallback.
 */
#include "ui/question_box.h"

#include <QAbstractButton>
#include <QPushButton>
#include <QTextDocument>

namespace tessaloom::ui {

int ask_question(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
                 const QString& informative, const QList<QuestionChoice>& choices) {
  QMessageBox box(parent);
  box.setIcon(icon);
  box.setWindowTitle(title);
  // Rich text where the question marks up a name; plain text keeps its line breaks.
  box.setTextFormat(Qt::mightBeRichText(text) ? Qt::RichText : Qt::PlainText);
  box.setText(text);
  if (!informative.isEmpty()) box.setInformativeText(informative);
  QList<QAbstractButton*> buttons;
  for (const QuestionChoice& choice : choices) buttons.append(box.addButton(choice.text, choice.role));
  auto* safe = qobject_cast<QPushButton*>(buttons.back());
  box.setDefaultButton(safe);
  box.setEscapeButton(safe);
  box.exec();
  const qsizetype made = buttons.indexOf(box.clickedButton());
  // A close without any listed button clicked yields -1 from indexOf and so counts as the last
  // choice.
  return made < 0 ? static_cast<int>(buttons.size() - 1) : static_cast<int>(made);
}

}  // namespace tessaloom::ui
