/*
 * Implements the set-folder operations: it counts the files in an existing folder and tells a
 * run's own files from the user's by their name and depth, replaces a folder through a new one
 * built beside it, and clears what a killed run left. An overwrite calls make_new_set_folder,
 * fills the new folder, then put_new_set_folder_in_place, then remove_old_set_folder. The two
 * sweeps clear what a killed run left before a new run starts. A listing error does not throw: the
 * walk stops, and what it found so far stands.
 */
#include <string>
#include <system_error>
#include <vector>

#include "core/base/fsutil.h"
#include "core/base/log.h"
#include "core/setfolder/set_folder.h"

namespace tessaloom::core {

namespace fs = std::filesystem;

namespace {

// The marker of make_temp_beside's files.
constexpr std::string_view TEMP_FILE_MARKER = ".tmp-";

// The length check makes head and tail use separate characters: "aba" fails for head "ab" and tail
// "ba", though it starts with one and ends with the other.
bool starts_ends(std::string_view s, std::string_view head, std::string_view tail) {
  return s.size() >= head.size() + tail.size() && s.starts_with(head) && s.ends_with(tail);
}

// "<name>_<digits>.stl", the shape of every copy the assembler makes.
bool numbered_copy(std::string_view name) {
  if (!starts_ends(name, "", ".stl")) return false;
  const std::string_view stem = name.substr(0, name.size() - 4);
  const auto underscore = stem.rfind('_');
  // This rejects a stem with no "_", an empty name before the "_" ("_5"), and an empty number
  // after it ("brick_"). For "brick_12.stl" the stem is "brick_12", the "_" is at 5, and only
  // digits follow, so the name passes.
  if (underscore == std::string_view::npos || underscore == 0 || underscore + 1 == stem.size()) return false;
  return stem.find_first_not_of("0123456789", underscore + 1) == std::string_view::npos;
}

// A copy's temporary file: "<name>_<n>.stl.tmp-XXXXXX".
bool copy_temp(std::string_view name) {
  std::string_view head;
  // `head` receives the name in front of the marker, and that name must itself be a numbered copy.
  return is_temp_name(name, TEMP_FILE_MARKER, {}, &head) && numbered_copy(head);
}

// `relative` is the path below the set folder. One part means the top, and two parts means a
// colour folder. Anything deeper is never a run's file.
bool made_by_a_run(const fs::path& relative) {
  const std::string name = path_to_utf8(relative.filename());
  const auto depth = std::distance(relative.begin(), relative.end());
  if (depth == 1) {
    std::string_view top = name;
    // A temporary file at the top is judged by the name it stands for.
    is_temp_name(name, TEMP_FILE_MARKER, {}, &top);
    return top == "missing_parts.txt" || starts_ends(top, "parts_list_", ".xlsx") ||
           starts_ends(top, "parts_colored_", ".3mf");
  }
  return depth == 2 && (numbered_copy(name) || copy_temp(name));
}

// A folder or a link (never a file that happens to have such a name).
bool folder_or_link(const fs::path& path) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  // symlink_status does not follow a link, so a link to a folder counts as a link. A status error
  // answers false.
  return !ec && (fs::is_directory(st) || fs::is_symlink(st));
}

}  // namespace

SetFolderCount count_set_folder(const fs::path& folder) {
  SetFolderCount count;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    // Only a real folder is skipped. A link, even one to a folder, is counted as one file.
    if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) continue;
    ++count.files;
    // For example "Red/brick_1.stl" has two parts and passes as a numbered copy.
    if (!made_by_a_run(it->path().lexically_relative(folder))) ++count.foreign;
  }
  return count;
}

fs::path make_new_set_folder(const fs::path& set_dir) {
  return make_temp_folder_beside(set_dir, NEW_SET_FOLDER_MARKER);
}

fs::path put_new_set_folder_in_place(const fs::path& new_dir, const fs::path& set_dir) {
  return exchange_folder(new_dir, set_dir, OLD_SET_FOLDER_MARKER);
}

void remove_old_set_folder(const fs::path& old_dir) {
  std::error_code ec;
  fs::remove_all(old_dir, ec);
  if (ec)
    log::root()->warn("The old set folder, moved to {}, could not be removed: {}", path_to_utf8(old_dir),
                      ec.message());
}

int sweep_set_folder_temps(const fs::path& set_dir) {
  const std::string set_name = path_to_utf8(set_dir.filename());
  std::vector<fs::path> news, olds;
  std::error_code ec;
  fs::directory_iterator it(set_dir.parent_path(), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = path_to_utf8(it->path().filename());
    const bool is_new = is_temp_name(name, NEW_SET_FOLDER_MARKER, set_name);
    // A name goes into one list at most.
    const bool is_old = !is_new && is_temp_name(name, OLD_SET_FOLDER_MARKER, set_name);
    if ((is_new || is_old) && folder_or_link(it->path())) (is_new ? news : olds).push_back(it->path());
  }
  std::error_code missing_ec;
  // The old folder is renamed back only when `set_dir` is missing. Because symlink_status is used,
  // even a dangling link counts as present. Only the first old folder is restored, and any others
  // are removed below.
  if (!olds.empty() && !fs::exists(fs::symlink_status(set_dir, missing_ec))) {
    std::error_code rename_ec;
    fs::rename(olds.front(), set_dir, rename_ec);
    if (!rename_ec) {
      log::root()->info("Put the set folder {} back from {}, where a replacement that did not finish left it",
                        path_to_utf8(set_dir), path_to_utf8(olds.front()));
      // Taking it off the list keeps the folder just put back from being removed in the loop
      // below.
      olds.erase(olds.begin());
    }
  }
  int removed = 0;
  for (const auto* list : {&news, &olds}) {
    for (const fs::path& dir : *list) {
      std::error_code rm_ec;
      fs::remove_all(dir, rm_ec);
      if (rm_ec) {
        log::root()->warn("Could not remove {}, left by an earlier run: {}", path_to_utf8(dir),
                          rm_ec.message());
        continue;
      }
      // Only folders that were actually removed are counted. A failure is logged and left for the
      // next sweep.
      ++removed;
      log::root()->info("Removed {}, left by an earlier run that did not finish", path_to_utf8(dir));
    }
  }
  return removed;
}

int sweep_copy_temps(const fs::path& set_dir) {
  int removed = 0;
  auto remove_file = [&removed](const fs::directory_entry& entry) {
    std::error_code file_ec;
    // Only regular files are removed, never a link. fs::remove gives false when nothing was
    // removed, so such a file is not counted.
    if (entry.is_regular_file(file_ec) && !entry.is_symlink(file_ec) && fs::remove(entry.path(), file_ec))
      ++removed;
  };
  std::error_code ec;
  for (fs::directory_iterator top(set_dir, ec); !ec && top != fs::directory_iterator(); top.increment(ec)) {
    // At the top, only temporary files of missing_parts.txt are removed.
    if (is_temp_name(path_to_utf8(top->path().filename()), TEMP_FILE_MARKER, "missing_parts.txt")) {
      remove_file(*top);
      continue;
    }
    std::error_code type_ec;
    // Links to folders are not entered, so the sweep removes nothing outside `set_dir`.
    if (!top->is_directory(type_ec) || top->is_symlink(type_ec)) continue;
    std::error_code list_ec;
    for (fs::directory_iterator it(top->path(), list_ec); !list_ec && it != fs::directory_iterator();
         it.increment(list_ec)) {
      if (copy_temp(path_to_utf8(it->path().filename()))) remove_file(*it);
    }
  }
  if (removed)
    log::root()->info("Removed {} unfinished files that an earlier run left in {}", removed,
                      path_to_utf8(set_dir));
  return removed;
}

}  // namespace tessaloom::core
