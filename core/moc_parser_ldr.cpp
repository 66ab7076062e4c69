// LDraw models (.ldr, also inside Studio .io archives).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "core/color_tables.h"
#include "core/error.h"
#include "core/fsutil.h"
#include "core/moc_parser.h"
#include "core/moc_parser_internal.h"
#include "core/text.h"

namespace tessaloom::core {

namespace fs = std::filesystem;
using namespace moc_detail;

namespace {

constexpr int MAIN_COLOUR = 16;    // "the colour of the placing reference"
constexpr int MAX_NESTING = 1000;  // sub-models inside sub-models

inline bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// A type-1 line: the part number (the stem of the referenced name), the whole
// referenced name (everything from the fifteenth token on) and the colour.
struct Ref {
  std::string_view part;
  std::string_view target;
  int colour = 0;
};

// The stem of a referenced file: its last path component ("/" or "\")
// without its last extension. LDraw file names may hold blanks ("8002 -
// 6643.dat"), so a dot followed by a blank starts no extension.
std::string_view stem_of(std::string_view name) {
  while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
  if (auto sep = name.find_last_of("/\\"); sep != std::string_view::npos) name.remove_prefix(sep + 1);
  std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0 && dot + 1 < name.size() &&
      name.find_first_of(" \t", dot) == std::string_view::npos)
    name = name.substr(0, dot);
  return name;
}

// Reads a trimmed line that begins with "1 ". Nothing for fewer than 15 tokens.
std::optional<Ref> read_type1(std::string_view line) {
  std::string_view colour_token;
  std::size_t target_start = 0;
  int count = 0;
  std::size_t i = 0;
  const std::size_t n = line.size();
  while (i < n) {
    while (i < n && is_space(line[i])) ++i;
    if (i == n) break;
    std::size_t start = i;
    while (i < n && !is_space(line[i])) ++i;
    ++count;
    if (count == 2) {
      colour_token = line.substr(start, i - start);
    } else if (count == 15) {
      target_start = start;
      break;
    }
  }
  if (count < 15) return std::nullopt;
  Ref ref;
  switch (parse_int(colour_token, ref.colour)) {
    case IntStatus::ok:
      break;
    case IntStatus::invalid:
      throw Error(fmt::format("Invalid colour number in LDR file: '{}'", colour_token));
    case IntStatus::out_of_range:
      throw Error(fmt::format("Colour number out of range in LDR file: '{}'", colour_token));
  }
  // The reference is the rest of the line, blanks and all (the caller
  // trimmed the line).
  ref.target = line.substr(target_start);
  ref.part = stem_of(ref.target);
  return ref;
}

// Parts counted per (part number, colour code) in order of first occurrence.
class PairCounter {
 public:
  struct Entry {
    std::string part;
    int colour;
    long long count;
  };

  void add(std::string_view part, int colour, long long count) {
    key_.assign(part);
    key_.push_back('\0');
    key_.append(reinterpret_cast<const char*>(&colour), sizeof colour);
    auto [it, inserted] = index_.try_emplace(key_, entries_.size());
    if (inserted) {
      entries_.push_back({std::string(part), colour, 0});
    }
    Entry& e = entries_[it->second];
    // Both terms are at most INT_MAX times the line count here, far from the
    // end of long long.
    e.count += count;
    if (e.count > INT_MAX)
      throw Error(fmt::format("Too many pieces in LDR file: more than {} of part {} in colour {}.", INT_MAX,
                              part, colour));
  }
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::string key_;
  std::unordered_map<std::string, std::size_t> index_;
  std::vector<Entry> entries_;
};

bool is_type1(std::string_view line) {
  return line.size() >= 2 && line[0] == '1' && line[1] == ' ';
}

// Calls `fn(text)` for consecutive pieces of the file that end at a line end
// (the last one at the end of the file), reading it once through a small
// buffer; stops when `fn` returns false.
template <typename Fn>
void read_in_pieces(const fs::path& path, Fn&& fn) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    read_bytes(path);  // throws the system's error
    throw Error(fmt::format("Cannot open '{}'", path_to_utf8(path)));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::string buffer(1 << 20, '\0');
  std::size_t held = 0;  // bytes of an unfinished line carried over
  while (true) {
    if (held == buffer.size()) buffer.resize(buffer.size() * 2);  // a very long line
    const ssize_t n = ::read(fd, buffer.data() + held, buffer.size() - held);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error(fmt::format("{}: '{}'", std::strerror(errno), path_to_utf8(path)));
    if (n == 0) {
      if (held) fn(std::string_view(buffer.data(), held));
      return;
    }
    const std::size_t filled = held + static_cast<std::size_t>(n);
    // Up to the last "\n": no line and no UTF-8 sequence is cut there.
    const std::string_view data(buffer.data(), filled);
    const std::size_t last = data.rfind('\n');
    if (last == std::string_view::npos) {
      held = filled;
      continue;
    }
    if (!fn(data.substr(0, last + 1))) return;
    held = filled - (last + 1);
    std::memmove(buffer.data(), buffer.data() + last + 1, held);
  }
}

// ------------------------------------------------ documents with sub-models

// A "0 FILE" block. Blocks whose !LDRAW_ORG header names a part type (Part,
// Subpart, Primitive, …; not Model) are parts embedded in the document: a
// reference to one counts as that part and is not expanded.
struct Block {
  std::string_view name;
  bool is_part = false;
  bool typed = false;
  std::vector<Ref> refs;
};

// Sub-model names compare the way LDraw compares file names: letter case
// ignored (ASCII), "\" and "/" the same.
std::string normalize_name(std::string_view name) {
  std::string out = to_lower_ascii(trim_ascii(name));
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

// The meta command of a trimmed type-0 line ("FILE", "NOFILE", "!LDRAW_ORG")
// and the text after it.
bool meta_command(std::string_view line, std::string_view& command, std::string_view& rest) {
  if (line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);  // Studio starts its files with a BOM
  if (line.size() < 2 || line[0] != '0' || !is_space(line[1])) return false;
  std::size_t i = 1;
  while (i < line.size() && is_space(line[i])) ++i;
  std::size_t start = i;
  while (i < line.size() && !is_space(line[i])) ++i;
  command = line.substr(start, i - start);
  rest = trim_ascii(line.substr(i));
  return true;
}

class Document {
 public:
  explicit Document(std::string_view text) {
    blocks_.emplace_back();  // lines before the first "0 FILE"
    bool active = true;
    for_each_line(text, [&](std::string_view raw) {
      std::string_view line = trim_ascii(raw);
      std::string_view command, rest;
      if (meta_command(line, command, rest)) {
        if (command == "FILE") {
          blocks_.emplace_back().name = rest;
          names_.try_emplace(normalize_name(rest), blocks_.size() - 1);  // the first definition wins
          active = true;
        } else if (command == "NOFILE") {
          active = false;
        } else if ((command == "!LDRAW_ORG" || command == "LDRAW_ORG") && active && !blocks_.back().typed) {
          std::string type = to_lower_ascii(rest.substr(0, rest.find_first_of(" \t")));
          if (type.rfind("unofficial_", 0) == 0) type.erase(0, 11);
          blocks_.back().typed = true;
          blocks_.back().is_part = !type.empty() && type != "model";
        }
        return;
      }
      if (active && is_type1(line)) {
        if (auto ref = read_type1(line)) blocks_.back().refs.push_back(*ref);
      }
    });
  }

  PairCounter expand() {
    flat_.assign(blocks_.size(), std::nullopt);
    visiting_.assign(blocks_.size(), false);
    // The first model: the lines before the first "0 FILE" when there are
    // any, else the first "0 FILE" block.
    const std::size_t first = blocks_[0].refs.empty() ? 1 : 0;
    return flatten(first);
  }

 private:
  const std::vector<PairCounter::Entry>& flat(std::size_t b) {
    if (!flat_[b]) flat_[b] = flatten(b).entries();
    return *flat_[b];
  }

  PairCounter flatten(std::size_t b) {
    if (path_.size() >= MAX_NESTING)
      throw Error(fmt::format("LDR file nests sub-models more than {} levels deep.", MAX_NESTING));
    visiting_[b] = true;
    path_.push_back(b);
    // The references to sub-models are counted per (sub-model, colour) first,
    // so that each sub-model's pieces are added once, multiplied: adding them
    // once per reference made many references to a large sub-model quadratic.
    // A group is added where its first reference stands, which keeps the
    // order of first occurrence.
    const std::vector<Ref>& refs = blocks_[b].refs;
    std::vector<std::optional<std::size_t>> targets(refs.size());
    std::unordered_map<std::uint64_t, long long> uses;
    for (std::size_t i = 0; i < refs.size(); ++i) {
      auto it = names_.find(normalize_name(refs[i].target));
      if (it == names_.end() || blocks_[it->second].is_part) continue;
      targets[i] = it->second;
      ++uses[group_key(it->second, refs[i].colour)];
    }
    PairCounter counter;
    for (std::size_t i = 0; i < refs.size(); ++i) {
      const Ref& ref = refs[i];
      if (!targets[i]) {
        counter.add(ref.part, ref.colour, 1);
        continue;
      }
      const std::size_t sub = *targets[i];
      auto group = uses.find(group_key(sub, ref.colour));
      if (group->second == 0) continue;  // added with the group's first reference
      if (visiting_[sub]) throw_cycle(sub);
      const long long times = std::exchange(group->second, 0);
      for (const auto& e : flat(sub))
        counter.add(e.part, e.colour == MAIN_COLOUR ? ref.colour : e.colour, e.count * times);
    }
    path_.pop_back();
    visiting_[b] = false;
    return counter;
  }

  static std::uint64_t group_key(std::size_t sub, int colour) {
    return (static_cast<std::uint64_t>(sub) << 32) | static_cast<std::uint32_t>(colour);
  }

  [[noreturn]] void throw_cycle(std::size_t sub) {
    std::string chain;
    bool in_cycle = false;
    for (std::size_t b : path_) {
      if (b == sub) in_cycle = true;
      if (in_cycle) chain += fmt::format("{} → ", blocks_[b].name);
    }
    chain += blocks_[sub].name;
    throw Error(fmt::format("LDR file has a sub-model that contains itself: {}", chain));
  }

  std::vector<Block> blocks_;
  std::unordered_map<std::string, std::size_t> names_;
  std::vector<std::optional<std::vector<PairCounter::Entry>>> flat_;
  std::vector<bool> visiting_;
  std::vector<std::size_t> path_;
};

// ------------------------------------------------ .io archives

std::string zip_message(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string message = zip_error_strerror(&error);
  zip_error_fini(&error);
  return message;
}

struct ZipArchive {
  zip_t* handle = nullptr;
  ~ZipArchive() {
    if (handle) zip_discard(handle);
  }
};

struct ZipEntry {
  zip_file_t* handle = nullptr;
  ~ZipEntry() {
    if (handle) zip_fclose(handle);
  }
};

// A new file in the system temp folder with a unique name; removed when the
// object goes away, whatever happened in between.
class TempLdrFile {
 public:
  TempLdrFile() {
    std::string pattern = path_to_utf8(fs::temp_directory_path() / "tessaloom-io-XXXXXX.ldr");
    fd_ = ::mkstemps(pattern.data(), 4);
    if (fd_ < 0) throw Error(fmt::format("Cannot create a temporary file: {}", std::strerror(errno)));
    path_ = pattern;
  }
  ~TempLdrFile() {
    close();
    std::error_code ec;
    fs::remove(path_, ec);
  }
  TempLdrFile(const TempLdrFile&) = delete;
  TempLdrFile& operator=(const TempLdrFile&) = delete;

  void write(const char* data, std::size_t size) {
    while (size > 0) {
      ssize_t n = ::write(fd_, data, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw Error(
            fmt::format("Cannot write the temporary file {}: {}", path_to_utf8(path_), std::strerror(errno)));
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  const fs::path& path() const { return path_; }

 private:
  int fd_ = -1;
  fs::path path_;
};

}  // namespace

std::vector<MocPart> parse_ldr(const fs::path& path) {
  const ColorTable defs = _load_ldraw_color_info();

  // A plain model is counted while it is read. A document that turns out to
  // define sub-models ("0 FILE") is read whole and expanded instead.
  std::optional<PairCounter> counted(std::in_place);
  bool sub_models = false;
  read_in_pieces(path, [&](std::string_view piece) {
    std::string cleaned;  // byte sequences that are not UTF-8 are dropped
    if (!valid_utf8(piece)) {
      cleaned = drop_invalid_utf8(std::string(piece));
      piece = cleaned;
    }
    for_each_line(piece, [&](std::string_view raw) {
      if (sub_models) return;
      std::string_view line = trim_ascii(raw);
      if (is_type1(line)) {
        if (auto ref = read_type1(line)) counted->add(ref->part, ref->colour, 1);
        return;
      }
      std::string_view command, rest;
      if (meta_command(line, command, rest) && command == "FILE") sub_models = true;
    });
    return !sub_models;
  });
  if (sub_models) {
    const std::string text = drop_invalid_utf8(read_bytes(path));
    counted = Document(text).expand();
  }

  std::vector<MocPart> parts;
  parts.reserve(counted->entries().size());
  for (const auto& e : counted->entries()) {
    MocPart part;
    part.part_num = e.part;
    const ColorEntry* def = defs.find(e.colour);
    part.color_name = def ? def->name : fmt::format("Color {}", e.colour);
    if (def) {
      part.color_hex = def->hex;
    } else if (const std::string* hex = LDRAW_COLOR_HEX.find(e.colour)) {
      part.color_hex = *hex;
    } else {
      part.color_hex = "CCCCCC";
    }
    part.quantity = static_cast<int>(e.count);
    parts.push_back(std::move(part));
  }
  if (parts.empty()) throw Error("No parts found in LDR file.");
  return parts;
}

std::vector<MocPart> parse_io(const fs::path& path) {
  const std::string file = path_to_utf8(path.filename());
  std::optional<TempLdrFile> temp;
  {
    ZipArchive archive;
    int code = 0;
    archive.handle = zip_open(path.c_str(), ZIP_RDONLY, &code);
    if (!archive.handle) {
      std::error_code ec;
      if (!fs::exists(path, ec)) read_bytes(path);  // the system's "No such file or directory"
      throw Error(fmt::format("Cannot open {} as a ZIP archive: {}", file, zip_message(code)));
    }
    const zip_int64_t count = zip_get_num_entries(archive.handle, 0);
    zip_int64_t chosen = -1;
    std::string entry_name;
    for (zip_int64_t i = 0; i < count && chosen < 0; ++i) {
      const char* name = zip_get_name(archive.handle, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
      if (!name) continue;
      std::string lower = to_lower_ascii(name);
      if (lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".ldr") == 0) {
        chosen = i;
        entry_name = name;
      }
    }
    if (chosen < 0) throw Error("No .ldr file found inside .io archive.");

    auto entry_error = [&](const char* what) {
      return Error(fmt::format("Cannot read {} inside {}: {}", entry_name, file, what));
    };
    // Studio before 2.24 saved its files with a password that only Studio
    // knows; tell the user how to get a file we can read.
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive.handle, static_cast<zip_uint64_t>(chosen), 0, &stat) == 0 &&
        (stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE)
      throw Error(
          fmt::format("{} was saved encrypted by BrickLink Studio; re-save it in Studio 2.24 or later, "
                      "or export it as LDraw.",
                      file));
    ZipEntry entry;
    entry.handle = zip_fopen_index(archive.handle, static_cast<zip_uint64_t>(chosen), 0);
    if (!entry.handle) throw entry_error(zip_error_strerror(zip_get_error(archive.handle)));
    temp.emplace();
    std::vector<char> buffer(1 << 16);
    while (true) {
      zip_int64_t n = zip_fread(entry.handle, buffer.data(), buffer.size());
      if (n < 0) throw entry_error(zip_error_strerror(zip_file_get_error(entry.handle)));
      if (n == 0) break;
      temp->write(buffer.data(), static_cast<std::size_t>(n));
    }
    temp->close();
  }
  return parse_ldr(temp->path());
}

}  // namespace tessaloom::core
