/*
 * Runs the library fetch on this thread. The fetch's progress callback becomes progress signals,
 * sent only when the stage or the percentage changes, and its result or exception becomes
 * succeeded or failed.
 */
#include "ui/ldraw_fetch_worker.h"

#include <fmt/format.h>

#include <exception>

#include "core/base/error.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/sources/ldraw_fetch.h"

namespace tessaloom::ui {

void LdrawFetchWorker::run() {
  core::ldraw_fetch::Options options;
  options.stop = &_stop;
  std::string shown_stage;
  // -2 matches no real value (-1 or 0 to 100), so the first report always goes out.
  int shown_percent = -2;
  options.progress = [&](std::uint64_t done, std::uint64_t total, const std::string& stage) {
    // Only what changes the window's text: not a signal per piece received.
    const int percent = total > 0 ? static_cast<int>(done * 100 / total) : -1;
    if (stage == shown_stage && percent == shown_percent) return;
    shown_stage = stage;
    shown_percent = percent;
    std::string text = stage;
    if (stage.starts_with("Downloading"))
      text += total > 0 ? fmt::format(" {:.1f} of {:.1f} MB", done / 1e6, total / 1e6)
                        : fmt::format(" {:.1f} MB", done / 1e6);
    else if (total > 0)
      text += " " + core::format_count(done) + " of " + core::format_count(total) + " files";
    emit progress(percent, QString::fromStdString(text));
  };
  // Every exception, a requested stop included, ends as failed with its user message.
  try {
    const auto result = core::ldraw_fetch::fetch_library(dir, options);
    emit succeeded(QString::fromStdString(core::ldraw_fetch::result_text(result)));
  } catch (const std::exception& e) {
    core::log::get("ui")->warn("LDraw library fetch: {}", core::user_message(e));
    emit failed(QString::fromStdString(core::user_message(e)));
  }
}

}  // namespace tessaloom::ui
