// Helpers shared by the MOC parsers (not part of the module's interface).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records.h"

namespace tessaloom::core::moc_detail {

// The whole file. Throws Error with the system's message.
std::string read_bytes(const std::filesystem::path& path);

// Throws Error naming the file and the first offending byte unless `data` is
// well-formed UTF-8.
void require_utf8(std::string_view data, const std::filesystem::path& path);

// `data` without the byte sequences that are not UTF-8.
std::string drop_invalid_utf8(std::string_view data);

// Decimal integer: optional sign, ASCII digits, white space around allowed.
enum class IntStatus { ok, invalid, out_of_range };
IntStatus parse_int(std::string_view text, int& value);

// Calls `fn(line)` for each line; lines end at "\n", "\r\n" or "\r".
template <typename Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  std::size_t pos = 0;
  const std::size_t n = text.size();
  while (pos < n) {
    std::size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) {
      fn(text.substr(pos));
      return;
    }
    fn(text.substr(pos, end - pos));
    pos = end + 1;
    if (text[end] == '\r' && pos < n && text[pos] == '\n') ++pos;
  }
}

// RFC 4180 records with the quirks of a lenient reader: a quote inside an
// unquoted field is kept, text after a closing quote is appended, line breaks
// inside quotes are kept, an unterminated quote runs to the end of the data.
// A blank line gives a record with no fields.
std::vector<std::vector<std::string>> read_csv_records(std::string_view text);

}  // namespace tessaloom::core::moc_detail
