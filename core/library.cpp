/*
 * Indexes a folder tree of STL files by part number. walk_tree visits each folder below the root
 * and hands every file whose name ends in ".stl" to an Indexer, which files it under its
 * lowercased part number when the name carries one. On POSIX the walk holds directory descriptors
 * and opens each subfolder relative to its parent with O_NOFOLLOW, so links to folders are never
 * entered; elsewhere std::filesystem iterators do the walk. Folders that cannot be read or that
 * vanish are skipped, and other errors throw Error. find then chooses between files named
 * "with_supports" and the rest.
 */
#include "core/library.h"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "core/error.h"
#include "core/fsutil.h"
#include "core/text.h"

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tessaloom::core {

namespace fs = std::filesystem;

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_alnum(char c) {
  return is_digit(c) || is_letter(c);
}
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Case-insensitive suffix test: "a.STL" and "x.Stl" pass, "stl" (three characters) does not.
bool ends_with_stl(std::string_view name) {
  if (name.size() < 4) return false;
  const char* e = name.data() + name.size() - 4;
  return e[0] == '.' && lower(e[1]) == 's' && lower(e[2]) == 't' && lower(e[3]) == 'l';
}

// The path in its usual written form: "." components and repeated or trailing
// separators dropped, native separators. ".." stays (no file-system access).
fs::path normal_form(const fs::path& p) {
  // Example: "lib/./parts//" gives "lib/parts", because empty and "." components are skipped; an
  // input with no components at all gives ".".
  fs::path out;
  for (const auto& part : p) {
    if (part.empty() || part == ".") continue;
    out /= part;
  }
  if (out.empty()) out = ".";
  out.make_preferred();
  return out;
}

// Adds one file to the index when its name carries a part number.
class Indexer {
 public:
  explicit Indexer(std::unordered_map<std::string, std::vector<LibraryPart>>& parts) : parts_(parts) {}

  void add(const std::string& folder, std::string_view name) {
    auto part_num = _extract_part_num(name);
    if (!part_num) return;
    // The key is lowercased so that find, which lowercases its query, matches regardless of case;
    // the file keeps its part number as written.
    key_.assign(*part_num);
    for (char& c : key_) c = lower(c);
    std::string full;
    full.reserve(folder.size() + 1 + name.size());
    full.append(folder);
    // The check keeps a root of "/" from producing "//name".
    if (full.empty() || full.back() != '/') full.push_back('/');
    full.append(name);
#ifdef _WIN32
    fs::path path = path_from_utf8(full);
#else
    fs::path path(std::move(full));
#endif
    // Files sharing a part number pile up in one vector, in walk order; nothing is deduplicated.
    parts_[key_].push_back(LibraryPart{std::move(*part_num), std::move(path), std::string(name)});
  }

 private:
  std::unordered_map<std::string, std::vector<LibraryPart>>& parts_;
  std::string key_;
};

#ifndef _WIN32

[[noreturn]] void fail(int err, const std::string& path) {
  throw Error(std::string(std::strerror(err)) + ": '" + path + "'");
}

// A folder we may not read, or one that went away or was swapped for
// something else while we walked: skipped without a message.
bool is_unreadable(int err) {
  return err == EACCES || err == EPERM || err == ENOENT || err == ENOTDIR || err == ELOOP;
}

struct DirCloser {
  DIR* dir;
  ~DirCloser() { ::closedir(dir); }
};

// Walks the open folder `fd` (taken over) whose path is `folder`.
void walk(int fd, const std::string& folder, Indexer& indexer) {
  // On success fdopendir owns fd and DirCloser closes it; on failure it must be closed here.
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    int err = errno;
    ::close(fd);
    fail(err, folder);
  }
  DirCloser closer{dir};
  std::vector<std::string> subfolders;
  for (;;) {
    // errno is cleared so that a null from readdir can be told apart: end of listing leaves it
    // zero, a read error sets it.
    errno = 0;
    const dirent* ent = ::readdir(dir);
    if (!ent) {
      if (errno != 0) fail(errno, folder);
      break;
    }
    const char* name = ent->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    std::string_view view(name);
    unsigned char type = ent->d_type;
    // Some file systems leave d_type unset; fstatat without following links recovers the type, and
    // an entry removed meanwhile is skipped.
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // removed while we listed
        fail(errno, folder + "/" + name);
      }
      type = S_ISDIR(st.st_mode)   ? DT_DIR
             : S_ISREG(st.st_mode) ? DT_REG
             : S_ISLNK(st.st_mode) ? DT_LNK
                                   : DT_UNKNOWN;
    }
    // Subfolders are listed first and entered after the listing ends; the parent stays open
    // meanwhile, so one descriptor is held per level of depth.
    if (type == DT_DIR) {
      subfolders.emplace_back(view);
    } else if (type == DT_REG) {
      if (ends_with_stl(view)) indexer.add(folder, view);
    } else if (type == DT_LNK && ends_with_stl(view)) {
      // A link to a file counts as that file; links to folders are not
      // entered, and dangling links are not files.
      struct stat st;
      if (::fstatat(fd, name, &st, 0) == 0 && S_ISREG(st.st_mode)) indexer.add(folder, view);
    }
  }
  for (const auto& sub : subfolders) {
    std::string path = folder;
    if (path.empty() || path.back() != '/') path.push_back('/');
    path.append(sub);
    // With O_NOFOLLOW a subfolder replaced by a link fails with ELOOP, which is_unreadable skips.
    int sub_fd = ::openat(fd, sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub_fd < 0) {
      if (is_unreadable(errno)) continue;
      fail(errno, path);
    }
    walk(sub_fd, path, indexer);
  }
}

void walk_tree(const fs::path& root, Indexer& indexer) {
  const std::string& folder = root.native();
  // The root is opened without O_NOFOLLOW, so a root given as a link to a folder is walked.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (is_unreadable(errno)) return;
    fail(errno, folder);
  }
  walk(fd, folder, indexer);
}

#else

void walk_folder(const fs::path& folder, Indexer& indexer) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    if (ec == std::errc::permission_denied || ec == std::errc::no_such_file_or_directory ||
        ec == std::errc::not_a_directory)
      return;
    throw Error(ec.message() + ": '" + path_to_utf8(folder) + "'");
  }
  const std::string folder_text = path_to_utf8(folder);
  std::vector<fs::path> subfolders;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const auto& entry = *it;
    std::string name = path_to_utf8(entry.path().filename());
    // The link test comes first: is_regular_file follows the link, so a link to an STL file
    // counts, while a link to a folder is never treated as a subfolder.
    if (entry.is_symlink(ec)) {
      if (ends_with_stl(name) && entry.is_regular_file(ec)) indexer.add(folder_text, name);
    } else if (entry.is_directory(ec)) {
      subfolders.push_back(entry.path());
    } else if (entry.is_regular_file(ec) && ends_with_stl(name)) {
      indexer.add(folder_text, name);
    }
  }
  // An error while advancing ends the loop and is raised only after it.
  if (ec) throw Error(ec.message() + ": '" + folder_text + "'");
  for (const auto& sub : subfolders) walk_folder(sub, indexer);
}

void walk_tree(const fs::path& root, Indexer& indexer) {
  walk_folder(root, indexer);
}

#endif

}  // namespace

// Takes the first alphanumeric run made of at least three digits followed by at most three letters
// and nothing else. Example: "brick_3001b_v2.stl" gives runs "brick" (no digits) and then "3001b"
// (4 digits, 1 letter), which is returned; "12ab34" would fail because letters are followed by
// digits.
std::optional<std::string> _extract_part_num(std::string_view filename) {
  std::string_view s = filename;
  if (ends_with_stl(s)) s.remove_suffix(4);
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    while (i < n && !is_alnum(s[i])) ++i;
    const std::size_t start = i;
    while (i < n && is_alnum(s[i])) ++i;
    if (start == i) break;
    std::size_t j = start;
    while (j < i && is_digit(s[j])) ++j;
    std::size_t k = j;
    while (k < i && is_letter(s[k])) ++k;
    if (j - start >= 3 && k == i && k - j <= 3) return std::string(s.substr(start, i - start));
  }
  return std::nullopt;
}

void Library::scan() {
  parts.clear();
  Indexer indexer(parts);
  walk_tree(normal_form(root), indexer);
}

std::vector<LibraryPart> Library::find(const std::string& part_num, bool prefer_supports) {
  std::string key = to_lower_ascii(part_num);
  auto it = parts.find(key);
  if (it == parts.end()) return {};
  std::vector<LibraryPart> supports, plain;
  for (const auto& p : it->second) {
    // The marker is matched case-insensitively anywhere in the file name.
    if (to_lower_ascii(p.filename).find("with_supports") != std::string::npos)
      supports.push_back(p);
    else
      plain.push_back(p);
  }
  // The preferred group wins when it has files, otherwise the other group is returned; an unknown
  // part number gives an empty vector.
  if (prefer_supports) return supports.empty() ? plain : supports;
  return plain.empty() ? supports : plain;
}

std::map<std::string, std::size_t> Library::stats() const {
  std::size_t files = 0;
  for (const auto& [key, list] : parts) files += list.size();
  return {{"total_unique_parts", parts.size()}, {"total_files", files}};
}

Library load_library(const fs::path& root) {
  std::error_code ec;
  // The error code is swallowed, so a missing root and one that cannot be checked both throw
  // "Directory not found".
  if (!fs::is_directory(root, ec)) throw Error("Directory not found: " + path_to_utf8(normal_form(root)));
  Library library(root);
  library.scan();
  return library;
}

}  // namespace tessaloom::core
