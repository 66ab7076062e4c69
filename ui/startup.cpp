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

#include "core/config.h"
#include "core/fsutil.h"
#include "core/log.h"
#include "core/resources.h"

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

std::optional<std::filesystem::path> setup_logging(const std::filesystem::path& home) {
  const auto folder = home / "Library" / "Logs" / "Tessaloom";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    std::fprintf(stderr, "Tessaloom: cannot create the log folder %s (%s); running without a log file\n",
                 core::path_to_utf8(folder).c_str(), ec.message().c_str());
    return std::nullopt;
  }
  const auto file = folder / "app.log";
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
