// The part-number rules behind the records' look-ups, for their tests: not
// part of the records' interface (records.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessaloom::core::detail {

// Base number after a letter suffix: digits, a letter, anything → the digits.
std::optional<std::string> strip_suffix(std::string_view part_num);
// Base number after a print suffix: digits, "p"/"P", anything → the digits.
std::optional<std::string> strip_print(std::string_view part_num);
// The moulded part under a print or pattern code: the number less a trailing
// code that starts with "pr", "pb" or "p" and a digit, or with "pat", after
// leading digits and any letters ("3245cpr0163" → "3245c", "3626bpb0123" →
// "3626b", "3001p01" → "3001", "4150pat0003" → "4150"); nothing without one.
std::optional<std::string> moulded_part(std::string_view part_num);

}  // namespace tessaloom::core::detail
