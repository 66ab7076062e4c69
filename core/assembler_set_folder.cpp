/*
 * Counts the files under a set folder and how many of them do not have the names this code expects
 * in it. Directories are passed over, and each other entry is checked by its place relative to the
 * folder. Only the top level and the level just below it can match. If the walk fails, it stops
 * and returns the partial count.
 */
#include <string>
#include <system_error>

#include "core/fsutil.h"
#include "core/set_folder.h"

namespace tessaloom::core {

namespace fs = std::filesystem;

namespace {

bool starts_ends(const std::string& s, const std::string& head, const std::string& tail) {
  return s.size() >= head.size() + tail.size() && s.compare(0, head.size(), head) == 0 &&
         s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// "<name>_<digits>.stl", the shape of every copy the assembler makes.
bool numbered_copy(const std::string& name) {
  if (!starts_ends(name, "", ".stl")) return false;
  const std::string stem = name.substr(0, name.size() - 4);
  const auto underscore = stem.rfind('_');
  // The stem needs a non-empty name before the last underscore and digits after it. For example,
  // "2x4_12.stl" passes, while "_5.stl" and "a_.stl" fail.
  if (underscore == std::string::npos || underscore == 0 || underscore + 1 == stem.size()) return false;
  return stem.find_first_not_of("0123456789", underscore + 1) == std::string::npos;
}

bool made_by_a_run(const fs::path& relative) {
  const std::string name = path_to_utf8(relative.filename());
  // Depth is the number of path elements: "missing_parts.txt" is 1 and "sub/x_3.stl" is 2.
  // Anything deeper counts as foreign.
  const auto depth = std::distance(relative.begin(), relative.end());
  if (depth == 1)
    return name == "missing_parts.txt" || starts_ends(name, "parts_list_", ".xlsx") ||
           starts_ends(name, "parts_colored_", ".3mf");
  return depth == 2 && numbered_copy(name);
}

}  // namespace

SetFolderCount count_set_folder(const fs::path& folder) {
  SetFolderCount count;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    // A link to a folder is not entered by the iterator and is not skipped here, so it counts as a
    // file. If the status check fails, is_directory gives false and the entry is counted.
    if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) continue;
    ++count.files;
    if (!made_by_a_run(it->path().lexically_relative(folder))) ++count.foreign;
  }
  return count;
}

}  // namespace tessaloom::core
