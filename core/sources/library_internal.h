// Internals of library, shared with its tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessaloom::core {

namespace detail {

// The part number in a file name: the first token (run of ASCII letters and
// digits) made of at least three digits and at most three letters after them.
std::optional<std::string> extract_part_num(std::string_view filename);

}  // namespace detail

}  // namespace tessaloom::core
