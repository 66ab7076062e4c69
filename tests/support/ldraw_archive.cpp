/*
 * Builds zip archives for tests with libzip. zip_bytes writes the entries to a temporary file and
 * returns that file's bytes, marking entries flagged `link` as Unix symbolic links. ldraw_entries
 * turns the regular files under a folder into entries named "ldraw/<relative path>", sorted by
 * name.
 */
#include "ldraw_archive.h"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <stdexcept>

#include "test_support.h"

namespace tessaloom::test {

namespace fs = std::filesystem;

std::string zip_bytes(const std::vector<ZipEntry>& entries) {
  TempDir dir;
  const fs::path file = dir / "archive.zip";
  int code = 0;
  zip_t* zip = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!zip) throw std::runtime_error("zip_open failed");
  for (const ZipEntry& e : entries) {
    // freep is 0, so libzip does not own e.data. It reads the data at zip_close, while `entries`
    // is still alive.
    zip_source_t* source = zip_source_buffer(zip, e.data.data(), e.data.size(), 0);
    const zip_int64_t index = source ? zip_file_add(zip, e.name.c_str(), source, ZIP_FL_ENC_UTF_8) : -1;
    if (index < 0) {
      if (source) zip_source_free(source);
      zip_discard(zip);
      throw std::runtime_error("zip_file_add failed: " + e.name);
    }
    // The Unix file type and mode live in the top 16 bits of the external attributes; S_IFLNK
    // marks the entry as a link, whose data is the link's target.
    if (e.link)
      zip_file_set_external_attributes(zip, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
  }
  if (zip_close(zip) != 0) {
    zip_discard(zip);
    throw std::runtime_error("zip_close failed");
  }
  return read_file(file);
}

std::vector<ZipEntry> ldraw_entries(const fs::path& library) {
  std::vector<ZipEntry> entries;
  for (const auto& e : fs::recursive_directory_iterator(library)) {
    // Only regular files become entries; folders do not.
    if (!e.is_regular_file()) continue;
    entries.push_back(
        {"ldraw/" + e.path().lexically_relative(library).generic_string(), read_file(e.path())});
  }
  // Sorting fixes the archive order whatever order the directory iteration gives.
  std::sort(entries.begin(), entries.end(),
            [](const ZipEntry& a, const ZipEntry& b) { return a.name < b.name; });
  return entries;
}

}  // namespace tessaloom::test
