#include "core/base/error.h"

#include <filesystem>
#include <new>
#include <system_error>

#include "core/base/fsutil.h"
#include "core/base/log.h"

namespace tessaloom::core {

std::string json_error_text(const std::exception& e) {
  // nlohmann's messages begin with a tag such as "[json.exception.parse_error.101] ".
  std::string text = e.what();
  if (text.starts_with("[json.exception.")) {
    if (auto end = text.find("] "); end != std::string::npos) text.erase(0, end + 2);
  }
  return text;
}

std::string user_message(const std::exception& e) {
  if (dynamic_cast<const Error*>(&e)) return e.what();
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "Not enough memory to finish the run.";
  if (const auto* fe = dynamic_cast<const std::filesystem::filesystem_error*>(&e)) {
    if (fe->path1().empty()) return fe->code().message();
    return fs_error(fe->code(), fe->path1()).what();
  }
  if (const auto* se = dynamic_cast<const std::system_error*>(&e)) return se->code().message();
  // Anything else is a fault of this program; its text means nothing to a
  // user, so it goes to the log only.
  log::root()->error("Unexpected failure: {}", e.what());
  return "Unexpected internal failure; the log file has the details.";
}

}  // namespace tessaloom::core
