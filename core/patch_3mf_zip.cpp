// ZIP package reading and writing for the 3MF patcher (libzip).
#include <zip.h>

#include <filesystem>
#include <memory>
#include <system_error>

#include "error.h"
#include "fsutil.h"
#include "patch_3mf.h"

namespace tessaloom::core {

namespace {

namespace fs = std::filesystem;

// Deflate at zlib's fastest level. Deflating the model text is most of the
// time a project takes to write: on meshes of 20,000 triangles level 1 takes
// half the time of level 6 for a package about a third larger, and libzip's
// own default (9) is three times slower again for no smaller package.
constexpr zip_uint32_t DEFLATE_LEVEL = 1;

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
  int code = 0;
  zip_t* z = zip_open(path_to_utf8(path).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!z) throw Error("Cannot create '" + path_to_utf8(path) + "': " + zip_error_text(code));
  Archive archive(z);
  if (stop) {
    // Deflating a large project takes seconds; libzip asks this between
    // blocks and, when told to cancel, leaves no file behind.
    auto cancel = [](zip_t*, void* flag) -> int {
      return static_cast<const StopFlag*>(flag)->requested() ? 1 : 0;
    };
    zip_register_cancel_callback_with_state(z, cancel, nullptr, const_cast<StopFlag*>(stop));
  }
  for (const auto& [name, data] : entries) {
    // The buffers stay alive in `entries` until zip_close has read them.
    zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
    if (!src) throw Error("Cannot add '" + name + "': " + zip_strerror(z));
    zip_int64_t index = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(src);
      throw Error("Cannot add '" + name + "': " + zip_strerror(z));
    }
    if (zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, DEFLATE_LEVEL) != 0) {
      throw Error("Cannot compress '" + name + "': " + zip_strerror(z));
    }
  }
  if (zip_close(z) != 0) {
    if (stop_requested(stop)) {
      std::error_code ec;
      fs::remove(path, ec);
      throw Stopped("Stopped while writing the package");
    }
    throw Error("Cannot write '" + path_to_utf8(path) + "': " + zip_strerror(z));
  }
  (void)archive.release();  // closed and freed by zip_close
}

}  // namespace tessaloom::core
