/*
 * Builds the .xlsx parts list with libxlsxwriter in a temporary file beside the destination, then
 * renames it over the destination, so a failed write leaves any existing file untouched.
 * export_to_excel splits the lines into found and missing by the first word of each missing entry,
 * creates a Book, and fills the "Parts" sheet (rows, a SUM total row, a summary by colour) and
 * then the "Unique Parts" sheet. Styles describes every cell format as a Style, and Book hands out
 * one cached lxw_format per distinct Style. Sheet wraps each write and turns any libxlsxwriter
 * error into an Error that names the cell in A1 form. Context carries the inputs that all the row
 * writers share.
 */
#include "core/outputs/excel_export.h"
#include "core/outputs/excel_export_internal.h"

#include <xlsxwriter.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <tuple>
#include <unordered_map>

#include "core/base/error.h"
#include "core/base/fsutil.h"
#include "core/base/text.h"
#include "core/config.h"
#include "core/outputs/color_map.h"

namespace tessaloom::core {

namespace fs = std::filesystem;

namespace excel {

namespace {

// Colours are six hex digits with no '#', the form to_lxw_color reads. DEFAULT_FILL is what
// fill_for returns when the table gives nothing usable.
constexpr std::string_view DEFAULT_FILL = "CCCCCC";
constexpr std::string_view BORDER_COLOR = "CCCCCC";
constexpr std::string_view LINK_COLOR = "0563C1";
constexpr std::string_view NOTE_COLOR = "888888";
constexpr const char* FONT_NAME = "Arial";
constexpr const char* NOTE_TEXT =
    "ℹ️ This sheet lists unique parts regardless of color. The same part in different colors counts as "
    "one "
    "entry.";
constexpr const char* CATALOG_PATH = "/v2/catalog/catalogitem.page?P=";

// Returns -1 for any non-hex character, and callers treat a negative result as rejection.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A run of 1–2 hex digits as a number; nothing when empty or not hex.
std::optional<int> parse_hex(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int value = 0;
  for (char c : s) {
    int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    // Callers pass one or two characters, so the result is 0–255; for example "7f" gives 7*16+15 =
    // 127.
    value = value * 16 + d;
  }
  return value;
}

// fill_for uses this check before any table value reaches to_lxw_color, which adds digits without
// checking them.
bool is_six_hex(std::string_view s) {
  return s.size() == 6 && std::all_of(s.begin(), s.end(), [](char c) { return hex_digit(c) >= 0; });
}

// Reads six hex digits as 0xRRGGBB; for example "0563C1" becomes 0x0563C1. Every character must be
// hex, because a -1 from hex_digit is not checked here.
lxw_color_t to_lxw_color(std::string_view six_hex) {
  lxw_color_t value = 0;
  for (char c : six_hex) value = value * 16 + static_cast<lxw_color_t>(hex_digit(c));
  // Zero means "no colour" to the writer; black has a value of its own.
  return value == 0 ? static_cast<lxw_color_t>(LXW_COLOR_BLACK) : value;
}

}  // namespace

std::string detail::safe_name(std::string_view set_name) {
  // If the strict decode yields nothing, value_or leaves an empty sequence, no character is kept,
  // and the result is "".
  auto cps = decode_utf8_strict(decode_utf8_lenient(set_name));
  std::string kept;
  for (char32_t cp : cps.value_or(std::u32string{}))
    if (cp == U' ' || cp == U'-' || is_unicode_letter_or_number(cp)) append_utf8(kept, cp);
  // Only blanks at both ends are trimmed. Inner runs stay and become one "_" each, so "a  b" gives
  // "a__b", and "Star Wars: X-Wing!" gives "Star_Wars_X-Wing".
  auto first = kept.find_first_not_of(' ');
  // An empty or all-blank result gives "", which export_to_excel takes to mean "no name suffix".
  if (first == std::string::npos) return "";
  auto last = kept.find_last_not_of(' ');
  std::string out = kept.substr(first, last - first + 1);
  std::replace(out.begin(), out.end(), ' ', '_');
  return out;
}

std::string detail::auto_text_color(std::string_view hex) {
  auto start = hex.find_first_not_of('#');
  // Any number of leading '#' is skipped, so "#2B3A52" and "2B3A52" read the same.
  hex = start == std::string_view::npos ? std::string_view{} : hex.substr(start);
  auto part = [&](std::size_t pos) {
    // When the text has an odd length, the last part is a single digit ("abcde" makes b = 0xe). A
    // part past the end is nothing, and the caller then falls back to "000000".
    return pos < hex.size() ? parse_hex(hex.substr(pos, 2)) : std::nullopt;
  };
  auto r = part(0), g = part(2), b = part(4);
  if (!r || !g || !b) return "000000";
  // Brightness (299 R + 587 G + 114 B) / 1000 compared with 128, kept exact.
  long weighted = 299L * *r + 587L * *g + 114L * *b;
  // For example, "2B3A52" gives 43, 58 and 82: 12857 + 34046 + 9348 = 56251, which is not above
  // 128000, so the text is "FFFFFF". For "C6EFCE", 222979 is above it, so the text is "000000".
  return weighted > 128L * 1000 ? "000000" : "FFFFFF";
}

std::string detail::catalog_url(std::string_view part_num) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string url = std::string("https://") + config::BRICKLINK_CATALOG_HOST + CATALOG_PATH;
  // Encoding works byte by byte, so each byte of a multi-byte UTF-8 character gets its own escape.
  // Non-unreserved bytes become %XX in upper-case hex; for example "973pb/1" becomes "973pb%2F1".
  for (unsigned char c : part_num) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += digits[c >> 4];
      url += digits[c & 0xF];
    }
  }
  return url;
}

namespace {

// Default sets no alignment. Center and RightMiddle also centre the text vertically.
enum class Align { Default, Center, RightMiddle };

// Everything that tells one cell style from another.
struct Style {
  bool bold = false;
  bool italic = false;
  double size = 10;
  std::string font_color;  // empty: the default text colour
  std::string fill;        // empty: no fill
  Align align = Align::Default;
  bool border = true;
  bool underline = false;

  // The key ties every field, so operator< can order Styles as map keys and equal styles share one
  // cached format. A new field must be added to the key too, or two styles that differ only in
  // that field would share a format.
  auto key() const { return std::tie(bold, italic, size, font_color, fill, align, border, underline); }
  bool operator<(const Style& o) const { return key() < o.key(); }
};

// One workbook being built; owns the libxlsxwriter handle until it is saved.
class Book {
 public:
  // The workbook writes to the given path only when it is saved. Until then, this object owns the
  // handle.
  explicit Book(const fs::path& file) {
    book_ = workbook_new(file.c_str());
    if (!book_) throw Error("Could not create the Excel parts list (out of memory)");
  }
  ~Book() {
    // The handle is non-null here only when save was never called, for example when an exception
    // ends the build early.
    if (book_) lxw_workbook_free(book_);
  }
  // Copying is deleted because two copies would free the same handle twice.
  Book(const Book&) = delete;
  Book& operator=(const Book&) = delete;

  lxw_worksheet* add_sheet(const char* name) {
    auto* ws = workbook_add_worksheet(book_, name);
    if (!ws) throw Error(std::string("Could not add the sheet \"") + name + "\" to the Excel parts list");
    return ws;
  }

  lxw_format* format(const Style& s) {
    // Each distinct Style creates exactly one format in the workbook; later requests get the same
    // pointer. The formats belong to the workbook, so they go away with it.
    auto it = formats_.find(s);
    if (it != formats_.end()) return it->second;
    lxw_format* f = workbook_add_format(book_);
    format_set_font_name(f, FONT_NAME);
    format_set_font_size(f, s.size);
    if (s.bold) format_set_bold(f);
    if (s.italic) format_set_italic(f);
    if (s.underline) format_set_underline(f, LXW_UNDERLINE_SINGLE);
    if (!s.font_color.empty()) format_set_font_color(f, to_lxw_color(s.font_color));
    if (!s.fill.empty()) {
      format_set_pattern(f, LXW_PATTERN_SOLID);
      format_set_bg_color(f, to_lxw_color(s.fill));
    }
    if (s.align == Align::Center) format_set_align(f, LXW_ALIGN_CENTER);
    // Horizontal and vertical alignment are set by separate calls, so the vertical centring below
    // is added to Center or RightMiddle and does not replace it.
    if (s.align == Align::RightMiddle) format_set_align(f, LXW_ALIGN_RIGHT);
    if (s.align != Align::Default) format_set_align(f, LXW_ALIGN_VERTICAL_CENTER);
    if (s.border) _border(f);
    formats_.emplace(s, f);
    return f;
  }

  // Writes the file; the handle is gone afterwards whatever happens.
  lxw_error save() {
    auto* b = book_;
    // The member is cleared before closing, so the destructor never frees a handle that
    // workbook_close has already released, even when closing reports an error.
    book_ = nullptr;
    return workbook_close(b);
  }

 private:
  static void _border(lxw_format* f) {
    format_set_border(f, LXW_BORDER_THIN);
    format_set_border_color(f, to_lxw_color(BORDER_COLOR));
  }

  lxw_workbook* book_ = nullptr;
  std::map<Style, lxw_format*> formats_;
};

// Builds the A1 name with bijective base 26: zero-based column 27 gives c = 28, then 'B', then c =
// 1, then 'A', so (row 0, column 27) becomes "AB1". Used only in error messages.
std::string cell_name(lxw_row_t row, lxw_col_t col) {
  std::string letters;
  for (unsigned c = col + 1; c > 0; c = (c - 1) / 26)
    letters.insert(letters.begin(), char('A' + (c - 1) % 26));
  return letters + std::to_string(row + 1);
}

// A sheet with error checking on every write; texts are made valid UTF-8.
class Sheet {
 public:
  Sheet(lxw_worksheet* ws, std::string name) : ws_(ws), name_(std::move(name)) {}

  void text(lxw_row_t row, lxw_col_t col, std::string_view value, lxw_format* f) {
    // Each text is passed through decode_utf8_lenient before it is written.
    std::string clean = decode_utf8_lenient(value);
    check(worksheet_write_string(ws_, row, col, clean.c_str(), f), row, col);
  }
  void number(lxw_row_t row, lxw_col_t col, double value, lxw_format* f) {
    check(worksheet_write_number(ws_, row, col, value, f), row, col);
  }
  void blank(lxw_row_t row, lxw_col_t col, lxw_format* f) {
    check(worksheet_write_blank(ws_, row, col, f), row, col);
  }
  void formula(lxw_row_t row, lxw_col_t col, const std::string& formula, double cached, lxw_format* f) {
    check(worksheet_write_formula_num(ws_, row, col, formula.c_str(), f, cached), row, col);
  }
  // A link showing `label`. A link that Excel cannot hold (too long, too many
  // in one sheet) leaves the label as plain text in the same style.
  void link(lxw_row_t row, lxw_col_t col, const std::string& url, std::string_view label, lxw_format* f) {
    std::string clean = decode_utf8_lenient(label);
    lxw_error err = worksheet_write_url_opt(ws_, row, col, url.c_str(), f, clean.c_str(), nullptr);
    // Only these two link limits fall back to plain text. Any other error, and any error from the
    // fallback write, reaches check and throws.
    if (err == LXW_ERROR_WORKSHEET_MAX_URL_LENGTH_EXCEEDED ||
        err == LXW_ERROR_WORKSHEET_MAX_NUMBER_URLS_EXCEEDED)
      err = worksheet_write_string(ws_, row, col, clean.c_str(), f);
    check(err, row, col);
  }
  void merge(lxw_row_t row, lxw_col_t first, lxw_col_t last, const char* value, lxw_format* f) {
    // The value and the format cover the whole range from first to last on one row; an error is
    // reported at the first cell.
    check(worksheet_merge_range(ws_, row, first, row, last, value, f), row, first);
  }
  void row_height(lxw_row_t row, double height) {
    check(worksheet_set_row(ws_, row, height, nullptr), row, 0);
  }
  void widths(std::initializer_list<double> widths) {
    // The widths go to columns 0, 1, 2 and so on, in the order given.
    lxw_col_t col = 0;
    for (double w : widths) {
      check(worksheet_set_column(ws_, col, col, w, nullptr), 0, col);
      ++col;
    }
  }
  // Keeps row 0, the header, in view while the rows below it scroll.
  void freeze_below_header() { worksheet_freeze_panes(ws_, 1, 0); }

 private:
  void check(lxw_error err, lxw_row_t row, lxw_col_t col) const {
    if (err == LXW_NO_ERROR) return;
    // For example: Could not write cell D5 of sheet "Parts" in the Excel parts list: followed by
    // libxlsxwriter's own text.
    throw Error("Could not write cell " + cell_name(row, col) + " of sheet \"" + name_ +
                "\" in the Excel parts list: " + lxw_strerror(err));
  }

  lxw_worksheet* ws_;
  std::string name_;
};

// The fill of a colour cell: the table's hex for the id, CCCCCC when there
// is none or when it is not six hex digits.
std::string fill_for(const ColorTable* colors, int color_id) {
  if (!colors) return std::string(DEFAULT_FILL);
  const ColorEntry* entry = colors->find(color_id);
  // The table's hex is checked here because to_lxw_color assumes six valid hex digits.
  if (!entry || !is_six_hex(entry->hex)) return std::string(DEFAULT_FILL);
  return entry->hex;
}

// Holds a reference to the Book, so the Book must outlive it. Each helper describes a Style and
// lets Book return the cached format.
struct Styles {
  explicit Styles(Book& b) : book(b) {}
  Book& book;

  lxw_format* header(Align align = Align::Center) {
    Style s;
    s.bold = true;
    s.font_color = COLOR_HEADER_FG;
    s.fill = COLOR_HEADER_BG;
    s.align = align;
    return book.format(s);
  }
  lxw_format* total(Align align = Align::Default) {
    Style s;
    s.bold = true;
    s.fill = COLOR_TOTAL_BG;
    s.align = align;
    return book.format(s);
  }
  lxw_format* plain(Align align = Align::Default, bool bold = false) {
    Style s;
    s.bold = bold;
    s.align = align;
    return book.format(s);
  }
  lxw_format* filled(std::string_view fill, bool bold) {
    Style s;
    s.bold = bold;
    s.fill = fill;
    s.align = Align::Center;
    return book.format(s);
  }
  lxw_format* color_cell(const std::string& fill) {
    Style s;
    s.bold = true;
    // The text colour follows the brightness of the fill, so dark fills get white text.
    s.font_color = detail::auto_text_color(fill);
    s.fill = fill;
    s.align = Align::Center;
    return book.format(s);
  }
  lxw_format* link(std::string_view fill) {
    Style s;
    s.bold = true;
    s.font_color = LINK_COLOR;
    s.fill = fill;
    s.align = Align::Center;
    s.underline = true;
    return book.format(s);
  }
  lxw_format* note() {
    Style s;
    s.italic = true;
    s.size = 9;
    s.font_color = NOTE_COLOR;
    s.border = false;
    return book.format(s);
  }
};

// Holds references and pointers into the caller's data, so it is valid only during
// export_to_excel. colors and replaced may be null.
struct Context {
  const AssemblyResult& result;
  const ColorTable* colors;
  const std::map<std::string, std::string>* replaced;
  const std::set<std::string>& missing;
  Styles& styles;
};

// Writes the columns in HEADERS order. The Source text comes from the first test that matches:
// missing, sticker, server, LDraw, and otherwise local. A part listed for both the server and
// LDraw therefore shows "Server".
void _write_row(Sheet& sheet, lxw_row_t row, const SetPart& part, bool is_missing, Context& ctx) {
  Styles& st = ctx.styles;
  sheet.text(row, 0, part.part_num, st.filled(is_missing ? COLOR_MISSING_BG : COLOR_FOUND_BG, true));
  if (is_missing) {
    sheet.text(row, 1, "", st.filled(COLOR_MISSING_BG, false));
  } else if (is_sticker(part.part_num)) {
    sheet.text(row, 1, "🏷️ Sticker, not printed", st.plain());
  } else if (ctx.result.server_parts.count(part.part_num)) {
    sheet.text(row, 1, "🌐 Server", st.filled(COLOR_SERVER_BG, false));
  } else if (ctx.result.ldraw_parts.count(part.part_num)) {
    sheet.text(row, 1, "🧱 LDraw", st.filled(COLOR_LDRAW_BG, false));
  } else {
    sheet.text(row, 1, "📁 Local", st.filled(COLOR_FOUND_BG, false));
  }
  sheet.text(row, 2, part.part_name, st.plain());
  sheet.number(row, 3, part.quantity, st.plain(Align::Center));
  sheet.text(row, 4, part.color_name, st.color_cell(fill_for(ctx.colors, part.color_id)));
  sheet.text(row, 5, get_filament_color(part.color_name), st.plain());
  sheet.text(row, 6, get_filament_alternative(part.color_name), st.plain());
  // Stays empty unless a replacement map is given and it holds a non-empty base number for this
  // part. The empty text is still written so the cell keeps its style and border.
  std::string replace;
  if (ctx.replaced) {
    auto it = ctx.replaced->find(part.part_num);
    if (it != ctx.replaced->end() && !it->second.empty()) replace = "replaced by " + it->second;
  }
  sheet.text(row, 7, replace, st.plain());
}

void _write_color_summary(Sheet& sheet, lxw_row_t first_row, const std::vector<SetPart>& parts,
                          Context& ctx) {
  struct Total {
    std::string name;
    std::string sort_key;
    long quantity = 0;
    int color_id = -1;
  };
  std::vector<Total> totals;
  std::unordered_map<std::string, std::size_t> index;
  // Lines are grouped by colour name, not by id, in the order first seen. The id used for the fill
  // comes from the first line with that name.
  for (const auto& p : parts) {
    auto [it, added] = index.emplace(p.color_name, totals.size());
    if (added) totals.push_back({p.color_name, to_lower_unicode(p.color_name), 0, p.color_id});
    totals[it->second].quantity += p.quantity;
  }
  // Sorts by quantity, highest first, then by the lower-case name. For example, Red 5, Blue 5 and
  // Black 9 give Black, Blue, Red. stable_sort keeps first-seen order when names also tie.
  std::stable_sort(totals.begin(), totals.end(), [](const Total& a, const Total& b) {
    if (a.quantity != b.quantity) return a.quantity > b.quantity;
    return a.sort_key < b.sort_key;
  });

  Styles& st = ctx.styles;
  // The heading sits in columns 2–4 of first_row; each colour then takes one row below it, with
  // the quantity in column 3 and the colour in column 4.
  sheet.row_height(first_row, 20);
  sheet.text(first_row, 2, "TOTAL BY COLOR:", st.header(Align::RightMiddle));
  sheet.text(first_row, 3, "Quantity", st.header());
  sheet.text(first_row, 4, "Color", st.header());
  lxw_row_t row = first_row + 1;
  for (const auto& t : totals) {
    sheet.number(row, 3, static_cast<double>(t.quantity), st.plain(Align::Center, true));
    sheet.text(row, 4, t.name, st.color_cell(fill_for(ctx.colors, t.color_id)));
    ++row;
  }
}

void _write_unique_parts_sheet(Sheet& sheet, const std::vector<SetPart>& parts, Context& ctx) {
  Styles& st = ctx.styles;
  sheet.widths({18, 55, 12});
  sheet.row_height(0, 22);
  const char* headers[] = {"Part Number", "Name", "Quantity"};
  for (lxw_col_t c = 0; c < 3; ++c) sheet.text(0, c, headers[c], st.header());
  sheet.freeze_below_header();

  struct Unique {
    std::string name;
    long quantity = 0;
  };
  // Groups lines by part number whatever their colour, so the same part in three colours makes one
  // row with the quantities summed.
  std::map<std::string, Unique> unique;  // byte order of UTF-8 = code-point order
  for (const auto& p : parts) {
    auto [it, added] = unique.try_emplace(p.part_num, Unique{p.part_name, 0});
    // The name comes from the first line that has a non-empty one, so a blank name on an early
    // line does not hide a later name.
    if (!added && it->second.name.empty()) it->second.name = p.part_name;
    it->second.quantity += p.quantity;
  }

  lxw_row_t row = 1;
  for (const auto& [num, u] : unique) {
    bool is_missing = ctx.missing.count(num) != 0;
    // Like the first column of "Parts", the link cell shows the missing or found fill.
    sheet.link(row, 0, detail::catalog_url(num), num, st.link(is_missing ? COLOR_MISSING_BG : COLOR_FOUND_BG));
    sheet.text(row, 1, u.name, st.plain());
    sheet.number(row, 2, static_cast<double>(u.quantity), st.plain(Align::Center));
    ++row;
  }
  // The count row shows the number of distinct part numbers, not quantities. The note is merged
  // two rows lower, leaving one blank row between them.
  sheet.text(row, 0, "", st.total());
  sheet.text(row, 1, "UNIQUE PARTS:", st.total());
  sheet.number(row, 2, static_cast<double>(unique.size()), st.total(Align::Center));
  sheet.merge(row + 2, 0, 2, NOTE_TEXT, st.note());
}

// First word of each missing text: the part numbers reported missing.
std::set<std::string> missing_part_numbers(const std::vector<std::string>& missing) {
  std::set<std::string> out;
  constexpr std::string_view ws = " \t\n\r\f\v";
  for (std::string_view m : missing) {
    auto start = m.find_first_not_of(ws);
    // An entry that is empty or only whitespace adds nothing. For " 3001 Brick 2 x 4" the result
    // is "3001".
    if (start == std::string_view::npos) continue;
    auto end = m.find_first_of(ws, start);
    out.emplace(m.substr(start, end == std::string_view::npos ? m.size() - start : end - start));
  }
  return out;
}

}  // namespace

}  // namespace excel

fs::path export_to_excel(const AssemblyResult& result, const std::vector<SetPart>& parts,
                         const std::string& set_name, const ColorTable* colors,
                         const std::map<std::string, std::string>* replaced) {
  using namespace excel;

  // The set number becomes part of the file name, so a slash, backslash or NUL would name a path
  // outside output_dir or a name the system cannot hold.
  if (result.set_num.find_first_of("/\\") != std::string::npos ||
      result.set_num.find('\0') != std::string::npos)
    throw Error("Cannot name the Excel parts list after the set number \"" + result.set_num + "\"");
  std::string file_name = "parts_list_" + result.set_num;
  // For example, set "75344-1" named "Boba Fett's Starship" gives
  // "parts_list_75344-1_Boba_Fetts_Starship.xlsx". A name with nothing kept adds no suffix.
  if (std::string safe = detail::safe_name(set_name); !safe.empty()) file_name += "_" + safe;
  file_name += ".xlsx";
  const fs::path dest = result.output_dir / path_from_utf8(file_name);
  const std::string shown = path_to_utf8(dest);

  fs::path tmp;
  try {
    // The temporary file sits beside the destination, so the final rename stays within one folder.
    tmp = make_temp_beside(dest);
  } catch (const Error& e) {
    throw Error("Could not write the Excel parts list '" + shown + "': " + e.what());
  }
  auto discard_tmp = [&] {
    // Errors from the removal are ignored, because an Error is already being raised at every call
    // site.
    std::error_code ec;
    fs::remove(tmp, ec);
  };

  try {
    const std::set<std::string> missing = missing_part_numbers(result.missing);
    // These are pointers into parts, which must outlive the loop that writes rows. Each group
    // keeps the input order, and found lines come first in the sheet.
    std::vector<const SetPart*> found_lines, missing_lines;
    double total_quantity = 0;
    for (const auto& p : parts) {
      (missing.count(p.part_num) ? missing_lines : found_lines).push_back(&p);
      // The sum over all lines is stored as the formula's cached value, so readers that do not
      // recalculate still show the total.
      total_quantity += p.quantity;
    }

    // The Book is declared inside the try, so on an exception its destructor frees the unsaved
    // handle before the catch removes the temporary file.
    Book book(tmp);
    Styles styles(book);
    Context ctx{result, colors, replaced, missing, styles};
    Sheet sheet(book.add_sheet("Parts"), "Parts");
    Sheet unique_sheet(book.add_sheet("Unique Parts"), "Unique Parts");

    sheet.row_height(0, 22);
    for (lxw_col_t c = 0; c < HEADERS.size(); ++c) sheet.text(0, c, HEADERS[c], styles.header());
    lxw_row_t row = 1;
    for (const SetPart* p : found_lines) _write_row(sheet, row++, *p, false, ctx);
    for (const SetPart* p : missing_lines) _write_row(sheet, row++, *p, true, ctx);

    // With three lines in rows 1–3, total_row is 4 and the formula reads "=SUM(D2:D4)", which
    // covers Excel rows 2–4.
    const lxw_row_t total_row = row;  // 1-based row R = total_row + 1
    for (lxw_col_t c = 0; c < HEADERS.size(); ++c) {
      if (c == 2)
        sheet.text(total_row, c, "TOTAL PARTS:", styles.total());
      else if (c == 3)
        sheet.formula(total_row, c, "=SUM(D2:D" + std::to_string(total_row) + ")", total_quantity,
                      styles.total(Align::Center));
      else
        sheet.blank(total_row, c, styles.total());
    }
    // The summary starts two rows below the total, leaving one blank row. It is skipped when there
    // are no lines.
    if (!parts.empty()) _write_color_summary(sheet, total_row + 2, parts, ctx);
    sheet.widths({14, 12, 50, 10, 22, 18, 18, 18});
    sheet.freeze_below_header();

    _write_unique_parts_sheet(unique_sheet, parts, ctx);

    // A failed save is thrown inside the try, so the temporary file is removed as well.
    if (lxw_error err = book.save(); err != LXW_NO_ERROR)
      throw Error("Could not write the Excel parts list '" + shown + "': " + lxw_strerror(err));
  } catch (...) {
    // Any exception, not only Error, removes the temporary file and is then re-thrown unchanged.
    discard_tmp();
    throw;
  }

  std::error_code ec;
  // The rename replaces any existing file at dest. On failure the temporary file is removed and
  // the old file stays as it was.
  fs::rename(tmp, dest, ec);
  if (ec) {
    discard_tmp();
    throw Error("Could not write the Excel parts list '" + shown + "': " + ec.message());
  }
  return dest;
}

}  // namespace tessaloom::core
