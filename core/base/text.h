// UTF-8 helpers used across the core: Unicode category tests, strict and
// lenient decoding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaloom::core {

// Unicode general category L* or N* (utf8proc).
bool is_unicode_letter_or_number(char32_t cp);

// True when `s` is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// Decodes well-formed UTF-8 to code points; nothing when `s` is malformed.
std::optional<std::u32string> decode_utf8_strict(std::string_view s);

// UTF-8 with every malformed sequence replaced by U+FFFD, one per maximal
// subpart (the same result as Python's bytes.decode("utf-8", "replace")).
std::string decode_utf8_lenient(std::string_view s);

// Appends the UTF-8 form of one code point.
void append_utf8(std::string& out, char32_t cp);

std::string to_lower_ascii(std::string_view s);
// Unicode simple lower case, one code point at a time, as names and keys are
// compared; text that is not valid UTF-8 gets ASCII lower case instead.
std::string to_lower_unicode(std::string_view s);
std::string to_upper_ascii(std::string_view s);

// Removes ASCII white space (space, \t, \n, \r, \f, \v) at both ends.
std::string_view trim_ascii(std::string_view s);

// A count with thousands separators: "2,000,000,000".
std::string format_count(std::uintmax_t n);

// Cuts `s` at every occurrence of `sep`.
std::vector<std::string_view> split(std::string_view s, char sep);

}  // namespace tessaloom::core
