/*
 * Wraps reading, writing and free-space checks in helpers that throw Error. write_file_atomic gets
 * a reserved temporary name beside the destination from make_temp_beside, writes the whole buffer
 * there, then renames it over the destination. On any failure it removes the temporary.
 * volume_space walks up from a path that may not exist yet to its deepest existing ancestor, then
 * asks statvfs how much room an unprivileged writer has there.
 */
#include "core/fsutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "core/error.h"

namespace tessaloom::core {

namespace fs = std::filesystem;

std::string path_to_utf8(const fs::path& p) {
  auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

fs::path path_from_utf8(std::string_view s) {
  return fs::path(std::u8string(s.begin(), s.end()));
}

namespace {

// The permission bits that a newly created file gets (0666 less the umask);
// mkstemp alone would give 0600.
mode_t new_file_mode() {
  static const mode_t mode = [] {
    // The umask can only be read by setting it, so the old mask is put straight back; the static
    // does this only once. With mask 022 the mode is 0644.
    mode_t mask = ::umask(022);
    ::umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
  }();
  return mode;
}

}  // namespace

fs::path make_temp_beside(const fs::path& dest) {
  std::string pattern = dest.native() + ".tmp-XXXXXX";
  // mkstemp replaces the XXXXXX in the buffer in place, so pattern ends up holding the created
  // file's name.
  int fd = ::mkstemp(pattern.data());
  if (fd < 0) throw Error(std::string(std::strerror(errno)) + ": '" + pattern + "'");
  ::fchmod(fd, new_file_mode());
  ::close(fd);
  return fs::path(pattern);
}

void write_file_atomic(const fs::path& dest, std::string_view data) {
  fs::path tmp = make_temp_beside(dest);
  auto fail = [&](const std::string& what) {
    std::error_code ec;
    fs::remove(tmp, ec);
    throw Error(what);
  };
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) fail(std::string(std::strerror(errno)) + ": '" + tmp.string() + "'");
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.flush();
    if (!out) fail("Could not write '" + tmp.string() + "'");
  }
  std::error_code ec;
  // The temporary lies in the same folder as dest, so the rename swaps in the complete file in one
  // step; on error, fail removes the temporary.
  fs::rename(tmp, dest, ec);
  if (ec) fail(ec.message() + ": '" + dest.string() + "'");
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error(std::string(std::strerror(errno)) + ": '" + path_to_utf8(path) + "'");
  std::string data;
  in.seekg(0, std::ios::end);
  auto size = in.tellg();
  // A size of zero or less (an empty file, or a stream that reports no size) falls back to reading
  // until end of file.
  if (size > 0) {
    data.resize(static_cast<std::size_t>(size));
    in.seekg(0);
    in.read(data.data(), size);
  } else {
    in.seekg(0);
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (in.bad()) throw Error("Could not read '" + path_to_utf8(path) + "'");
  return data;
}

std::optional<VolumeSpace> volume_space(const fs::path& path) {
  std::error_code ec;
  fs::path at = fs::absolute(path, ec);
  if (ec) return std::nullopt;
  at = at.lexically_normal();
  // A path whose folders are still to be made lives on the volume of the
  // deepest one that exists.
  while (!fs::exists(at, ec) && at.has_relative_path()) at = at.parent_path();
  struct statvfs st {};
  if (::statvfs(at.c_str(), &st) != 0) return std::nullopt;
  VolumeSpace space;
  space.measured = at;
  // Prefers the fragment size, then the block size, then 1, so the unit is never zero: 1000 free
  // blocks of 4096 give 4096000 bytes.
  space.block_size = st.f_frsize ? st.f_frsize : (st.f_bsize ? st.f_bsize : 1);
  space.available = static_cast<std::uintmax_t>(st.f_bavail) * space.block_size;
  return space;
}

}  // namespace tessaloom::core
