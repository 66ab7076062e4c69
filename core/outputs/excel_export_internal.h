// Internals of excel_export, shared with its tests.
#pragma once

#include <string>
#include <string_view>

namespace tessaloom::core {

namespace excel {

namespace detail {

// File-name part from a set name: letters, numbers, blanks and hyphens kept,
// trimmed, blanks turned into "_".
std::string safe_name(std::string_view set_name);

// "000000" for a bright colour, "FFFFFF" for a dark one (brightness 128 and
// below); "000000" when the value cannot be read.
std::string auto_text_color(std::string_view hex);

// The catalogue page of a part; the part number is percent-encoded.
std::string catalog_url(std::string_view part_num);

}  // namespace detail

}  // namespace excel

}  // namespace tessaloom::core
