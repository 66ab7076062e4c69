// The user's local STL library: a folder tree whose file names carry part
// numbers, scanned once into an index from part number to files.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/records.h"

namespace tessaloom::core {

class Library : public StlSource {
 public:
  Library() = default;
  explicit Library(std::filesystem::path root_folder) : root(std::move(root_folder)) {}

  // The library folder as the user gave it.
  std::filesystem::path root;
  // Lower-cased part number → every file providing it, in walk order.
  std::unordered_map<std::string, std::vector<LibraryPart>> parts;

  // Empties the index and rebuilds it from the folder tree under `root`.
  // Walk order: a folder's own files in listing order, then each of its
  // sub-folders in listing order (depth first). Symbolic links to folders are
  // not entered; folders that cannot be read are skipped. Any other failure of
  // the file system throws Error with the system's message.
  void scan();

  // The files for `part_num` (any letter case). Files whose names contain
  // "with_supports" form one group, the rest another; `prefer_supports`
  // chooses which non-empty group comes back.
  std::vector<LibraryPart> find(const std::string& part_num, bool prefer_supports = false) override;

  // "total_unique_parts" (keys) and "total_files" (entries over all lists).
  std::map<std::string, std::size_t> stats() const;
};

// Scans the folder `root`. Throws Error "Directory not found: {root}" when it
// is not an existing folder.
Library load_library(const std::filesystem::path& root);

}  // namespace tessaloom::core
