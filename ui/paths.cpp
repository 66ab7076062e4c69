/*
 * Expands a leading tilde to home_folder() and tests whether anything, a dangling link included,
 * sits at a path.
 */
#include "ui/paths.h"

#include <filesystem>
#include <system_error>

#include "core/base/fsutil.h"
#include "ui/startup.h"

namespace tessaloom::ui {

QString expand_home(const QString& path) {
  const QString home = QString::fromStdString(core::path_to_utf8(home_folder()));
  if (path == QStringLiteral("~")) return home;
  // mid(1) keeps the slash, so "~/a" gives home + "/a".
  if (path.startsWith(QStringLiteral("~/"))) return home + path.mid(1);
  return path;
}

bool path_exists(const QString& path) {
  std::error_code ec;
  return std::filesystem::exists(
      std::filesystem::symlink_status(core::path_from_utf8(path.toStdString()), ec));
}

}  // namespace tessaloom::ui
