/*
 * Indexes a folder tree of STL files by the part number found in each file name, and looks parts
 * up by that number. Library::scan clears the index, then walks the normalised root with
 * ends_with_stl as the filter; Indexer files each match under its lower-cased part number. find
 * splits the matches for a number into names containing "with_supports" and the rest, and returns
 * the preferred group, or the other group when the preferred one is empty.
 */
#include "core/sources/library.h"
#include "core/sources/library_internal.h"

#include <system_error>
#include <utility>

#include "core/base/error.h"
#include "core/base/fsutil.h"
#include "core/base/text.h"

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

bool ends_with_stl(std::string_view name) {
  if (name.size() < 4) return false;
  const char* e = name.data() + name.size() - 4;
  return e[0] == '.' && lower(e[1]) == 's' && lower(e[2]) == 't' && lower(e[3]) == 'l';
}

// The path in its usual written form: "." components and repeated or trailing
// separators dropped, native separators. ".." stays (no file-system access).
fs::path normal_form(const fs::path& p) {
  fs::path out;
  for (const auto& part : p) {
    if (part.empty() || part == ".") continue;
    out /= part;
  }
  // A path made only of "." or separators becomes ".", so the walk starts in the current folder
  // instead of an empty path.
  if (out.empty()) out = ".";
  out.make_preferred();
  return out;
}

// Adds one file to the index when its name carries a part number.
class Indexer {
 public:
  explicit Indexer(std::unordered_map<std::string, std::vector<LibraryPart>>& parts) : parts_(parts) {}

  void add(const std::string& folder, std::string_view name) {
    auto part_num = detail::extract_part_num(name);
    if (!part_num) return;
    key_.assign(*part_num);
    // The lower-cased key makes "3001PR" and "3001pr" share one list, matching the lower-casing in
    // find.
    for (char& c : key_) c = lower(c);
    std::string full;
    full.reserve(folder.size() + 1 + name.size());
    full.append(folder);
    if (full.empty() || full.back() != '/') full.push_back('/');
    full.append(name);
    parts_[key_].push_back(LibraryPart{std::move(*part_num), fs::path(std::move(full)), std::string(name)});
  }

 private:
  std::unordered_map<std::string, std::vector<LibraryPart>>& parts_;
  std::string key_;
};

}  // namespace

// Drops a trailing ".stl" in any case, then tests each run of letters and digits in order; the
// first run that fits is returned as written, without lower-casing.
std::optional<std::string> detail::extract_part_num(std::string_view filename) {
  std::string_view s = filename;
  if (ends_with_stl(s)) s.remove_suffix(4);
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    while (i < n && !is_alnum(s[i])) ++i;
    const std::size_t start = i;
    while (i < n && is_alnum(s[i])) ++i;
    // An empty run happens only when the rest is all separators, so the scan stops there.
    if (start == i) break;
    std::size_t j = start;
    while (j < i && is_digit(s[j])) ++j;
    std::size_t k = j;
    while (k < i && is_letter(s[k])) ++k;
    // A run fits when it has at least three leading digits, then at most three letters, then
    // nothing else: in "brick_3001pr.stl", "brick" fails for lack of digits and "3001pr" is
    // returned, while "ab3001" and "3001abcd" never fit.
    if (j - start >= 3 && k == i && k - j <= 3) return std::string(s.substr(start, i - start));
  }
  return std::nullopt;
}

void Library::scan() {
  parts.clear();
  Indexer indexer(parts);
  walk_files(normal_form(root), ends_with_stl,
             [&indexer](const std::string& folder, std::string_view name) { indexer.add(folder, name); });
}

std::vector<LibraryPart> Library::find(const std::string& part_num, bool prefer_supports) {
  std::string key = to_lower_ascii(part_num);
  auto it = parts.find(key);
  if (it == parts.end()) return {};
  std::vector<LibraryPart> supports, plain;
  for (const auto& p : it->second) {
    if (to_lower_ascii(p.filename).find("with_supports") != std::string::npos)
      supports.push_back(p);
    else
      plain.push_back(p);
  }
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
  // The error_code overload keeps is_directory from throwing, so a missing or unreachable root
  // gets this message.
  if (!fs::is_directory(root, ec)) throw Error("Directory not found: " + path_to_utf8(normal_form(root)));
  Library library(root);
  library.scan();
  return library;
}

}  // namespace tessaloom::core
