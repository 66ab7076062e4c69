/*
 * Linux file-system helpers: path and UTF-8 conversion, one error-message shape, the home and
 * state folders, file reading, volume space, a recursive folder walk and a file copy. Files and
 * folders are replaced without leaving half-done work by making a temporary name beside the target
 * and renaming it over the target. is_temp_name recognises those names; it shares the
 * six-character random tail with mkstemp, mkdtemp and unused_name_beside. New files and folders
 * get the umask-based mode taken from one cached reading of the umask. ScratchFolder deletes a
 * folder it holds when it is destroyed, unless the folder was released first.
 */
#include "core/base/fsutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

#include "core/base/log.h"

namespace tessaloom::core {

namespace fs = std::filesystem;

// u8string gives char8_t units, which are copied byte for byte with no re-encoding.
std::string path_to_utf8(const fs::path& p) {
  auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

fs::path path_from_utf8(std::string_view s) {
  return fs::path(std::u8string(s.begin(), s.end()));
}

// For example, cause "Permission denied" and path /a give "Permission denied: '/a'".
Error fs_error(std::string_view cause, const fs::path& path) {
  std::string text(cause);
  text += ": '";
  text += path_to_utf8(path);
  text += "'";
  return Error(text);
}

Error fs_error(const std::error_code& ec, const fs::path& path) {
  return fs_error(ec.message(), path);
}

Error errno_error(int err, const fs::path& path) {
  return fs_error(std::strerror(err), path);
}

fs::path home_dir() {
  // An empty HOME is treated the same as an unset one.
  if (const char* home = std::getenv("HOME"); home && *home) return path_from_utf8(home);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
    return path_from_utf8(pw->pw_dir);
  throw Error("The home folder is unknown (HOME is not set)");
}

namespace state {
namespace {
// Rebuilt from home_dir at each call, so it throws when home_dir throws.
fs::path folder(const char* name) {
  return home_dir() / ".tessaloom" / name;
}
}  // namespace
fs::path json_cache() {
  return folder("cache");
}
fs::path stl_cache() {
  return folder("stl_cache");
}
fs::path ldraw_stl() {
  return folder("ldraw_stl");
}
}  // namespace state

namespace {

// The umask, read once: reading it means setting it.
mode_t current_umask() {
  // The function-local static is set up once, so a umask changed later in the process is not seen.
  static const mode_t mask = [] {
    mode_t m = ::umask(022);
    ::umask(m);
    return m;
  }();
  return mask;
}

// The permission bits that a newly created file gets (0666 less the umask);
// mkstemp alone would give 0600.
mode_t new_file_mode() {
  // With umask 022, files get 0644 and folders get 0755.
  return static_cast<mode_t>(0666 & ~current_umask());
}

// The same for a folder (0777 less the umask); mkdtemp alone would give 0700.
mode_t new_folder_mode() {
  return static_cast<mode_t>(0777 & ~current_umask());
}

// The random tail of mkstemp's and mkdtemp's names.
constexpr std::size_t TEMP_TAIL = 6;

}  // namespace

bool is_temp_name(std::string_view name, std::string_view marker, std::string_view head,
                  std::string_view* head_out) {
  // The head must be at least one character long. For example, marker ".tmp-" and "a.tmp-Ab3xZ9"
  // (12 characters) give mark = 12-6-5 = 1 and head "a".
  if (name.size() <= marker.size() + TEMP_TAIL) return false;
  const std::size_t mark = name.size() - TEMP_TAIL - marker.size();
  if (name.substr(mark, marker.size()) != marker) return false;
  for (char c : name.substr(name.size() - TEMP_TAIL))
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  const std::string_view found = name.substr(0, mark);
  if (!head.empty() && found != head) return false;
  if (head_out) *head_out = found;
  return true;
}

fs::path make_temp_folder_beside(const fs::path& dest, std::string_view marker) {
  std::string pattern = dest.native();
  pattern += marker;
  pattern += "XXXXXX";
  // mkdtemp fills in the Xs within pattern itself, so pattern then holds the real name. The chmod
  // result is not checked.
  if (!::mkdtemp(pattern.data())) throw errno_error(errno, pattern);
  ::chmod(pattern.c_str(), new_folder_mode());
  return fs::path(pattern);
}

namespace {

// "{dest}{marker}XXXXXX" with a random tail that nothing beside `dest` bears.
fs::path unused_name_beside(const fs::path& dest, std::string_view marker) {
  // sizeof counts the terminating null, so the modulus is 62 and only letters and digits are
  // drawn.
  static constexpr char ALPHABET[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = dest.native();
    name += marker;
    for (std::size_t i = 0; i < TEMP_TAIL; ++i) name += ALPHABET[random() % (sizeof ALPHABET - 1)];
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link still counts as a taken name. The
    // function throws after 100 taken names.
    if (!fs::exists(fs::symlink_status(name, ec))) return fs::path(name);
  }
  throw Error("No free name beside '" + path_to_utf8(dest) + "'");
}

}  // namespace

fs::path exchange_folder(const fs::path& from, const fs::path& dest, std::string_view aside_marker) {
  // A free name for the old one. Nothing is made under it beforehand: a kill
  // at any moment leaves at most one folder beside `dest`.
  const fs::path aside = unused_name_beside(dest, aside_marker);
  // On success the two names trade places in one step, so from now names the old folder.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, dest.c_str(), RENAME_EXCHANGE) == 0) {
    // `from` now names the old one; the name aside says so to whoever looks
    // before it is removed.
    return ::rename(from.c_str(), aside.c_str()) == 0 ? aside : from;
  }
  const int err = errno;
  // Only a file system (or kernel) that cannot trade places takes the two-step way.
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) throw errno_error(err, dest);
  // In this path, dest does not exist between the two renames.
  if (::rename(dest.c_str(), aside.c_str()) != 0) throw errno_error(errno, dest);
  if (::rename(from.c_str(), dest.c_str()) != 0) {
    // errno is saved first because the restoring rename may overwrite it. That restoring rename is
    // best-effort and its result is ignored.
    const int failed = errno;
    ::rename(aside.c_str(), dest.c_str());
    throw errno_error(failed, dest);
  }
  return aside;
}

fs::path make_temp_beside(const fs::path& dest) {
  std::string pattern = dest.native() + ".tmp-XXXXXX";
  // mkstemp creates and opens the file with mode 0600. The fchmod widens it, and the descriptor is
  // closed because the caller reopens the file by name.
  int fd = ::mkstemp(pattern.data());
  if (fd < 0) throw errno_error(errno, pattern);
  ::fchmod(fd, new_file_mode());
  ::close(fd);
  return fs::path(pattern);
}

void write_file_atomic(const fs::path& dest, std::string_view data) {
  fs::path tmp = make_temp_beside(dest);
  // Removes the temporary file, then throws a copy of the error, so the lambda never returns.
  auto fail = [&](const Error& what) {
    std::error_code ec;
    fs::remove(tmp, ec);
    throw what;
  };
  {
    // The scope closes the stream before the rename.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) fail(errno_error(errno, tmp));
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    // Flushing makes buffered write errors show up in the stream state before the check below.
    out.flush();
    if (!out) fail(Error("Could not write '" + path_to_utf8(tmp) + "'"));
  }
  std::error_code ec;
  // The temporary file sits beside dest on the same volume, so the rename replaces dest in one
  // step.
  fs::rename(tmp, dest, ec);
  if (ec) fail(fs_error(ec, dest));
}

ScratchFolder::ScratchFolder(std::string log_name, std::string description)
    : log_name_(std::move(log_name)), description_(std::move(description)) {}

ScratchFolder::~ScratchFolder() {
  remove_held();
}

void ScratchFolder::hold(fs::path path) {
  // Holding the same path again does not delete it.
  if (path != path_) remove_held();
  path_ = std::move(path);
}

fs::path ScratchFolder::release() {
  return std::exchange(path_, fs::path());
}

// Errors are logged and not thrown because this runs from the destructor. The path is cleared
// either way, so nothing is removed twice.
void ScratchFolder::remove_held() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
  if (ec) {
    const std::string what = description_.empty() ? std::string() : description_ + " ";
    log::get(log_name_)->warn("Could not remove {}{}: {}", what, path_to_utf8(path_), ec.message());
  }
  path_.clear();
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw errno_error(errno, path);
  std::string data;
  in.seekg(0, std::ios::end);
  auto size = in.tellg();
  // A size of 0, or -1 when the stream cannot seek, falls back to reading until end of file.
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
  // The fragment size is preferred, then the block size, then 1, so the product below is never
  // computed with zero.
  space.block_size = st.f_frsize ? st.f_frsize : (st.f_bsize ? st.f_bsize : 1);
  // For example, 1000 free blocks of 4096 bytes give 4,096,000 bytes.
  space.available = static_cast<std::uintmax_t>(st.f_bavail) * space.block_size;
  return space;
}

namespace {

// Owns one descriptor and closes it unless it is negative or was handed off by release().
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

void copy_bytes_plain(int in, int out, const fs::path& src, const fs::path& dst) {
  // Each thread reuses one 256 KiB buffer across calls.
  static thread_local std::vector<char> buffer(256 * 1024);
  for (;;) {
    ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      throw errno_error(errno, src);
    }
    if (got == 0) return;
    // Short writes are resumed from done until the whole chunk is written.
    for (ssize_t done = 0; done < got;) {
      ssize_t put = ::write(out, buffer.data() + done, static_cast<std::size_t>(got - done));
      if (put < 0) {
        if (errno == EINTR) continue;
        throw errno_error(errno, dst);
      }
      done += put;
    }
  }
}

// Copies the open file `in` (described by `src_st`) into the open, empty file
// `out` and gives it the permission bits and times of `src`.
void copy_contents(int in, const struct stat& src_st, int out, const fs::path& src, const fs::path& dst) {
  bool kernel_copy = true;
  bool copied_any = false;
  while (kernel_copy) {
    // Null offsets make the call use and advance both descriptors' own file positions. Each call
    // moves at most 1 GiB, and 0 means end of input.
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
    if (n > 0) {
      copied_any = true;
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    // The byte-copy fallback is taken only when the kernel refuses before any byte has moved. A
    // failure after that throws.
    if (!copied_any && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
                        errno == EPERM || errno == ETXTBSY)) {
      kernel_copy = false;
      break;
    }
    throw errno_error(errno, dst);
  }
  if (!kernel_copy) copy_bytes_plain(in, out, src, dst);

  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
  if (::fchmod(out, src_st.st_mode & 07777) != 0) throw errno_error(errno, dst);
  const struct timespec times[2] = {src_st.st_atim, src_st.st_mtim};
  // The times are set after all data is written, so the writes do not overwrite the copied
  // modification time.
  if (::futimens(out, times) != 0) throw errno_error(errno, dst);
}

// Device and inode together identify a file whatever path or link reached it.
bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

void copy_file_keep(const fs::path& src, const fs::path& dst) {
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) throw errno_error(errno, src);
  struct stat src_st;
  if (::fstat(in.get(), &src_st) != 0) throw errno_error(errno, src);
  // No O_TRUNC here: truncating before the identity check would empty src when dst is the same
  // file.
  Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (out.get() < 0) throw errno_error(errno, dst);
  struct stat dst_st;
  if (::fstat(out.get(), &dst_st) != 0) throw errno_error(errno, dst);
  if (same_file(dst_st, src_st)) return;
  if (dst_st.st_size != 0 && ::ftruncate(out.get(), 0) != 0) throw errno_error(errno, dst);
  copy_contents(in.get(), src_st, out.get(), src, dst);
  // The descriptor is taken from Fd before closing, so a close failure is reported and the
  // destructor does not close it again.
  if (::close(out.release()) != 0) throw errno_error(errno, dst);
}

void copy_file_keep_atomic(const fs::path& src, const fs::path& dst) {
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) throw errno_error(errno, src);
  struct stat src_st;
  if (::fstat(in.get(), &src_st) != 0) throw errno_error(errno, src);
  // The library may lie inside the output folder: a copy onto its own source
  // must not replace it.
  struct stat dst_st;
  // stat follows links, so a link at dst that points to src counts as the same file.
  if (::stat(dst.c_str(), &dst_st) == 0 && same_file(dst_st, src_st)) return;
  std::string tmp = dst.native() + ".tmp-XXXXXX";
  // mkostemp creates the file with mode 0600. copy_contents then applies src's mode.
  Fd out(::mkostemp(tmp.data(), O_CLOEXEC));
  if (out.get() < 0) throw errno_error(errno, dst);
  try {
    copy_contents(in.get(), src_st, out.get(), src, dst);
    if (::close(out.release()) != 0) throw errno_error(errno, dst);
    // rename replaces whatever entry is at dst, including a link, instead of writing through it.
    if (::rename(tmp.c_str(), dst.c_str()) != 0) throw errno_error(errno, dst);
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
}

namespace {

// A folder we may not read, or one that went away or was swapped for
// something else while we walked: skipped without a message.
bool is_unreadable(int err) {
  return err == EACCES || err == EPERM || err == ENOENT || err == ENOTDIR || err == ELOOP;
}

struct DirCloser {
  DIR* dir;
  // closedir also closes the descriptor that fdopendir took over.
  ~DirCloser() { ::closedir(dir); }
};

using Visit = std::function<void(const std::string& folder, std::string_view name)>;

// Walks the open folder `fd` (taken over) whose path is `folder`.
void walk(int fd, const std::string& folder, FileNameFilter wanted, const Visit& visit) {
  // fdopendir takes ownership of fd only on success, so a failure closes it here.
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    int err = errno;
    ::close(fd);
    throw errno_error(err, folder);
  }
  DirCloser closer{dir};
  std::vector<std::string> subfolders;
  for (;;) {
    // readdir returns null both at the end and on error, and errno is the only way to tell the two
    // apart.
    errno = 0;
    const dirent* ent = ::readdir(dir);
    if (!ent) {
      if (errno != 0) throw errno_error(errno, folder);
      break;
    }
    const char* name = ent->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    std::string_view view(name);
    unsigned char type = ent->d_type;
    // Some file systems leave d_type unknown. fstatat without following links then gives the real
    // type, and other kinds fall through as unknown and are skipped.
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // removed while we listed
        throw errno_error(errno, folder + "/" + name);
      }
      type = S_ISDIR(st.st_mode)   ? DT_DIR
             : S_ISREG(st.st_mode) ? DT_REG
             : S_ISLNK(st.st_mode) ? DT_LNK
                                   : DT_UNKNOWN;
    }
    if (type == DT_DIR) {
      // Subfolders are visited only after the listing ends, so a folder's files come first. Its
      // DIR stays open during the descent, so open descriptors grow with depth.
      subfolders.emplace_back(view);
    } else if (type == DT_REG) {
      if (wanted(view)) visit(folder, view);
    } else if (type == DT_LNK && wanted(view)) {
      // A link to a file counts as that file; links to folders are not
      // entered, and dangling links are not files.
      struct stat st;
      // Following the link here lets a dangling link, or a link to a folder or device, fail the
      // test and be skipped.
      if (::fstatat(fd, name, &st, 0) == 0 && S_ISREG(st.st_mode)) visit(folder, view);
    }
  }
  for (const auto& sub : subfolders) {
    std::string path = folder;
    // This avoids a double slash when folder is "/".
    if (path.empty() || path.back() != '/') path.push_back('/');
    path.append(sub);
    // With O_NOFOLLOW, a folder swapped for a link fails with ELOOP, which is_unreadable treats as
    // skippable.
    int sub_fd = ::openat(fd, sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub_fd < 0) {
      if (is_unreadable(errno)) continue;
      throw errno_error(errno, path);
    }
    walk(sub_fd, path, wanted, visit);
  }
}

}  // namespace

void walk_files(const fs::path& root, FileNameFilter wanted, const Visit& visit) {
  const std::string& folder = root.native();
  // The root is opened without O_NOFOLLOW, so a root that is a link to a folder is walked.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (is_unreadable(errno)) return;
    throw errno_error(errno, folder);
  }
  walk(fd, folder, wanted, visit);
}

}  // namespace tessaloom::core
