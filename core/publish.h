// Lays out an STL library as the static file tree that the parts server
// client reads, so that any web server can serve it to other machines.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "core/records.h"

namespace tessaloom::core {

struct PublishResult {
  std::filesystem::path parts_dir;     // OUT/api/parts
  std::filesystem::path nginx_config;  // OUT/nginx.conf.example
  std::size_t linked = 0;              // files published as hard links
  std::size_t copied = 0;              // files published as copies (another file system)
  std::size_t removed = 0;             // files of an earlier publication that the library no longer has
  std::vector<std::string> too_small;  // part numbers whose file the client would refuse
};

// Publishes the library under `library_root` into `out`: one file per part
// number, "OUT/api/parts/{part number in lower case}.stl", holding the file
// that a lookup without supports preference gives; a hard link where the file
// system allows it, else a copy; never a symbolic link. Files in
// OUT/api/parts that the library no longer provides are removed. Writes
// OUT/nginx.conf.example, a server block that serves the tree over HTTPS.
// Throws Error when the library folder is missing, when `out` lies inside the
// library, or when a file cannot be written.
PublishResult publish_library(const std::filesystem::path& library_root, const std::filesystem::path& out,
                              const ProgressCallback& progress = {});

}  // namespace tessaloom::core
