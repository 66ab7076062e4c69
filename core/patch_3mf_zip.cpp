// ZIP package reading (libzip) and writing (ZipWriter) for the 3MF patcher.
#include <zip.h>

#include <filesystem>
#include <memory>
#include <system_error>

#include "error.h"
#include "fsutil.h"
#include "patch_3mf.h"
#include "zip_writer.h"

namespace tessaloom::core {

namespace {

namespace fs = std::filesystem;

std::string zip_error_text(int code) {
  zip_error_t err;
  zip_error_init_with_code(&err, code);
  std::string text = zip_error_strerror(&err);
  zip_error_fini(&err);
  return text;
}

struct ArchiveCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

Archive open_for_reading(const fs::path& path) {
  int code = 0;
  zip_t* z = zip_open(path_to_utf8(path).c_str(), ZIP_RDONLY, &code);
  if (!z) throw Error("Cannot open '" + path_to_utf8(path) + "' as a ZIP package: " + zip_error_text(code));
  return Archive(z);
}

std::string read_entry(zip_t* z, zip_uint64_t index, const std::string& name) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(z, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
    throw Error("Cannot read entry '" + name + "': " + zip_strerror(z));
  }
  zip_file_t* f = zip_fopen_index(z, index, 0);
  if (!f) throw Error("Cannot read entry '" + name + "': " + zip_strerror(z));
  std::string data(static_cast<std::size_t>(st.size), '\0');
  zip_int64_t got = data.empty() ? 0 : zip_fread(f, data.data(), st.size);
  bool ok = got == static_cast<zip_int64_t>(st.size);
  std::string cause = ok ? "" : zip_file_strerror(f);
  zip_fclose(f);
  if (!ok) throw Error("Cannot read entry '" + name + "': " + cause);
  return data;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> _read_zip_entries(const std::filesystem::path& path) {
  Archive z = open_for_reading(path);
  zip_int64_t count = zip_get_num_entries(z.get(), 0);
  std::vector<std::pair<std::string, std::string>> entries;
  entries.reserve(static_cast<std::size_t>(count));
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(z.get(), static_cast<zip_uint64_t>(i), 0);
    if (!name)
      throw Error("Cannot read the entry names of '" + path_to_utf8(path) + "': " + zip_strerror(z.get()));
    entries.emplace_back(name, read_entry(z.get(), static_cast<zip_uint64_t>(i), name));
  }
  return entries;
}

std::optional<std::string> _read_zip_entry(const std::filesystem::path& path, const std::string& name) {
  Archive z = open_for_reading(path);
  zip_int64_t index = zip_name_locate(z.get(), name.c_str(), 0);
  if (index < 0) return std::nullopt;
  return read_entry(z.get(), static_cast<zip_uint64_t>(index), name);
}

void _write_zip_entries(const std::vector<std::pair<std::string, std::string>>& entries,
                        const std::filesystem::path& path, const StopFlag* stop) {
  stop_point(stop, "Stopped before writing the package");
  ZipWriter zip(path);
  for (const auto& [name, data] : entries) {
    if (stop_requested(stop)) {
      std::error_code ec;
      fs::remove(path, ec);
      throw Stopped("Stopped while writing the package");
    }
    zip.add(name, data);
  }
  zip.finish();
}

}  // namespace tessaloom::core
