// Lays out an STL library as the static file tree that the parts server
// client reads, so that any web server can serve it to other machines.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "core/base/records.h"

namespace tessaloom::core {

struct PublishResult {
  std::filesystem::path parts_dir;     // OUT/api/parts
  std::filesystem::path nginx_config;  // OUT/nginx.conf.example
  std::size_t linked = 0;              // files published as hard links
  std::size_t copied = 0;              // files published as copies (another file system)
  std::size_t removed = 0;             // files of an earlier publication that the library no longer has
  // A library file that was not published, and why.
  struct LeftOut {
    std::string part_num;  // as the file name gives it
    std::string file;      // the file, relative to the library folder
    std::string reason;    // "links outside the library: /etc/passwd", "not an STL: file is empty", …
  };
  std::vector<LeftOut> left_out;
};

// Publishes the library under `library_root` into `out`: one file per part
// number, "OUT/api/parts/{part number in lower case}.stl", holding the first
// file, in the order of a lookup without supports preference, that is a
// regular file inside the library once links are resolved and reads as an
// STL; the files passed over are listed in `left_out`. Each is a hard link
// where the file system allows it, else a copy; never a symbolic link.
// OUT/.tessaloom-published lists the names published; of the names an
// earlier run listed there, those no longer published are removed, and no
// other file in OUT/api/parts is touched. Writes OUT/nginx.conf.example, a
// server block that serves the tree over HTTPS.
// Throws Error, before writing anything, when `out` (as given or resolved)
// holds a control character, when the library folder is missing, or when `out`
// lies inside the library; and when a file cannot be written.
PublishResult publish_library(const std::filesystem::path& library_root, const std::filesystem::path& out,
                              const ProgressCallback& progress = {});

}  // namespace tessaloom::core
