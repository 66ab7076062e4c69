// File-system helpers shared by the modules that write files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessaloom::core {

// Writes `data` to a new temporary file beside `dest` and renames it over
// `dest` once complete, so `dest` never holds a partial file. Throws Error
// with the system's message on failure (the temporary file is removed).
void write_file_atomic(const std::filesystem::path& dest, std::string_view data);

// A fresh, unused path beside `dest` for a temporary file ("{dest}.tmp-XXXXXX");
// the file is created empty so that the name stays reserved.
std::filesystem::path make_temp_beside(const std::filesystem::path& dest);

// Reads a whole file. Throws Error with the system's message on failure.
std::string read_file(const std::filesystem::path& path);

// The room for new files at `path`, which need not exist yet: the volume of
// its nearest existing ancestor (relative paths start from the current folder).
struct VolumeSpace {
  std::filesystem::path measured;  // the ancestor that was asked
  std::uintmax_t available = 0;    // bytes an unprivileged user may still write
  std::uintmax_t block_size = 1;   // the allocation unit: a file takes a whole number of these
};
// Nothing when the volume cannot be asked (the check is then skipped).
std::optional<VolumeSpace> volume_space(const std::filesystem::path& path);

// Converts between paths and UTF-8 text.
std::string path_to_utf8(const std::filesystem::path& p);
std::filesystem::path path_from_utf8(std::string_view s);

}  // namespace tessaloom::core
