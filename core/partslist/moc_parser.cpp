#include "core/partslist/moc_parser.h"

#include <utf8proc.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "core/base/error.h"
#include "core/base/fsutil.h"
#include "core/base/resources.h"
#include "core/base/text.h"
#include "core/partslist/color_tables.h"
#include "core/partslist/moc_parser_internal.h"

namespace tessaloom::core {

namespace fs = std::filesystem;
using namespace detail;

fs::path LDCONFIG_PATH = resource_path("ldraw/LDConfig.ldr");

namespace detail {

std::string read_bytes(const fs::path& path) {
  return read_file(path);
}

namespace {

// Length of the sequence that the lead byte `c` starts (1 for a byte that
// cannot start one).
std::size_t sequence_length(unsigned char c) {
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 1;
}

// Offset of the first byte that is not part of a well-formed sequence, or
// data.size().
std::size_t first_invalid_utf8(std::string_view data) {
  const std::size_t n = data.size();
  std::size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time.
    if (i + 8 <= n) {
      std::uint64_t block;
      std::memcpy(&block, data.data() + i, 8);
      if ((block & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char c = static_cast<unsigned char>(data[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = sequence_length(c);
    if (len == 1 || i + len > n || !is_valid_utf8(data.substr(i, len))) return i;
    i += len;
  }
  return n;
}

}  // namespace

bool valid_utf8(std::string_view data) {
  return first_invalid_utf8(data) == data.size();
}

void require_utf8(std::string_view data, const fs::path& path) {
  const std::size_t i = first_invalid_utf8(data);
  if (i == data.size()) return;
  throw Error(fmt::format("Cannot read {}: not valid UTF-8 text (byte 0x{:02X} at position {}).",
                          path_to_utf8(path.filename()), static_cast<unsigned char>(data[i]), i));
}

std::string drop_invalid_utf8(std::string data) {
  std::size_t i = first_invalid_utf8(data);
  if (i == data.size()) return data;
  std::string out(data, 0, i);
  out.reserve(data.size());
  while (i < data.size()) {
    const std::size_t len = sequence_length(static_cast<unsigned char>(data[i]));
    const bool ascii = static_cast<unsigned char>(data[i]) < 0x80;
    // Continuation bytes of a broken sequence can never start a valid one, so
    // skipping one byte at a time drops exactly the malformed parts.
    if (ascii) {
      out += data[i];
      ++i;
    } else if (len > 1 && i + len <= data.size() && is_valid_utf8(std::string_view(data).substr(i, len))) {
      out.append(data, i, len);
      i += len;
    } else {
      ++i;
    }
  }
  return out;
}

std::string no_parts_message(std::string_view format, const std::vector<std::string>& left_out) {
  if (left_out.empty()) return fmt::format("No parts found in {} file.", format);
  return fmt::format("No parts found in {} file ({} left out; the first: {}).", format, left_out.size(),
                     left_out.front());
}

IntStatus parse_int(std::string_view text, int& value) {
  text = trim_ascii(text);
  if (text.empty()) return IntStatus::invalid;
  std::size_t start = 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    start = 1;
  }
  if (start == text.size()) return IntStatus::invalid;
  for (std::size_t i = start; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return IntStatus::invalid;
  }
  long long v = 0;
  for (std::size_t i = start; i < text.size(); ++i) {
    v = v * 10 + (text[i] - '0');
    if (v > static_cast<long long>(INT_MAX) + 1) return IntStatus::out_of_range;
  }
  if (negative) v = -v;
  if (v > INT_MAX || v < INT_MIN) return IntStatus::out_of_range;
  value = static_cast<int>(v);
  return IntStatus::ok;
}

}  // namespace detail

namespace {

// The part of the last path component from its last "." on, lower-cased;
// empty without a ".", when the only "." comes first, or when it ends in ".".
std::string extension_of(std::string_view filename) {
  while (!filename.empty() && filename.back() == '/') filename.remove_suffix(1);
  if (auto slash = filename.rfind('/'); slash != std::string_view::npos) filename.remove_prefix(slash + 1);
  std::size_t dot = filename.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == filename.size()) return {};
  std::string_view ext = filename.substr(dot);
  // Unicode lower case, so the message shows the extension as compared.
  std::string out;
  std::size_t i = 0;
  while (i < ext.size()) {
    utf8proc_int32_t cp;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(ext.data() + i),
                              static_cast<utf8proc_ssize_t>(ext.size() - i), &cp);
    if (n <= 0) {
      out += ext[i];
      ++i;
      continue;
    }
    append_utf8(out, static_cast<char32_t>(utf8proc_tolower(cp)));
    i += static_cast<std::size_t>(n);
  }
  return out;
}

}  // namespace

std::string detect_format(std::string_view filename) {
  std::string ext = extension_of(filename);
  for (const char* f : {"csv", "bsx", "pbg", "ldr", "io"}) {
    if (ext.size() > 1 && ext.compare(1, std::string::npos, f) == 0) return f;
  }
  // A multi-part document is LDraw text that holds its sub-models.
  if (ext == ".mpd") return "ldr";
  return "unknown";
}

namespace {

MocList read_by_format(const fs::path& path) {
  // A folder named like a parts list ("x.csv") would otherwise reach a reader
  // that fails with the standard library's own text.
  std::error_code ec;
  if (const auto st = fs::status(path, ec); !ec && st.type() != fs::file_type::regular)
    throw Error("Not a file: " + path_to_utf8(path));
  std::string ext = extension_of(path_to_utf8(path));
  if (ext == ".csv") return read_rebrickable_csv(path);
  if (ext == ".bsx") return read_bsx(path);
  if (ext == ".pbg") return read_pbg(path);
  if (ext == ".ldr" || ext == ".mpd") return read_ldr(path);
  if (ext == ".io") return read_io(path);
  throw Error(fmt::format("Unsupported file format: {}. Supported: .csv, .bsx, .pbg, .ldr, .mpd, .io", ext));
}

}  // namespace

MocList read_moc_file(const fs::path& path) {
  MocList list = read_by_format(path);
  // An item of quantity 0 (BrickStore keeps them for parts that are already
  // sorted away) makes no copy; it must not make a colour folder or count as
  // found either.
  std::vector<std::string> zero;
  std::erase_if(list.parts, [&](const MocPart& p) {
    if (p.quantity != 0) return false;
    zero.push_back(p.part_num + " (" + p.color_name + ")");
    return true;
  });
  if (!zero.empty()) {
    std::string names;
    for (std::size_t i = 0; i < zero.size() && i < 10; ++i) names += (i ? ", " : "") + zero[i];
    if (zero.size() > 10) names += ", …";
    list.left_out.push_back(
        fmt::format("{} item{} of quantity 0: {}", zero.size(), zero.size() == 1 ? "" : "s", names));
  }
  if (list.parts.empty())
    throw Error(
        fmt::format("No parts found in {}: every item has quantity 0.", path_to_utf8(path.filename())));
  return list;
}

std::vector<MocPart> parse_moc_file(const fs::path& path) {
  return read_moc_file(path).parts;
}

// ---------------------------------------------------------------- colours

ColorTable detail::load_ldraw_color_info() {
  ColorTable table;
  const fs::path path = LDCONFIG_PATH;
  std::error_code ec;
  if (!fs::exists(path, ec)) return table;
  const std::string text = drop_invalid_utf8(read_bytes(path));
  static const RE2 pattern(R"((?i)0 !COLOUR\s+(\S+)\s+CODE\s+(\d+)\s+VALUE\s+#([0-9A-Fa-f]{6}))");
  for_each_line(text, [&](std::string_view line) {
    if (line.find('!') == std::string_view::npos) return;
    std::string name, code, hex;
    if (!RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), pattern, &name, &code, &hex)) return;
    // A code beyond int names no colour that a model can use; leave it out.
    int id = 0;
    if (parse_int(code, id) != IntStatus::ok) return;
    for (char& c : name) {
      if (c == '_') c = ' ';
    }
    table.insert_or_assign(id, ColorEntry{std::move(name), to_upper_ascii(hex)});
  });
  return table;
}

OrderedMap<int, std::string> detail::load_ldraw_colors() {
  OrderedMap<int, std::string> names;
  for (const auto& [code, entry] : detail::load_ldraw_color_info()) names.insert_or_assign(code, entry.name);
  return names;
}

ColorTable detail::load_rebrickable_colors() {
  ColorTable table;
  fs::path path;
  try {
    path = state::json_cache() / "colors.json";
  } catch (const Error&) {
    return table;  // no home folder, so no colour cache: as when the file is absent
  }
  std::error_code ec;
  if (!fs::exists(path, ec)) return table;
  const std::string text = read_bytes(path);
  nlohmann::ordered_json doc;
  try {
    doc = nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw Error(fmt::format("Cannot read the colour cache {}: {}", path_to_utf8(path), json_error_text(e)));
  }
  if (!doc.is_object())
    throw Error(fmt::format("Cannot read the colour cache {}: not a JSON object", path_to_utf8(path)));
  for (const auto& [key, value] : doc.items()) {
    int id = 0;
    const IntStatus status = parse_int(key, id);
    if (status == IntStatus::invalid)
      throw Error(fmt::format("Invalid colour id in the colour cache {}: '{}'", path_to_utf8(path), key));
    const auto name = value.is_object() ? value.find("name") : value.end();
    const auto hex = value.is_object() ? value.find("hex") : value.end();
    if (!value.is_object() || name == value.end() || hex == value.end() || !name->is_string() ||
        !hex->is_string())
      throw Error(
          fmt::format("Invalid colour entry {} in the colour cache {}: expected \"name\" and \"hex\" texts",
                      key, path_to_utf8(path)));
    // An id beyond int can never be looked up by a CSV row; leave it out.
    if (status == IntStatus::out_of_range) continue;
    table.insert_or_assign(id, ColorEntry{name->get<std::string>(), hex->get<std::string>()});
  }
  return table;
}

// ---------------------------------------------------------------- PBG

MocList read_pbg(const fs::path& path) {
  const ColorTable defs = detail::load_ldraw_color_info();
  const std::string data = read_bytes(path);
  require_utf8(data, path);
  // Word characters are Unicode letters, digits and underscore.
  static const RE2 pattern(R"(^([\p{L}\p{N}_\-]+)\.dat:.*\[color=(\d+)\].*\[count=(\d+)\])");
  // A line that names a part file but is not read as one is told, not dropped
  // unseen.
  static const RE2 names_a_part(R"((?i)^\S.*\.dat\b)");
  static const RE2 has_color(R"(\[color=\d+\])"), has_count(R"(\[count=\d+\])");
  MocList list;
  std::vector<MocPart>& parts = list.parts;
  std::size_t line_number = 0;
  for_each_line(data, [&](std::string_view raw) {
    ++line_number;
    std::string_view line = trim_ascii(raw);
    const re2::StringPiece piece(line.data(), line.size());
    re2::StringPiece name_sp, color_sp, count_sp;
    if (!RE2::PartialMatch(piece, pattern, &name_sp, &color_sp, &count_sp)) {
      if (RE2::PartialMatch(piece, names_a_part)) {
        const char* why = !RE2::PartialMatch(piece, has_count)   ? "no [count=]"
                          : !RE2::PartialMatch(piece, has_color) ? "no [color=]"
                                                                 : "not a part line";
        list.left_out.push_back(fmt::format("line {}: {} ({})", line_number, line, why));
      }
      return;
    }
    const std::string_view name(name_sp.data(), name_sp.size()), color_text(color_sp.data(), color_sp.size()),
        count_text(count_sp.data(), count_sp.size());
    int code = 0, count = 0;
    if (parse_int(color_text, code) != IntStatus::ok || parse_int(count_text, count) != IntStatus::ok)
      throw Error(fmt::format("Number out of range in PBG file: '{}'", line));
    MocPart part;
    part.part_num = std::string(name);
    if (const ColorEntry* def = defs.find(code)) {
      part.color_name = def->name;
      part.color_hex = def->hex;
    } else if (const std::string* hex = LDRAW_COLOR_HEX.find(code)) {
      part.color_name = *hex;
      part.color_hex = *hex;
    } else {
      part.color_name = fmt::format("Color {}", code);
      part.color_hex = "CCCCCC";
    }
    part.quantity = count;
    parts.push_back(std::move(part));
  });
  if (parts.empty()) throw Error(no_parts_message("PBG", list.left_out));
  return list;
}

std::vector<MocPart> parse_pbg(const fs::path& path) {
  return read_pbg(path).parts;
}

}  // namespace tessaloom::core
