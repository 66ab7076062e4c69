// BrickStore inventories (.bsx, XML).
#include <fmt/format.h>
#include <pugixml.hpp>

#include <optional>

#include "core/base/error.h"
#include "core/base/fsutil.h"
#include "core/base/text.h"
#include "core/partslist/color_tables.h"
#include "core/partslist/moc_parser.h"
#include "core/partslist/moc_parser_internal.h"

namespace tessaloom::core {

namespace fs = std::filesystem;
using namespace detail;

namespace {

// Windows-1252 code points for the bytes 0x80–0x9F (0: undefined).
constexpr char16_t CP1252_HIGH[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

char32_t latin9_code_point(unsigned char b) {
  switch (b) {
    case 0xA4:
      return 0x20AC;
    case 0xA6:
      return 0x0160;
    case 0xA8:
      return 0x0161;
    case 0xB4:
      return 0x017D;
    case 0xB8:
      return 0x017E;
    case 0xBC:
      return 0x0152;
    case 0xBD:
      return 0x0153;
    case 0xBE:
      return 0x0178;
    default:
      return b;
  }
}

// The encoding named by the XML declaration at the start of `data`, lower-cased;
// empty when there is no declaration or it names none.
std::string declared_encoding(std::string_view data) {
  if (data.substr(0, 5) != "<?xml") return {};
  std::string_view decl = data.substr(0, data.find("?>"));
  std::size_t pos = decl.find("encoding");
  if (pos == std::string_view::npos) return {};
  pos = decl.find_first_of("\"'", pos);
  if (pos == std::string_view::npos) return {};
  std::size_t end = decl.find(decl[pos], pos + 1);
  if (end == std::string_view::npos) return {};
  return to_lower_ascii(decl.substr(pos + 1, end - pos - 1));
}

[[noreturn]] void fail(const fs::path& path, const std::string& what) {
  throw Error(fmt::format("Cannot read {}: {}", path_to_utf8(path.filename()), what));
}

// Converts a single-byte encoding to UTF-8; throws for a byte it does not define.
std::string single_byte_to_utf8(std::string_view data, bool windows_1252, const fs::path& path) {
  std::string out;
  out.reserve(data.size() + data.size() / 8);
  for (std::size_t i = 0; i < data.size(); ++i) {
    const unsigned char b = static_cast<unsigned char>(data[i]);
    char32_t cp = b;
    if (windows_1252 && b >= 0x80 && b <= 0x9F) {
      cp = CP1252_HIGH[b - 0x80];
      if (cp == 0)
        fail(path, fmt::format("byte 0x{:02X} at position {} is not defined in windows-1252", b, i));
    } else if (!windows_1252) {
      cp = latin9_code_point(b);
    }
    append_utf8(out, cp);
  }
  return out;
}

// Line and column (from 1) of a byte offset.
std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1, col = 1;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return {line, col};
}

// The text of an element as an XML tree shows it: the character data before
// its first child element.
std::string leading_text(const pugi::xml_node& element) {
  std::string text;
  for (pugi::xml_node n = element.first_child(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_element) break;
    if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) text += n.value();
  }
  return text;
}

class ItemCollector final : public pugi::xml_tree_walker {
 public:
  std::vector<pugi::xml_node> items;
  bool for_each(pugi::xml_node& node) override {
    if (node.type() == pugi::node_element && std::string_view(node.name()) == "Item") items.push_back(node);
    return true;
  }
};

// The encoding in which pugixml is to read `data`, which is converted to
// UTF-8 first where pugixml cannot read its encoding.
pugi::xml_encoding prepare_encoding(std::string& data, const fs::path& path) {
  // pugixml reads UTF-8, UTF-16, UTF-32 and ISO-8859-1 itself; Windows-1252
  // and ISO-8859-15 are converted here, and UTF-8 is checked here because
  // pugixml passes malformed bytes through.
  const bool utf8_bom = data.compare(0, 3, "\xEF\xBB\xBF") == 0;
  const bool wide =
      data.size() >= 2 && (data[0] == '\0' || data[1] == '\0' || data.compare(0, 2, "\xFF\xFE") == 0 ||
                           data.compare(0, 2, "\xFE\xFF") == 0);
  if (wide) return pugi::encoding_auto;
  const std::string name = utf8_bom ? std::string() : declared_encoding(data);
  if (name.empty() || name == "utf-8" || name == "utf8") {
    require_utf8(data, path);
    return pugi::encoding_utf8;
  }
  if (name == "us-ascii" || name == "ascii") {
    for (std::size_t i = 0; i < data.size(); ++i) {
      if (static_cast<unsigned char>(data[i]) >= 0x80)
        fail(path, fmt::format("byte 0x{:02X} at position {} is not ASCII",
                               static_cast<unsigned char>(data[i]), i));
    }
    return pugi::encoding_utf8;
  }
  if (name == "iso-8859-1" || name == "iso8859-1" || name == "iso_8859-1" || name == "latin1" ||
      name == "latin-1" || name == "l1")
    return pugi::encoding_latin1;
  if (name == "windows-1252" || name == "cp1252") {
    data = single_byte_to_utf8(data, true, path);
    return pugi::encoding_utf8;
  }
  if (name == "iso-8859-15" || name == "iso8859-15" || name == "latin-9" || name == "latin9") {
    data = single_byte_to_utf8(data, false, path);
    return pugi::encoding_utf8;
  }
  fail(path, fmt::format("unsupported XML encoding '{}'", name));
}

// Parses `data` into `doc`; throws unless it is well-formed XML.
void parse_document(pugi::xml_document& doc, const std::string& data, pugi::xml_encoding encoding,
                    const fs::path& path) {
  const pugi::xml_parse_result result = doc.load_buffer(
      data.data(), data.size(), pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_fragment, encoding);
  if (!result) {
    auto [line, col] = line_column(data, static_cast<std::size_t>(result.offset));
    fail(path,
         fmt::format("not well-formed XML ({}) at line {}, column {}", result.description(), line, col));
  }
  // Parsed as a fragment so that stray text is seen; a document has exactly one root element and no
  // text beside it.
  int roots = 0;
  for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_element) ++roots;
    if ((n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) && !trim_ascii(n.value()).empty())
      fail(path, "not well-formed XML (text outside the root element)");
  }
  if (roots != 1)
    fail(path, roots == 0 ? "not well-formed XML (no root element)"
                          : "not well-formed XML (more than one root element)");
}

// The line (from 1) in `data` where `node` starts.
std::size_t line_of(std::string_view data, const pugi::xml_node& node) {
  return line_column(data, static_cast<std::size_t>(std::max<std::ptrdiff_t>(node.offset_debug(), 0))).first;
}

// Adds the part of one <Item> to `list` (a part, else a line of what was
// left out); items that are no part are passed over.
void read_item(const pugi::xml_node& item, std::string_view data, MocList& list) {
  auto child_text = [&](const char* name, const char* fallback) -> std::string {
    pugi::xml_node child = item.child(name);
    return child ? leading_text(child) : std::string(fallback);
  };
  if (child_text("ItemTypeID", "") != "P") return;
  const std::string item_id = child_text("ItemID", "");
  const std::string color_text = child_text("ColorID", "0");
  const std::string qty_text = child_text("Qty", "1");
  int color_id = 0, quantity = 0;
  const IntStatus cs = parse_int(color_text, color_id), qs = parse_int(qty_text, quantity);
  if (cs == IntStatus::out_of_range || qs == IntStatus::out_of_range)
    throw Error(fmt::format("Number out of range in BSX file: '{}'",
                            cs == IntStatus::out_of_range ? color_text : qty_text));
  if (qs == IntStatus::ok && quantity < 0)
    throw Error(fmt::format("Negative quantity in BSX file, line {}: '{}'", line_of(data, item.child("Qty")),
                            trim_ascii(qty_text)));
  if (cs != IntStatus::ok || qs != IntStatus::ok) {
    list.left_out.push_back(qs != IntStatus::ok
                                ? fmt::format("line {}: {} — quantity '{}' is not a whole number",
                                              line_of(data, item), trim_ascii(item_id), qty_text)
                                : fmt::format("line {}: {} — colour '{}' is not a number",
                                              line_of(data, item), trim_ascii(item_id), color_text));
    return;
  }

  MocPart part;
  part.part_num = std::string(trim_ascii(item_id));
  const ColorEntry* entry = BRICKLINK_COLORS.find(color_id);
  part.color_hex = entry ? entry->hex : "CCCCCC";
  // BrickStore writes the colour's name beside its id, as BrickLink named it
  // when the file was saved; that name is what the user sees in BrickStore,
  // even after BrickLink renames the colour.
  part.color_name = std::string(trim_ascii(child_text("ColorName", "")));
  if (part.color_name.empty()) part.color_name = entry ? entry->name : fmt::format("Color {}", color_id);
  part.quantity = quantity;
  list.parts.push_back(std::move(part));
}

}  // namespace

MocList read_bsx(const fs::path& path) {
  std::string data = read_bytes(path);
  const pugi::xml_encoding encoding = prepare_encoding(data, path);
  pugi::xml_document doc;
  parse_document(doc, data, encoding, path);

  ItemCollector collector;
  doc.traverse(collector);
  MocList list;
  for (const pugi::xml_node& item : collector.items) read_item(item, data, list);
  if (list.parts.empty()) throw Error(no_parts_message("BSX", list.left_out));
  return list;
}

std::vector<MocPart> parse_bsx(const fs::path& path) {
  return read_bsx(path).parts;
}

}  // namespace tessaloom::core
