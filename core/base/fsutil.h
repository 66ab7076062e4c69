// The platform layer: home and state folders, the folder walk, the file copy,
// atomic writes, and the one shape of a file-system failure. Linux only; a
// port brings its own tested layer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/base/error.h"

namespace tessaloom::core {

// The one message of a file-system failure: "{cause}: '{path}'", the cause
// being the system's own words, e.g. "No such file or directory: '/sets/10030-1'".
Error fs_error(std::string_view cause, const std::filesystem::path& path);
Error fs_error(const std::error_code& ec, const std::filesystem::path& path);
// The same for a failed system call: the cause is strerror(err).
Error errno_error(int err, const std::filesystem::path& path);

// The user's home folder: $HOME when it is set and not empty, else the home
// folder of the account in the password database. Throws Error "The home
// folder is unknown (HOME is not set)" when neither gives one: a guess such as
// the current folder would put caches and downloads where nobody looks.
std::filesystem::path home_dir();

// The program's state folders under the home folder, read at each call (so a
// test that points HOME elsewhere gets its own). Throw like home_dir().
namespace state {
std::filesystem::path json_cache();  // ~/.tessaloom/cache: Rebrickable answers, colors.json
std::filesystem::path stl_cache();   // ~/.tessaloom/stl_cache: parts server downloads
std::filesystem::path ldraw_stl();   // ~/.tessaloom/ldraw_stl: STLs converted from LDraw
}  // namespace state

// Copies `src` over `dst` (created or overwritten) in the kernel where it can,
// then gives `dst` the permission bits and access/modification times of `src`.
// Copying a file onto itself leaves it as it is. Throws fs_error naming the
// file that failed.
void copy_file_keep(const std::filesystem::path& src, const std::filesystem::path& dst);

// As copy_file_keep, but the bytes go into a temporary file beside `dst`
// ("{dst}.tmp-XXXXXX") that is renamed over `dst` once complete, so that a
// kill or a full volume never leaves a partial file under `dst`. Copying a
// file onto itself (or onto a link to it) leaves it as it is; a link at `dst`
// to anything else is replaced, never written through. Throws fs_error naming
// `dst` or `src`; the temporary file is removed.
void copy_file_keep_atomic(const std::filesystem::path& src, const std::filesystem::path& dst);

// Walks the folder tree under `root` and calls `visit(folder, name)` for each
// regular file (or link to one) whose name `wanted` accepts; `folder` is the
// path of its folder as text, `root` first. Order: a folder's own files in
// listing order, then each of its sub-folders in listing order (depth first).
// Links to folders are not entered; folders that cannot be read (or went away
// during the walk) are skipped, `root` too. Any other failure throws fs_error.
using FileNameFilter = bool (*)(std::string_view name);
void walk_files(const std::filesystem::path& root, FileNameFilter wanted,
                const std::function<void(const std::string& folder, std::string_view name)>& visit);

// Writes `data` to a new temporary file beside `dest` and renames it over
// `dest` once complete, so `dest` never holds a partial file. Throws Error
// with the system's message on failure (the temporary file is removed).
void write_file_atomic(const std::filesystem::path& dest, std::string_view data);

// A fresh, unused path beside `dest` for a temporary file ("{dest}.tmp-XXXXXX");
// the file is created empty so that the name stays reserved.
std::filesystem::path make_temp_beside(const std::filesystem::path& dest);

// A fresh, empty folder beside `dest` ("{dest}{marker}XXXXXX", made like
// mkdtemp's) with the permission bits of a newly made folder, not mkdtemp's 0700:
// it may become `dest` itself.
std::filesystem::path make_temp_folder_beside(const std::filesystem::path& dest, std::string_view marker);

// Whether `name` is that of a temporary made beside `head` with `marker`:
// "{head}{marker}" and six letters or digits. `head` is empty when any will do;
// `head_out`, when given, receives the head of a match.
bool is_temp_name(std::string_view name, std::string_view marker, std::string_view head = {},
                  std::string_view* head_out = nullptr);

// Puts the folder `from` in the place of `dest` (a folder or a link, which must
// exist) and gives the path where the old `dest` now is: a fresh name beside
// `dest` made with `aside_marker`, for the caller to remove. The two trade
// places in one step where the file system can (renameat2 RENAME_EXCHANGE),
// so `dest` never goes missing; elsewhere the old one is renamed aside first,
// and renamed back if `from` cannot follow. Throws fs_error.
std::filesystem::path exchange_folder(const std::filesystem::path& from, const std::filesystem::path& dest,
                                      std::string_view aside_marker);

// A folder that goes with all it holds when the object goes, unless it was
// released first: the unfinished work of a step that may fail or be stopped.
// A folder that cannot be removed is logged as a warning to the logger named
// `log_name`: "Could not remove {description} {path}: {cause}", or without
// the description when it is empty.
class ScratchFolder {
 public:
  explicit ScratchFolder(std::string log_name, std::string description = {});
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  // Takes charge of the folder `path`; one held before, if another, is removed.
  void hold(std::filesystem::path path);
  // Lets the folder stay: gives its path and holds none from then on.
  std::filesystem::path release();
  // The folder held; empty when none.
  const std::filesystem::path& path() const { return path_; }

 private:
  void remove_held();

  std::string log_name_;
  std::string description_;
  std::filesystem::path path_;
};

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
