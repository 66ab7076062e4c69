#include "ui/startup.h"

#include <spdlog/sinks/basic_file_sink.h>

#include <QApplication>
#include <QFont>
#include <QFontInfo>
#include <QIcon>
#include <QStyleFactory>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "core/base/fsutil.h"
#include "core/base/log.h"
#include "core/base/resources.h"
#include "core/config.h"

namespace tessaloom::ui {

std::filesystem::path home_folder() {
  try {
    return core::home_dir();
  } catch (const core::Error&) {
    // No home at all: the root folder, as Qt answers; the log folder then
    // cannot be made and the program runs without a log file.
    return std::filesystem::path("/");
  }
}

namespace {

namespace fs = std::filesystem;

// Moves the log that earlier versions kept in a macOS place
// (<home>/Library/Logs/Tessaloom, which made a "Library" folder in a Linux
// home) into `folder` as app.log.old, then removes the old folders that are
// left empty. A folder that holds anything else, or is a link, stays. A
// failure leaves things as they are: the log is no reason to stop the program.
void move_old_log(const fs::path& home, const fs::path& folder) {
  const fs::path library = home / "Library";
  const fs::path old_folder = library / "Logs" / "Tessaloom";
  const fs::path old_file = old_folder / "app.log";
  std::error_code ec;
  if (fs::is_regular_file(fs::symlink_status(old_file, ec))) {
    const fs::path kept = folder / "app.log.old";
    fs::rename(old_file, kept, ec);
    if (ec) {  // on another file system: copy, then remove
      ec.clear();
      fs::copy_file(old_file, kept, fs::copy_options::overwrite_existing, ec);
      if (!ec) fs::remove(old_file, ec);
    }
    if (ec) {
      std::fprintf(stderr, "Tessaloom: cannot move the old log file %s (%s)\n",
                   core::path_to_utf8(old_file).c_str(), ec.message().c_str());
      return;
    }
  }
  for (const fs::path& dir : {old_folder, library / "Logs", library}) {
    if (!fs::is_directory(fs::symlink_status(dir, ec)) || !fs::is_empty(dir, ec) || ec) return;
    if (!fs::remove(dir, ec)) return;
  }
}

}  // namespace

std::filesystem::path log_file_path(const std::filesystem::path& home) {
  std::filesystem::path state = home / ".local" / "state";
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg) {
    const std::filesystem::path given(xdg);
    if (given.is_absolute()) state = given;
  }
  return state / "tessaloom" / "app.log";
}

std::optional<std::filesystem::path> setup_logging(const std::filesystem::path& home) {
  const auto file = log_file_path(home);
  const auto folder = file.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    std::fprintf(stderr, "Tessaloom: cannot create the log folder %s (%s); running without a log file\n",
                 core::path_to_utf8(folder).c_str(), ec.message().c_str());
    return std::nullopt;
  }
  move_old_log(home, folder);
  try {
    auto sink =
        std::make_shared<spdlog::sinks::basic_file_sink_mt>(core::path_to_utf8(file), /*truncate=*/true);
    sink->set_formatter(core::log::make_formatter());
    sink->set_level(spdlog::level::debug);
    core::log::add_sink(sink);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Tessaloom: cannot open the log file %s (%s); running without a log file\n",
                 core::path_to_utf8(file).c_str(), e.what());
    return std::nullopt;
  }
  return file;
}

void configure_application(QApplication& app) {
  QApplication::setApplicationName(QStringLiteral("Tessaloom Desktop"));
  QApplication::setOrganizationName(QStringLiteral("Tessaloom"));
  // The desktop entry's name: Wayland compositors and task bars match the
  // window to its menu entry (and its icon) by it.
  QGuiApplication::setDesktopFileName(QString::fromUtf8(core::config::APP_ID));
  // The installed SVG (the build tree links the same file), so window, task
  // entry and menu show one icon; an icon that cannot be read leaves Qt's default.
  const QIcon icon(QString::fromStdString(core::path_to_utf8(core::icon_path())));
  if (!icon.pixmap(16, 16).isNull()) QApplication::setWindowIcon(icon);
  if (auto* style = QStyleFactory::create(QStringLiteral("Fusion"))) QApplication::setStyle(style);
  // Qt takes the first font that has a glyph, and the default fonts draw some
  // emoji in monochrome or not at all.
  // The first family must be one that exists: a generic name such as "Sans
  // Serif" in the list would let the emoji font draw blanks and digits too.
  QFont font = app.font();
  font.setFamilies({QFontInfo(font).family(), QStringLiteral("Noto Color Emoji")});
  QApplication::setFont(font);
}

}  // namespace tessaloom::ui
