// What an existing set folder holds, for the question before it is replaced.
#pragma once

#include <filesystem>

namespace tessaloom::core {

struct SetFolderCount {
  long long files = 0;    // every file below the folder, at any depth
  long long foreign = 0;  // of those, the files that a run does not write
};

// Counts the files below `folder`. A run writes missing_parts.txt,
// parts_list_*.xlsx and parts_colored_*.3mf at the top and numbered copies
// ("<name>_<n>.stl") in the colour sub-folders; anything else is the user's.
// A folder that cannot be read counts as empty.
SetFolderCount count_set_folder(const std::filesystem::path& folder);

}  // namespace tessaloom::core
