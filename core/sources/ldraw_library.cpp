#include "core/sources/ldraw_library.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/base/error.h"
#include "core/base/fsutil.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/sources/mesh_repair.h"

namespace tessaloom::core {

namespace fs = std::filesystem;

namespace {

// Part of every cache key: a change to the conversion that alters its output
// must change this, so that no STL of an older conversion is used again.
constexpr std::string_view CONVERTER = "tessaloom-ldraw-3";

std::shared_ptr<spdlog::logger> logger() {
  return log::get("core.ldraw_library");
}

std::optional<fs::path> child_nocase(const fs::path& dir, std::string_view name, bool want_dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    const bool ok = want_dir ? it->is_directory(type_ec) : it->is_regular_file(type_ec);
    if (ok && to_lower_ascii(path_to_utf8(it->path().filename())) == name) return it->path();
  }
  return std::nullopt;
}

// The first line of `text` that starts with `prefix` (after blanks), trimmed.
std::string first_line_with(std::string_view text, std::string_view needle) {
  while (!text.empty()) {
    std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    if (line.find(needle) == std::string_view::npos) continue;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.remove_suffix(1);
    return std::string(line);
  }
  return {};
}

std::string hex64(std::uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// FNV-1a: a stable name for a cache key, not a defence against anyone.
std::uint64_t fnv1a(std::string_view s) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace

namespace ldraw_library {

fs::path default_cache_dir() {
  return state::ldraw_stl();
}

fs::path fetched_library_dir() {
  // A relative XDG_DATA_HOME is to be ignored, as the XDG rules say.
  if (const char* env = std::getenv("XDG_DATA_HOME"); env && *env == '/')
    return path_from_utf8(env) / "tessaloom" / "ldraw";
  return home_dir() / ".local" / "share" / "tessaloom" / "ldraw";
}

std::vector<fs::path> default_library_dirs() {
  return {fetched_library_dir(), home_dir() / "ldraw", fs::path("/usr/share/ldraw")};
}

bool is_library_dir(const fs::path& dir) {
  return child_nocase(dir, "parts", true) && child_nocase(dir, "p", true);
}

std::optional<fs::path> find_library_dir(const std::string& configured) {
  if (!configured.empty()) {
    fs::path dir = path_from_utf8(configured);
    if (!is_library_dir(dir))
      throw Error("The LDraw library folder " + configured +
                  " does not hold an LDraw library (its folders parts and p are missing).");
    return dir;
  }
  if (const char* env = std::getenv("LDRAWDIR"); env && *env) {
    if (is_library_dir(path_from_utf8(env))) return path_from_utf8(env);
    logger()->warn("LDRAWDIR={} is not an LDraw library (no parts and p folders); ignored", env);
  }
  for (const auto& dir : default_library_dirs())
    if (is_library_dir(dir)) return dir;
  return std::nullopt;
}

std::string library_version(const fs::path& dir) {
  if (auto config = child_nocase(dir, "ldconfig.ldr", false)) {
    std::string line = first_line_with(read_file(*config), "!LDRAW_ORG");
    if (!line.empty()) return line;
  }
  if (auto readme = child_nocase(dir, "careadme.txt", false))
    return first_line_with(read_file(*readme), "UPDATE");
  return {};
}

}  // namespace ldraw_library

LdrawLibrary::LdrawLibrary(fs::path library_dir_, std::optional<fs::path> cache_dir_, LdrawOptions options)
    : library_dir(std::move(library_dir_)),
      cache_dir(cache_dir_ ? *cache_dir_ : ldraw_library::default_cache_dir()),
      version(ldraw_library::library_version(library_dir)),
      mesher_(library_dir, options) {
  std::error_code ec;
  fs::create_directories(cache_dir, ec);
  if (ec) throw fs_error(ec, cache_dir);
  // The STL files here are made from the library's parts: its licence (CC BY)
  // goes with them. A copy that cannot be made costs no run.
  for (const char* name : LICENCE_FILES) {
    const auto source = child_nocase(library_dir, to_lower_ascii(name), false);
    if (!source) continue;
    const fs::path copy = cache_dir / name;
    std::error_code size_ec, copy_ec;
    if (fs::file_size(*source, size_ec) == fs::file_size(copy, copy_ec) && !size_ec && !copy_ec) continue;
    try {
      copy_file_keep_atomic(*source, copy);
    } catch (const std::exception& e) {
      logger()->warn("Could not copy the LDraw licence text {}: {}", name, e.what());
    }
  }
}

std::vector<LibraryPart> LdrawLibrary::find(const std::string& part_num, bool /*prefer_supports*/) {
  std::optional<LibraryPart> found;
  std::string failure;  // the first conversion that failed
  {
    std::lock_guard lock(mutex_);
    for (const auto& number : numbers_to_try(part_num)) {
      std::string why;
      found = _get_or_convert(number, &why);
      if (found) break;
      if (failure.empty()) failure = std::move(why);
    }
  }
  std::lock_guard lock(failures_mutex_);
  if (found || failure.empty()) {
    failures_.erase(part_num);
    if (found) return {*found};
    return {};
  }
  failures_[part_num] = std::move(failure);
  return {};
}

std::string LdrawLibrary::find_failure(const std::string& part_num) const {
  std::lock_guard lock(failures_mutex_);
  auto it = failures_.find(part_num);
  return it == failures_.end() ? std::string() : it->second;
}

fs::path LdrawLibrary::_cache_path(const fs::path& part_file) const {
  std::string key(CONVERTER);
  key += '\n' + describe(options()) + '\n' + version + '\n';
  const std::string org = first_line_with(read_file(part_file), "!LDRAW_ORG");
  if (!org.empty()) {
    key += org;
  } else {
    std::error_code ec;
    auto size = fs::file_size(part_file, ec);
    auto time = fs::last_write_time(part_file, ec);
    key += std::to_string(size) + "@" + std::to_string(time.time_since_epoch().count());
  }
  const std::string stem = to_lower_ascii(path_to_utf8(part_file.stem()));
  return cache_dir / hex64(fnv1a(key)) / path_from_utf8(stem + ".stl");
}

std::optional<LibraryPart> LdrawLibrary::_get_or_convert(const std::string& part_num, std::string* failure) {
  auto file = mesher_.find_part(part_num);
  if (!file) return std::nullopt;
  auto log = logger();
  try {
    const fs::path dest = _cache_path(*file);
    std::error_code ec;
    auto size = fs::file_size(dest, ec);
    if (!ec && size >= MIN_STL_BYTES) {
      log->debug("LDraw cache hit: {}", part_num);
      return LibraryPart{part_num, dest, path_to_utf8(dest.filename())};
    }
    LdrawMesh mesh = mesher_.mesh_file(*file);
    // LDraw draws surfaces, not solids: a stud stands open on the face below
    // it. A slicer needs closed shells. A part that is only a sheet has none;
    // it stays as drawn.
    if (TriangleList closed = close_mesh(mesh.triangles); !closed.empty()) mesh.triangles = std::move(closed);
    fs::create_directories(dest.parent_path(), ec);
    if (ec) throw fs_error(ec, dest.parent_path());
    write_file_atomic(dest, binary_stl(mesh.triangles, "LDraw " + part_num + " converted by Tessaloom"));
    std::string notes;
    if (!mesh.uncertified_files.empty())
      notes += ", " + std::to_string(mesh.uncertified_files.size()) + " file(s) without BFC";
    if (!mesh.missing_files.empty()) {
      notes += ", missing sub-files:";
      for (const auto& m : mesh.missing_files) notes += " " + m;
    }
    log->info("LDraw: converted {} ({} triangles{}) → {}", part_num, mesh.triangles.size(), notes,
              path_to_utf8(dest));
    return LibraryPart{part_num, dest, path_to_utf8(dest.filename())};
  } catch (const std::exception& e) {
    // The conversion fails before anything is written, and write_file_atomic
    // leaves no partial file: the cache holds nothing for this part.
    log->warn("LDraw: could not convert {}: {}", part_num, e.what());
    if (failure) *failure = user_message(e);
    return std::nullopt;
  }
}

}  // namespace tessaloom::core
