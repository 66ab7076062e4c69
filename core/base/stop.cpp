/*
 * Stop checks throw Stopped at safe points. The sweep deletes leftover files named
 * "parts_colored_…3mf" or "parts_list_…xlsx" followed by ".tmp-" and six ASCII letters or digits.
 * A directory that cannot be listed, or an error while listing, ends the sweep quietly; a file
 * that cannot be removed is skipped and not counted.
 */
#include "core/base/stop.h"

#include <string>
#include <system_error>

#include "core/base/log.h"

namespace tessaloom::core {

namespace fs = std::filesystem;

void stop_point(const StopFlag* stop, const char* message) {
  if (stop_requested(stop)) throw Stopped(message);
}

namespace {

// "{prefix}*{suffix}.tmp-XXXXXX" with six characters of mkstemp's alphabet.
bool is_temp_of(const std::string& name, std::string_view prefix, std::string_view suffix) {
  constexpr std::string_view TMP = ".tmp-";
  constexpr std::size_t RANDOM = 6;
  // The length check makes every later offset valid and keeps prefix and suffix from overlapping;
  // the shortest match is "parts_list_.xlsx.tmp-" plus six characters.
  if (name.size() < prefix.size() + suffix.size() + TMP.size() + RANDOM) return false;
  if (!name.starts_with(prefix)) return false;
  // The mark is where ".tmp-" must begin, 11 characters from the end, and the suffix must end
  // right there.
  const std::size_t mark = name.size() - RANDOM - TMP.size();
  if (name.compare(mark, TMP.size(), TMP) != 0) return false;
  if (name.compare(mark - suffix.size(), suffix.size(), suffix) != 0) return false;
  for (std::size_t i = name.size() - RANDOM; i < name.size(); ++i) {
    const char c = name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

}  // namespace

int sweep_temp_files(const fs::path& dir) {
  int removed = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!is_temp_of(name, "parts_colored_", ".3mf") && !is_temp_of(name, "parts_list_", ".xlsx")) continue;
    std::error_code type_ec;
    // Only regular files are removed; a directory with a matching name is left alone.
    if (!it->is_regular_file(type_ec)) continue;
    std::error_code rm_ec;
    if (fs::remove(it->path(), rm_ec)) {
      ++removed;
      log::root()->info("Removed the temporary file {} of an earlier run", it->path().string());
    }
  }
  return removed;
}

}  // namespace tessaloom::core
