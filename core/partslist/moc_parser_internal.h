// Helpers shared by the MOC parsers and their tests (not part of the module's interface).
#pragma once

#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/records.h"

namespace tessaloom::core::detail {

// LDraw colour code → name and hex, read from LDCONFIG_PATH at every call;
// empty when the file is absent.
ColorTable load_ldraw_color_info();
// The same reduced to code → name.
OrderedMap<int, std::string> load_ldraw_colors();
// Rebrickable colour id → name and hex from ~/.tessaloom/cache/colors.json;
// empty when the file is absent or there is no home folder.
ColorTable load_rebrickable_colors();

}  // namespace tessaloom::core::detail

namespace tessaloom::core::detail {

// The whole file. Throws Error with the system's message.
std::string read_bytes(const std::filesystem::path& path);

// Throws Error naming the file and the first offending byte unless `data` is
// well-formed UTF-8.
void require_utf8(std::string_view data, const std::filesystem::path& path);

// `data` without the byte sequences that are not UTF-8.
std::string drop_invalid_utf8(std::string data);

// True when `data` is well-formed UTF-8 (fast for ASCII text).
bool valid_utf8(std::string_view data);

// "No parts found in {format} file." and, when lines were left out, how many
// and the first of them.
std::string no_parts_message(std::string_view format, const std::vector<std::string>& left_out);

// Decimal integer: optional sign, ASCII digits, white space around allowed.
enum class IntStatus { ok, invalid, out_of_range };
IntStatus parse_int(std::string_view text, int& value);

// Calls `fn(line)` for each line; lines end at "\n", "\r\n" or "\r".
template <typename Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    const char* stop = nl ? nl : end;
    // Lone "\r" also ends a line; "\r\n" is one line end.
    while (const char* cr =
               static_cast<const char*>(std::memchr(p, '\r', static_cast<std::size_t>(stop - p)))) {
      fn(std::string_view(p, static_cast<std::size_t>(cr - p)));
      p = cr + 1;
      if (p == stop && nl) {
        ++p;  // the "\n" of "\r\n"
        break;
      }
    }
    if (p > stop) continue;
    if (!nl && p == end) return;  // the text ended with "\r"
    fn(std::string_view(p, static_cast<std::size_t>(stop - p)));
    p = stop + 1;
  }
}

// RFC 4180 records with the quirks of a lenient reader: a quote inside an
// unquoted field is kept, text after a closing quote is appended, line breaks
// inside quotes are kept, an unterminated quote runs to the end of the data.
// A blank line gives a record with no fields.
void for_each_csv_record(std::string_view text,
                         const std::function<void(const std::vector<std::string>&)>& fn);
std::vector<std::vector<std::string>> read_csv_records(std::string_view text);
// for_each_csv_record that also gives the line (from 1) on which each record
// starts.
void for_each_csv_record_at(std::string_view text,
                            const std::function<void(const std::vector<std::string>&, std::size_t)>& fn);

}  // namespace tessaloom::core::detail
