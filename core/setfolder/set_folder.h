// The set folder on disk: what an existing one holds (for the question before
// it is replaced), replacing it without losing it on the way, and clearing
// what a killed run left behind.
#pragma once

#include <filesystem>
#include <string_view>

namespace tessaloom::core {

struct SetFolderCount {
  long long files = 0;    // every file below the folder, at any depth
  long long foreign = 0;  // of those, the files that a run does not write
};

// Counts the files below `folder`. A run writes missing_parts.txt,
// parts_list_*.xlsx and parts_colored_*.3mf at the top and numbered copies
// ("<name>_<n>.stl") in the colour sub-folders, each through a temporary
// "{name}.tmp-XXXXXX" that a killed run may leave; anything else is the user's.
// A folder that cannot be read counts as empty.
SetFolderCount count_set_folder(const std::filesystem::path& folder);

// "Overwrite" builds the new set folder beside the old one and puts it in
// place only once it is complete, so that a run that fails, is stopped or is
// killed leaves the old one as it was. The new one is built in
// "{set folder}{NEW_SET_FOLDER_MARKER}XXXXXX"; once they have traded places,
// the old one waits for its removal as "{set folder}{OLD_SET_FOLDER_MARKER}XXXXXX".
inline constexpr std::string_view NEW_SET_FOLDER_MARKER = ".tessaloom-new-";
inline constexpr std::string_view OLD_SET_FOLDER_MARKER = ".tessaloom-old-";

// Makes the empty folder for the new set beside `set_dir`. Throws fs_error.
std::filesystem::path make_new_set_folder(const std::filesystem::path& set_dir);

// Puts the complete `new_dir` in the place of `set_dir` (a folder, or a link
// that goes without what it points to) and gives the path where the old one
// now is. Throws fs_error when they cannot trade places; both are then as
// they were.
std::filesystem::path put_new_set_folder_in_place(const std::filesystem::path& new_dir,
                                                  const std::filesystem::path& set_dir);

// Removes the old set folder that put_new_set_folder_in_place moved aside (a
// link, not what it points to). What cannot be removed is logged and left to
// the next run's sweep: the new set is in place either way.
void remove_old_set_folder(const std::filesystem::path& old_dir);

// Clears what a killed overwrite of `set_dir` left beside it: folders named
// with either marker after `set_dir`'s name, and nothing else. When `set_dir`
// itself is missing (a kill between the two renames of a file system that
// cannot trade places in one step), the old one is renamed back first. Gives
// the number of folders removed.
int sweep_set_folder_temps(const std::filesystem::path& set_dir);

// Removes the temporary files that a killed run left in `set_dir`: of copies
// ("<name>_<n>.stl.tmp-XXXXXX") in the colour folders, of missing_parts.txt
// at the top. Gives the number removed.
int sweep_copy_temps(const std::filesystem::path& set_dir);

}  // namespace tessaloom::core
