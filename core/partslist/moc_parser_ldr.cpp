// LDraw models (.ldr, also inside Studio .io archives).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "core/base/error.h"
#include "core/base/fsutil.h"
#include "core/base/resources.h"
#include "core/base/text.h"
#include "core/base/zip_reader.h"
#include "core/partslist/color_tables.h"
#include "core/partslist/moc_parser.h"
#include "core/partslist/moc_parser_internal.h"

namespace tessaloom::core {

namespace fs = std::filesystem;
using namespace detail;

namespace {

constexpr int MAIN_COLOR = 16;    // "the colour of the placing reference"
constexpr int MAX_NESTING = 1000;  // sub-models inside sub-models

inline bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// A type-1 line: the part number (the stem of the referenced name), the whole
// referenced name (everything from the fifteenth token on) and the colour.
struct Ref {
  std::string_view part;
  std::string_view target;
  int color = 0;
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
  std::string_view color_token;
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
      color_token = line.substr(start, i - start);
    } else if (count == 15) {
      target_start = start;
      break;
    }
  }
  if (count < 15) return std::nullopt;
  Ref ref;
  switch (parse_int(color_token, ref.color)) {
    case IntStatus::ok:
      break;
    case IntStatus::invalid:
      throw Error(fmt::format("Invalid colour number in LDR file: '{}'", color_token));
    case IntStatus::out_of_range:
      throw Error(fmt::format("Colour number out of range in LDR file: '{}'", color_token));
  }
  // The reference is the rest of the line, blanks and all (the caller
  // trimmed the line).
  ref.target = line.substr(target_start);
  ref.part = stem_of(ref.target);
  return ref;
}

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
  std::string name;
  bool is_part = false;
  bool typed = false;
  // (target, colour) of each type-1 line, the target an index into the
  // document's targets.
  std::vector<std::pair<std::uint32_t, int>> refs;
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

// The names of the official library's primitives (p/*.dat, lower case),
// shipped with the program; read once.
const std::unordered_set<std::string>& primitive_names() {
  static const std::unordered_set<std::string> names = [] {
    std::unordered_set<std::string> out;
    const fs::path file = resource_path("ldraw/primitives.txt");
    std::error_code ec;
    if (!fs::exists(file, ec)) return out;
    try {
      for_each_line(read_bytes(file), [&](std::string_view line) {
        line = trim_ascii(line);
        if (!line.empty() && line[0] != '#') out.emplace(to_lower_ascii(line));
      });
    } catch (const Error&) {
      // Without the list only the primitive folders are recognised.
    }
    return out;
  }();
  return names;
}

// What a reference that is no sub-model of the document stands for.
enum class Kind : std::uint8_t {
  PART,
  MISSING_MODEL,  // a model file (.ldr, .mpd) that the document does not hold
  PRIMITIVE,      // an LDraw primitive (p/, p/8/, p/48/): geometry, not a piece
};

Kind kind_of(const std::string& normalized, std::string_view stem) {
  const std::string_view n = normalized;
  if (n.ends_with(".ldr") || n.ends_with(".mpd")) return Kind::MISSING_MODEL;
  if (n.starts_with("8/") || n.starts_with("48/") || n.starts_with("p/")) return Kind::PRIMITIVE;
  if (n.find('/') == std::string_view::npos && primitive_names().count(to_lower_ascii(stem)))
    return Kind::PRIMITIVE;
  return Kind::PART;
}

// Pieces counted per (item, colour) in order of first occurrence.
class PairCounter {
 public:
  struct Entry {
    std::uint32_t item;
    int color;
    long long count;
  };

  void add(std::uint32_t item, int color, long long count, const std::string& shown) {
    const std::uint64_t key = (static_cast<std::uint64_t>(item) << 32) | static_cast<std::uint32_t>(color);
    auto [it, inserted] = index_.try_emplace(key, entries_.size());
    if (inserted) entries_.push_back({item, color, 0});
    Entry& e = entries_[it->second];
    // Both terms are at most INT_MAX times the line count here, far from the
    // end of long long.
    e.count += count;
    if (e.count > INT_MAX)
      throw Error(fmt::format("Too many pieces in LDR file: more than {} of part {} in colour {}.", INT_MAX,
                              shown, color));
  }
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::unordered_map<std::uint64_t, std::size_t> index_;
  std::vector<Entry> entries_;
};

// An LDraw document read line by line, never held whole: the blocks with
// their references, each referenced name kept once.
class Document {
 public:
  Document() { blocks_.emplace_back(); }  // lines before the first "0 FILE"

  void line(std::string_view raw) {
    std::string_view line = trim_ascii(raw);
    if (is_type1(line)) {
      if (active_) {
        if (auto ref = read_type1(line))
          blocks_.back().refs.emplace_back(target_id(ref->target), ref->color);
      }
      return;
    }
    std::string_view command, rest;
    if (!meta_command(line, command, rest)) return;
    if (command == "FILE") {
      blocks_.emplace_back().name = std::string(rest);
      names_.try_emplace(normalize_name(rest), blocks_.size() - 1);  // the first definition wins
      active_ = true;
    } else if (command == "NOFILE") {
      active_ = false;
    } else if ((command == "!LDRAW_ORG" || command == "LDRAW_ORG") && active_ && !blocks_.back().typed) {
      std::string type = to_lower_ascii(rest.substr(0, rest.find_first_of(" \t")));
      if (type.rfind("unofficial_", 0) == 0) type.erase(0, 11);
      blocks_.back().typed = true;
      blocks_.back().is_part = !type.empty() && type != "model";
    }
  }

  // The document's parts and what was left out, expanded from its first
  // model: the lines before the first "0 FILE" when there are any, else the
  // first "0 FILE" block.
  MocList finish(const ColorTable& defs) {
    resolve_targets();
    flat_.assign(blocks_.size(), std::nullopt);
    visiting_.assign(blocks_.size(), false);
    const std::size_t first = blocks_[0].refs.empty() && blocks_.size() > 1 ? 1 : 0;
    const PairCounter counted = flatten(first);

    MocList list;
    // Left-out references per item, all colours together, in order of first
    // occurrence.
    std::vector<std::pair<std::uint32_t, long long>> left_out;
    std::unordered_map<std::uint32_t, std::size_t> left_out_at;
    for (const auto& e : counted.entries()) {
      const Item& item = items_[e.item];
      if (item.kind != Kind::PART) {
        auto [it, fresh] = left_out_at.try_emplace(e.item, left_out.size());
        if (fresh) left_out.emplace_back(e.item, 0);
        left_out[it->second].second += e.count;
        continue;
      }
      MocPart& part = list.parts.emplace_back();
      part.part_num = item.shown;
      const ColorEntry* def = defs.find(e.color);
      part.color_name = def ? def->name : fmt::format("Color {}", e.color);
      if (def) {
        part.color_hex = def->hex;
      } else if (const std::string* hex = LDRAW_COLOR_HEX.find(e.color)) {
        part.color_hex = *hex;
      } else {
        part.color_hex = "CCCCCC";
      }
      part.quantity = static_cast<int>(e.count);
    }
    for (const auto& [index, count] : left_out) {
      const Item& item = items_[index];
      const std::string times = count > 1 ? fmt::format(" x{}", count) : std::string();
      list.left_out.push_back(fmt::format(
          "{}: {}{}",
          item.kind == Kind::MISSING_MODEL ? "sub-model file not found" : "LDraw primitive, not a part",
          item.shown, times));
    }
    return list;
  }

 private:
  struct Target {
    std::string raw;                   // as the reference names it
    std::optional<std::size_t> block;  // the document's block of that name
    std::uint32_t item = 0;            // what it counts as, when it is no sub-model
  };
  // What references count as: a part number, a primitive's name or a missing
  // model file's path. Names that differ only where the counting does not
  // look ("3001.dat", "3001.DAT") are one item.
  struct Item {
    Kind kind;
    std::string shown;
  };

  std::uint32_t target_id(std::string_view raw) {
    auto [it, fresh] = target_ids_.try_emplace(std::string(raw), static_cast<std::uint32_t>(targets_.size()));
    if (fresh) {
      if (targets_.size() >= UINT32_MAX) throw Error("LDR file names too many different files.");
      targets_.push_back(Target{std::string(raw), std::nullopt, 0});
    }
    return it->second;
  }

  // Which block each name stands for, and what it counts as.
  void resolve_targets() {
    target_ids_ = {};  // no longer needed; its memory goes back now
    std::unordered_map<std::string, std::uint32_t> item_ids;
    for (Target& t : targets_) {
      const std::string normalized = normalize_name(t.raw);
      const std::string_view stem = stem_of(t.raw);
      Kind kind = Kind::PART;
      if (auto it = names_.find(normalized); it != names_.end()) {
        t.block = it->second;  // a part embedded in the document is a part whatever its name
      } else {
        kind = kind_of(normalized, stem);
      }
      std::string shown(stem);
      if (kind == Kind::MISSING_MODEL) {
        shown = std::string(trim_ascii(t.raw));
        std::replace(shown.begin(), shown.end(), '\\', '/');
      }
      std::string key = static_cast<char>('0' + static_cast<int>(kind)) + shown;
      auto [it, fresh] = item_ids.try_emplace(std::move(key), static_cast<std::uint32_t>(items_.size()));
      if (fresh) items_.push_back(Item{kind, std::move(shown)});
      t.item = it->second;
    }
  }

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
    const auto& refs = blocks_[b].refs;
    std::unordered_map<std::uint64_t, long long> uses;
    for (const auto& [target, color] : refs) {
      if (const std::optional<std::size_t> sub = sub_model(target)) ++uses[group_key(*sub, color)];
    }
    PairCounter counter;
    for (const auto& [target, color] : refs) {
      const std::optional<std::size_t> sub = sub_model(target);
      if (!sub) {
        const std::uint32_t item = targets_[target].item;
        counter.add(item, color, 1, items_[item].shown);
        continue;
      }
      auto group = uses.find(group_key(*sub, color));
      if (group->second == 0) continue;  // added with the group's first reference
      if (visiting_[*sub]) throw_cycle(*sub);
      const long long times = std::exchange(group->second, 0);
      for (const auto& e : flat(*sub))
        counter.add(e.item, e.color == MAIN_COLOR ? color : e.color, e.count * times,
                    items_[e.item].shown);
    }
    path_.pop_back();
    visiting_[b] = false;
    return counter;
  }

  // The block that a reference expands into: a sub-model, never a part.
  std::optional<std::size_t> sub_model(std::uint32_t target) const {
    const Target& t = targets_[target];
    if (!t.block || blocks_[*t.block].is_part) return std::nullopt;
    return t.block;
  }

  static std::uint64_t group_key(std::size_t sub, int color) {
    return (static_cast<std::uint64_t>(sub) << 32) | static_cast<std::uint32_t>(color);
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
  bool active_ = true;
  std::unordered_map<std::string, std::size_t> names_;
  std::vector<Target> targets_;
  std::unordered_map<std::string, std::uint32_t> target_ids_;
  std::vector<Item> items_;
  std::vector<std::optional<std::vector<PairCounter::Entry>>> flat_;
  std::vector<bool> visiting_;
  std::vector<std::size_t> path_;
};

// Feeds LDraw text, in pieces that end at line ends, to a document: byte
// sequences that are not UTF-8 are dropped first.
void feed(Document& doc, std::string_view piece) {
  std::string cleaned;
  if (!valid_utf8(piece)) {
    cleaned = drop_invalid_utf8(std::string(piece));
    piece = cleaned;
  }
  for_each_line(piece, [&](std::string_view line) { doc.line(line); });
}

MocList finish(Document& doc) {
  MocList list = doc.finish(detail::load_ldraw_color_info());
  if (list.parts.empty()) throw Error(no_parts_message("LDR", list.left_out));
  return list;
}

// A .io archive's model text is read up to this size. The largest Studio
// models hold some 10 MB of it; an archive of a few megabytes that inflates
// past this is a ZIP bomb, not a model.
constexpr std::uint64_t MAX_IO_MODEL_BYTES = std::uint64_t{256} << 20;

}  // namespace

MocList read_ldr(const fs::path& path) {
  Document doc;
  read_in_pieces(path, [&](std::string_view piece) {
    feed(doc, piece);
    return true;
  });
  return finish(doc);
}

std::vector<MocPart> parse_ldr(const fs::path& path) {
  return read_ldr(path).parts;
}

MocList read_io(const fs::path& path) {
  const std::string file = path_to_utf8(path.filename());
  std::optional<ZipReader> zip;
  try {
    zip.emplace(path, "ZIP archive");
  } catch (const ZipError& e) {
    throw Error(fmt::format("Cannot open {} as a ZIP archive: {}", file, e.cause()));
  }
  std::optional<std::uint64_t> chosen;
  std::string entry_name;
  for (std::uint64_t i = 0; i < zip->size() && !chosen; ++i) {
    const std::optional<std::string> name = zip->name(i);
    if (!name) continue;
    if (to_lower_ascii(*name).ends_with(".ldr")) {
      chosen = i;
      entry_name = *name;
    }
  }
  if (!chosen) throw Error("No .ldr file found inside .io archive.");
  // Studio before 2.24 saved its files with a password that only Studio
  // knows; tell the user how to get a file we can read.
  if (zip->encrypted(*chosen))
    throw Error(
        fmt::format("{} was saved encrypted by BrickLink Studio; re-save it in Studio 2.24 or later, "
                    "or export it as LDraw.",
                    file));

  std::error_code ec;
  const std::uint64_t archive_bytes = fs::file_size(path, ec);
  auto too_large = [&](std::uint64_t bytes) {
    return fmt::format(
        "Cannot read {}: its model {} unpacks to {} MiB or more (the archive is {:.1f} MiB); models of up to "
        "{} MiB are read.",
        file, entry_name, bytes >> 20, static_cast<double>(archive_bytes) / (1 << 20),
        MAX_IO_MODEL_BYTES >> 20);
  };
  // The model text goes to the document as it is inflated, cut at line ends.
  Document doc;
  std::string held;
  try {
    zip->stream(
        *chosen,
        [&](std::string_view piece) {
          held.append(piece);
          const std::size_t last = held.rfind('\n');
          if (last == std::string::npos) return;
          feed(doc, std::string_view(held).substr(0, last + 1));
          held.erase(0, last + 1);
        },
        MAX_IO_MODEL_BYTES, too_large);
  } catch (const ZipError& e) {
    throw Error(fmt::format("Cannot read {} inside {}: {}", entry_name, file, e.cause()));
  }
  if (!held.empty()) feed(doc, held);
  return finish(doc);
}

std::vector<MocPart> parse_io(const fs::path& path) {
  return read_io(path).parts;
}

}  // namespace tessaloom::core
