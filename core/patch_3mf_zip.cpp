// ZIP package reading (ZipReader) and writing (ZipWriter) for the 3MF patcher.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <system_error>

#include "core/error.h"
#include "core/fsutil.h"
#include "core/patch_3mf.h"
#include "core/patch_3mf_internal.h"
#include "core/zip_reader.h"
#include "core/zip_writer.h"

namespace tessaloom::core {

namespace fs = std::filesystem;

// Loads every entry of the package into memory as name and content pairs, in index order, so a
// caller can rewrite the whole package from the result.
std::vector<std::pair<std::string, std::string>> _read_zip_entries(const std::filesystem::path& path) {
  ZipReader zip(path);
  std::vector<std::pair<std::string, std::string>> entries;
  for (std::uint64_t i = 0; i < zip.size(); ++i) {
    std::optional<std::string> name = zip.name(i);
    // One unreadable name aborts the whole read with Error instead of skipping that entry.
    if (!name) throw Error("Cannot read the entry names of '" + path_to_utf8(path) + "'");
    entries.emplace_back(*name, zip.read(i));
  }
  return entries;
}

std::optional<std::string> _read_zip_entry(const std::filesystem::path& path, const std::string& name) {
  ZipReader zip(path);
  const std::optional<std::uint64_t> index = zip.locate(name);
  // No entry with this name gives nullopt; otherwise only the located entry is read.
  if (!index) return std::nullopt;
  return zip.read(*index);
}

void _write_zip_entries(const std::vector<std::pair<std::string, std::string>>& entries,
                        const std::filesystem::path& path, const StopFlag* stop) {
  stop_point(stop, "Stopped before writing the package");
  ZipWriter zip(path);
  for (const auto& [name, data] : entries) {
    // The stop is checked before each entry is added, so a stop can interrupt a write that is
    // already under way.
    if (stop_requested(stop)) {
      std::error_code ec;
      // The half-written package is removed before throwing; a failed removal is ignored through
      // the error code.
      fs::remove(path, ec);
      throw Stopped("Stopped while writing the package");
    }
    zip.add(name, data);
  }
  zip.finish();
}

}  // namespace tessaloom::core
