// Small archives laid out as the LDraw library's complete.zip, made with
// libzip (not with the program's own ZIP code) from tests/data/ldraw.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace tessaloom::test {

struct ZipEntry {
  std::string name;
  std::string data;
  bool link = false;  // a symbolic link whose target is `data`
};

// A ZIP archive of `entries`, as bytes.
std::string zip_bytes(const std::vector<ZipEntry>& entries);

// Every file below `library` as an entry "ldraw/{relative path}".
std::vector<ZipEntry> ldraw_entries(const std::filesystem::path& library);

}  // namespace tessaloom::test
