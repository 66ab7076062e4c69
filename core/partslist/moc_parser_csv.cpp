// Rebrickable CSV exports, read with a small RFC 4180 reader.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_map>

#include "core/base/error.h"
#include "core/base/text.h"
#include "core/partslist/color_tables.h"
#include "core/partslist/moc_parser.h"
#include "core/partslist/moc_parser_internal.h"

namespace tessaloom::core {

namespace fs = std::filesystem;
using namespace detail;

namespace detail {

void for_each_csv_record(std::string_view text,
                         const std::function<void(const std::vector<std::string>&)>& fn) {
  for_each_csv_record_at(text, [&](const std::vector<std::string>& record, std::size_t) { fn(record); });
}

namespace {

// One pass over the text, a state per character; each record goes to the
// caller as soon as it ends.
class CsvReader {
 public:
  using Visit = std::function<void(const std::vector<std::string>&, std::size_t)>;

  CsvReader(std::string_view text, const Visit& fn) : text_(text), fn_(fn) {}

  void run() {
    for (i_ = 0; i_ < text_.size(); ++i_) take(text_[i_]);
    if (state_ != State::start_record) {
      end_field();
      end_record();
    }
  }

 private:
  enum class State { start_record, start_field, in_field, in_quoted, quote_in_quoted };

  void take(char c) {
    const bool newline = c == '\r' || c == '\n';
    if (state_ == State::start_record) record_line_ = line_;
    // Line breaks are counted as the text has them, quoted ones too.
    if (c == '\n' || (c == '\r' && !lf_follows())) ++line_;
    switch (state_) {
      case State::start_record:
        if (newline) {
          skip_crlf(c);
          end_record();  // a blank line: a record without fields
          break;
        }
        state_ = State::start_field;
        [[fallthrough]];
      case State::start_field:
        if (c == '"') {
          state_ = State::in_quoted;
        } else if (c == ',') {
          end_field();
        } else if (newline) {
          end_line(c);
        } else {
          field_ += c;
          state_ = State::in_field;
        }
        break;
      case State::in_field:
        if (c == ',') {
          end_field();
          state_ = State::start_field;
        } else if (newline) {
          end_line(c);
        } else {
          field_ += c;
        }
        break;
      case State::in_quoted:
        if (c == '"')
          state_ = State::quote_in_quoted;
        else
          field_ += c;
        break;
      case State::quote_in_quoted:
        after_quote(c, newline);
        break;
    }
  }

  // A quote inside a quoted field: doubled, it stands for itself; else it
  // ended the quoted part.
  void after_quote(char c, bool newline) {
    if (c == '"') {
      field_ += '"';
      state_ = State::in_quoted;
    } else if (c == ',') {
      end_field();
      state_ = State::start_field;
    } else if (newline) {
      end_line(c);
    } else {
      field_ += c;
      state_ = State::in_field;
    }
  }

  bool lf_follows() const { return i_ + 1 < text_.size() && text_[i_ + 1] == '\n'; }

  // "\r\n" is one line break wherever a break ends a record.
  void skip_crlf(char c) {
    if (c == '\r' && lf_follows()) ++i_;
  }

  void end_field() {
    if (cells_ == record_.size()) record_.emplace_back();
    record_[cells_++].swap(field_);
    field_.clear();
  }

  void end_record() {
    record_.resize(cells_);
    fn_(record_, record_line_);
    cells_ = 0;
    state_ = State::start_record;
  }

  // A line break outside quotes: the end of the field and of the record.
  void end_line(char c) {
    end_field();
    skip_crlf(c);
    end_record();
  }

  std::string_view text_;
  const Visit& fn_;
  std::size_t i_ = 0;
  // The record's cells are reused from record to record.
  std::vector<std::string> record_;
  std::size_t cells_ = 0;
  std::string field_;
  State state_ = State::start_record;
  // Line of the character at hand, and of the record's first character.
  std::size_t line_ = 1, record_line_ = 1;
};

}  // namespace

void for_each_csv_record_at(std::string_view text,
                            const std::function<void(const std::vector<std::string>&, std::size_t)>& fn) {
  CsvReader(text, fn).run();
}

std::vector<std::vector<std::string>> read_csv_records(std::string_view text) {
  std::vector<std::vector<std::string>> records;
  for_each_csv_record(text, [&](const std::vector<std::string>& record) { records.push_back(record); });
  return records;
}

}  // namespace detail

namespace {

constexpr std::string_view BOM = "\xEF\xBB\xBF";

}  // namespace

namespace {

// The four values of a row: a capitalised column, its lower-case twin and
// the default for when the header has neither.
struct Column {
  std::optional<std::size_t> upper, lower;
  std::string_view fallback;
};

// Checks the header and finds the columns; throws for a header that is not a
// Rebrickable export.
std::array<Column, 4> read_header(const std::vector<std::string>& header) {
  // Column name → index; a repeated name stands for its last column.
  std::unordered_map<std::string_view, std::size_t> columns;
  for (std::size_t i = 0; i < header.size(); ++i) columns[header[i]] = i;
  if (columns.count("elementId") || columns.count("Element ID"))
    throw Error(
        "LEGO Pick-A-Brick CSV is not supported — it contains only Element IDs, not part numbers. Please "
        "export "
        "from Rebrickable instead.");
  if (!columns.count("Part") && !columns.count("part")) {
    std::string names;
    for (std::size_t i = 0; i < header.size(); ++i) {
      if (i) names += ", ";
      names += header[i];
    }
    throw Error("Unknown CSV format. Expected Rebrickable CSV with 'Part' column. Found columns: " + names);
  }
  auto index_of = [&](std::string_view name) -> std::optional<std::size_t> {
    auto it = columns.find(name);
    if (it == columns.end()) return std::nullopt;
    return it->second;
  };
  return {Column{index_of("Part"), index_of("part"), ""}, Column{index_of("Color"), index_of("color"), "0"},
          Column{index_of("Quantity"), index_of("quantity"), "1"},
          Column{index_of("Is Spare"), index_of("is_spare"), "False"}};
}

}  // namespace

MocList read_rebrickable_csv(const fs::path& path) {
  const ColorTable colors = detail::load_rebrickable_colors();
  std::string data = read_bytes(path);
  require_utf8(data, path);
  std::string_view text = data;
  if (text.substr(0, BOM.size()) == BOM) text.remove_prefix(BOM.size());

  std::optional<std::array<Column, 4>> columns;  // after the header
  MocList list;
  std::vector<MocPart>& parts = list.parts;
  parts.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));  // about one per line
  for_each_csv_record_at(text, [&](const std::vector<std::string>& row, std::size_t line) {
    if (!columns) {
      columns = read_header(row);  // the first line is always the header
      return;
    }
    if (row.empty()) return;  // blank line
    // A cell that a short row lacks reads as empty text.
    auto cell = [&](std::size_t i) -> std::string_view {
      return i < row.size() ? row[i] : std::string_view();
    };
    auto value = [&](const Column& col) -> std::string_view {
      if (col.upper && !cell(*col.upper).empty()) return cell(*col.upper);
      if (col.lower) return cell(*col.lower);
      return col.fallback;
    };
    const auto& [part_col, color_col, qty_col, spare_col] = *columns;

    const std::string spare = to_lower_ascii(trim_ascii(value(spare_col)));
    if (spare == "true" || spare == "1" || spare == "yes") return;

    int color_id = 0, quantity = 0;
    const std::string_view color_text = value(color_col), qty_text = value(qty_col);
    const IntStatus cs = parse_int(color_text, color_id), qs = parse_int(qty_text, quantity);
    if (cs == IntStatus::out_of_range || qs == IntStatus::out_of_range)
      throw Error(fmt::format("Number out of range in CSV file: '{}'",
                              cs == IntStatus::out_of_range ? color_text : qty_text));
    if (qs == IntStatus::ok && quantity < 0)
      throw Error(fmt::format("Negative quantity in CSV file, line {}: '{}'", line, trim_ascii(qty_text)));
    if (cs != IntStatus::ok || qs != IntStatus::ok) {
      const std::string part = std::string(trim_ascii(value(part_col)));
      list.left_out.push_back(
          qs != IntStatus::ok
              ? fmt::format("line {}: {} — quantity '{}' is not a whole number", line, part, qty_text)
              : fmt::format("line {}: {} — colour '{}' is not a number", line, part, color_text));
      return;
    }

    MocPart& part = parts.emplace_back();
    part.part_num = std::string(trim_ascii(value(part_col)));
    // The cache that a set-number run leaves behind is Rebrickable's newest
    // word; the built-in table names every other colour.
    const ColorEntry* entry = colors.find(color_id);
    if (!entry) entry = REBRICKABLE_COLORS.find(color_id);
    if (entry) {
      part.color_name = entry->name;
      part.color_hex = entry->hex;
    } else {
      part.color_name = "Unknown";
      part.color_hex = "CCCCCC";
    }
    part.quantity = quantity;
  });
  if (!columns) read_header({});  // an empty file: no columns at all
  if (parts.empty()) throw Error(no_parts_message("CSV", list.left_out));
  return list;
}

std::vector<MocPart> parse_rebrickable_csv(const fs::path& path) {
  return read_rebrickable_csv(path).parts;
}

}  // namespace tessaloom::core
