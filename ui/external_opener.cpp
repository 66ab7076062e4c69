#include "ui/external_opener.h"

#include <QClipboard>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "core/base/log.h"

namespace tessaloom::ui {

namespace {

// Without a file browser or web browser the user still gets the place, to
// copy into whatever they use.
void show_unopened(QWidget* parent, const QString& what, const QString& target) {
  auto* dialog = new QDialog(parent);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  const bool folder = what == QStringLiteral("folder");
  dialog->setWindowTitle(folder ? QStringLiteral("Open output folder") : QStringLiteral("Open web page"));
  auto* layout = new QVBoxLayout(dialog);
  layout->addWidget(new QLabel(folder ? QStringLiteral("No file browser could be started. The folder is:")
                                      : QStringLiteral("No web browser could be started. The address is:")));
  auto* field = new QLineEdit(target);
  field->setObjectName(QStringLiteral("unopened_target"));
  field->setReadOnly(true);
  field->setMinimumWidth(std::min(640, field->fontMetrics().horizontalAdvance(target) + 24));
  layout->addWidget(field);
  auto* buttons = new QDialogButtonBox;
  auto* copy = buttons->addButton(QStringLiteral("Copy"), QDialogButtonBox::ActionRole);
  buttons->addButton(QDialogButtonBox::Close);
  QObject::connect(copy, &QPushButton::clicked, dialog, [field, copy] {
    QGuiApplication::clipboard()->setText(field->text());
    copy->setText(QStringLiteral("Copied ✓"));
  });
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  layout->addWidget(buttons);
  field->selectAll();
  field->setFocus();
  dialog->open();
}

}  // namespace

void open_externally(QWidget* parent, const QString& program, const QStringList& args, const QString& what,
                     const QString& target) {
  // The target is the one argument of the opener; no shell is involved. The
  // window does not wait: a browser that stays in the foreground must not
  // freeze it. The process has no parent, so closing the window does not
  // kill a browser that is still running.
  auto* process = new QProcess;
  process->setProgram(program);
  process->setArguments(args);
  process->setStandardInputFile(QProcess::nullDevice());
  QPointer<QWidget> owner(parent);
  auto logger = core::log::get("ui");
  QObject::connect(process, &QProcess::finished, process, [=](int code, QProcess::ExitStatus status) {
    process->deleteLater();
    if (status == QProcess::NormalExit && code == 0) return;
    logger->warn("{} could not open {} (exit status {}): {}", program.toStdString(), what.toStdString(), code,
                 QString::fromLocal8Bit(process->readAllStandardError()).trimmed().toStdString());
    if (owner) show_unopened(owner, what, target);
  });
  QObject::connect(process, &QProcess::errorOccurred, process, [=](QProcess::ProcessError e) {
    if (e != QProcess::FailedToStart) return;
    logger->warn("Could not start {}: {}", program.toStdString(), process->errorString().toStdString());
    process->deleteLater();
    if (owner) show_unopened(owner, what, target);
  });
  process->start();
}

}  // namespace tessaloom::ui
