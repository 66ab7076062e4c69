// ZIP package reading (libzip) and writing (ZipWriter) for the 3MF patcher.
#include <zip.h>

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
#include "core/zip_writer.h"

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

// Deflate packs at most about 1032 bytes into one, so a package cannot expand
// beyond its own size times this; entry sizes in the headers are claims that a
// crafted package may make as large as it likes.
constexpr std::uint64_t MAX_EXPANSION = 1032;
constexpr std::size_t READ_CHUNK = 64 * 1024;

// What may still be read from one package: its real size times MAX_EXPANSION.
struct ReadBudget {
  std::uint64_t left;
};

ReadBudget budget_for(const fs::path& path) {
  std::error_code ec;
  const std::uint64_t size = fs::file_size(path, ec);
  if (ec) throw Error("Cannot open '" + path_to_utf8(path) + "' as a ZIP package: " + ec.message());
  return ReadBudget{size * MAX_EXPANSION + READ_CHUNK};
}

// Reads the entry by streaming, never allocating more than it has read (nor
// beyond the budget), so a header's size claim cannot make us allocate.
std::string read_entry(zip_t* z, zip_uint64_t index, const std::string& name, ReadBudget& budget) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(z, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
    throw Error("Cannot read entry '" + name + "': " + zip_strerror(z));
  }
  if (st.size > budget.left) {
    throw Error("Cannot read entry '" + name + "': it claims " + std::to_string(st.size) +
                " bytes, more than the package can hold");
  }
  zip_file_t* f = zip_fopen_index(z, index, 0);
  if (!f) throw Error("Cannot read entry '" + name + "': " + zip_strerror(z));
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file(f, zip_fclose);
  std::string data;
  try {
    for (;;) {
      const std::size_t at = data.size();
      // The stat size is known to be within the budget; past it the entry is
      // longer than it says, which the read below reports.
      const std::uint64_t want =
          std::min<std::uint64_t>(READ_CHUNK, st.size - std::min<std::uint64_t>(at, st.size));
      data.resize(at + static_cast<std::size_t>(want == 0 ? 1 : want));
      const zip_int64_t got = zip_fread(f, data.data() + at, data.size() - at);
      if (got < 0) throw Error("Cannot read entry '" + name + "': " + zip_file_strerror(f));
      data.resize(at + static_cast<std::size_t>(got));
      if (got == 0) break;
      if (data.size() > st.size) {
        throw Error("Cannot read entry '" + name + "': it holds more than the " + std::to_string(st.size) +
                    " bytes its header gives");
      }
    }
  } catch (const std::bad_alloc&) {
    throw Error("Cannot read entry '" + name + "': not enough memory");
  }
  if (data.size() != st.size) {
    throw Error("Cannot read entry '" + name + "': it ends after " + std::to_string(data.size()) +
                " of the " + std::to_string(st.size) + " bytes its header gives");
  }
  budget.left -= data.size();
  return data;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> _read_zip_entries(const std::filesystem::path& path) {
  ReadBudget budget = budget_for(path);
  Archive z = open_for_reading(path);
  zip_int64_t count = zip_get_num_entries(z.get(), 0);
  std::vector<std::pair<std::string, std::string>> entries;
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(z.get(), static_cast<zip_uint64_t>(i), 0);
    if (!name)
      throw Error("Cannot read the entry names of '" + path_to_utf8(path) + "': " + zip_strerror(z.get()));
    entries.emplace_back(name, read_entry(z.get(), static_cast<zip_uint64_t>(i), name, budget));
  }
  return entries;
}

std::optional<std::string> _read_zip_entry(const std::filesystem::path& path, const std::string& name) {
  ReadBudget budget = budget_for(path);
  Archive z = open_for_reading(path);
  zip_int64_t index = zip_name_locate(z.get(), name.c_str(), 0);
  if (index < 0) return std::nullopt;
  return read_entry(z.get(), static_cast<zip_uint64_t>(index), name, budget);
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
