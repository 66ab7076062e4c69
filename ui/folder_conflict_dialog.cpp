#include "ui/folder_conflict_dialog.h"

#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QInputDialog>
#include <QRegularExpression>
#include <filesystem>
#include <optional>

#include "core/base/fsutil.h"
#include "core/setfolder/assembler.h"
#include "core/setfolder/set_folder.h"
#include "ui/paths.h"
#include "ui/question_box.h"

namespace tessaloom::ui {

namespace {

QString qs(const std::string& s) {
  return QString::fromStdString(s);
}

// The set folder that a typed folder name leads to, as the job names it;
// only the folder's name when `parent` is empty.
QString folder_for_name(const QString& set_num, const QString& parent, const QString& name) {
  const std::string num = set_num.toStdString();
  const QString folder = qs(core::set_folder_name(num, core::set_name_for_folder(num, name.toStdString())));
  return parent.isEmpty() ? folder : QDir(parent).filePath(folder);
}

// A folder name that, typed as it is, gives a free folder: "moc_castle_2" for
// "moc_castle", and "moc_castle_3" (not "moc_castle_2_2") for "moc_castle_2".
QString suggest_name(const QString& set_num, const QString& base, const QString& parent) {
  static const QRegularExpression numbered(QStringLiteral("^(.*\\S)[_ ](\\d{1,6})$"));
  QString stem = base.trimmed();
  int n = 2;
  if (const auto m = numbered.match(stem); m.hasMatch()) {
    stem = m.captured(1);
    n = m.captured(2).toInt() + 1;
  }
  for (int tries = 0; tries < 1000; ++tries, ++n)
    if (!path_exists(folder_for_name(set_num, parent, stem + '_' + QString::number(n)))) break;
  return stem + '_' + QString::number(n);
}

// Overwrite deletes the whole folder, files the user put there too: the
// question says what goes.
QString what_overwrite_removes(const QString& folder) {
  const auto count = core::count_set_folder(core::path_from_utf8(folder.toStdString()));
  if (count.files == 0) return QStringLiteral("Overwrite deletes the folder (it is empty).");
  QString removes = QStringLiteral("Overwrite deletes the folder and everything in it: %1 %2")
                        .arg(count.files)
                        .arg(count.files == 1 ? QStringLiteral("file") : QStringLiteral("files"));
  if (count.foreign > 0) removes += QStringLiteral(", %1 not made by Tessaloom").arg(count.foreign);
  return removes + ".";
}

// Asks for the name of the new folder once; the box shows the folder that the
// name typed makes. Nothing when the user cancels or leaves it blank.
std::optional<QString> ask_name_once(QWidget* parent, const QString& set_num, const QString& label,
                                     const QString& suggestion) {
  QInputDialog dialog(parent);
  dialog.setWindowTitle(QStringLiteral("New folder name"));
  auto show_target = [&](const QString& typed) {
    const QString trimmed = typed.trimmed();
    dialog.setLabelText(
        label + QStringLiteral("\nCreates: ") +
        (trimmed.isEmpty() ? QStringLiteral("—") : folder_for_name(set_num, QString(), trimmed)));
  };
  show_target(suggestion);
  dialog.setTextValue(suggestion);
  QObject::connect(&dialog, &QInputDialog::textValueChanged, &dialog, show_target);
  // Wide enough for the whole title in a window manager's title bar, and
  // for a long folder name.
  dialog.setMinimumWidth(440);
  dialog.resize(440, dialog.sizeHint().height());
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  const QString text = dialog.textValue().trimmed();
  if (text.isEmpty()) return std::nullopt;
  return text;
}

// The job writes into whatever folder the new name leads to, so a name whose
// folder exists too is asked for again.
core::ConflictReply ask_new_name(QWidget* parent, const QString& folder, const QString& set_num) {
  const std::filesystem::path path = core::path_from_utf8(folder.toStdString());
  const QString name = qs(core::path_to_utf8(path.filename()));
  const QString parent_dir = qs(core::path_to_utf8(path.parent_path()));
  QString label = QStringLiteral("Enter the new folder's name:");
  QString suggestion = suggest_name(set_num, name, parent_dir);
  while (const auto text = ask_name_once(parent, set_num, label, suggestion)) {
    const QString target = folder_for_name(set_num, parent_dir, *text);
    if (!path_exists(target)) return {core::ConflictReply::Kind::RENAME, text->toStdString()};
    label = QStringLiteral("Folder “%1” already exists too.\nEnter another name:")
                .arg(QFileInfo(target).fileName());
    suggestion = suggest_name(set_num, *text, parent_dir);
  }
  return {core::ConflictReply::Kind::CANCEL, {}};
}

}  // namespace

core::ConflictReply ask_folder_conflict(QWidget* parent, const QString& folder, const QString& set_num) {
  const QString name = qs(core::path_to_utf8(core::path_from_utf8(folder.toStdString()).filename()));
  // Enter means the answer that loses nothing.
  enum { OVERWRITE, RENAME, CANCEL };
  const int choice = ask_question(
      parent, QMessageBox::NoIcon, QStringLiteral("Folder already exists"),
      QStringLiteral("Folder <b>") + name.toHtmlEscaped() + QStringLiteral("</b> already exists."),
      what_overwrite_removes(folder) + QStringLiteral("\nWhat would you like to do?"),
      {{QStringLiteral("Overwrite"), QMessageBox::DestructiveRole},
       {QStringLiteral("New name"), QMessageBox::ActionRole},
       {QStringLiteral("Cancel"), QMessageBox::RejectRole}});
  if (choice == OVERWRITE) return {core::ConflictReply::Kind::OVERWRITE, {}};
  if (choice == RENAME) return ask_new_name(parent, folder, set_num);
  return {core::ConflictReply::Kind::CANCEL, {}};
}

}  // namespace tessaloom::ui
