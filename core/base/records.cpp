/*
 * Holds the part-number rules and the enumeration text tables. numbers_to_try collects candidate
 * numbers from three prefix rules, each of which gives nothing when its shape does not match.
 * is_sticker and without_copy_number test plain ASCII characters, with no locale involved. Each
 * enumeration converts to and from text through a single table, so an added enumerator needs one
 * added row.
 */
#include "core/base/records.h"
#include "core/base/records_internal.h"

#include <algorithm>

namespace tessaloom::core {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Leading digits when they are followed by a character that `accept` takes.
template <typename Pred>
std::optional<std::string> leading_digits_before(std::string_view s, Pred accept) {
  std::size_t i = 0;
  while (i < s.size() && is_digit(s[i])) ++i;
  // At least one digit and an accepted character after it are both needed: "3001", "a3001" and
  // "3001-x" give nothing, while "3001b" gives "3001".
  if (i == 0 || i == s.size() || !accept(s[i])) return std::nullopt;
  return std::string(s.substr(0, i));
}

}  // namespace

std::optional<std::string> detail::strip_suffix(std::string_view part_num) {
  return leading_digits_before(part_num, is_letter);
}

std::optional<std::string> detail::strip_print(std::string_view part_num) {
  return leading_digits_before(part_num, [](char c) { return c == 'p' || c == 'P'; });
}

std::optional<std::string> detail::moulded_part(std::string_view part_num) {
  std::size_t i = 0;
  while (i < part_num.size() && is_digit(part_num[i])) ++i;
  // A number without leading digits has no moulded part.
  if (i == 0) return std::nullopt;
  auto lower = [&](std::size_t k) {
    const char c = part_num[k];
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  auto digit_at = [&](std::size_t k) { return k < part_num.size() && is_digit(part_num[k]); };
  // Only the letters after the digits are scanned, and the first 'p' that starts a code wins.
  // "3245cpr0163" skips 'c', then finds 'p', 'r' and '0' at index 5 and gives "3245c". "3001-p01"
  // stops at '-' and gives nothing.
  for (; i < part_num.size() && is_letter(part_num[i]); ++i) {
    if (lower(i) != 'p') continue;
    // A code is 'p' and a digit, "pr" or "pb" and a digit, or "pat", all compared in lower case; a
    // trailing "p" alone, as in "3001p", is no code.
    const bool code = digit_at(i + 1) ||
                      (i + 1 < part_num.size() && (lower(i + 1) == 'r' || lower(i + 1) == 'b') && digit_at(i + 2)) ||
                      (i + 2 < part_num.size() && lower(i + 1) == 'a' && lower(i + 2) == 't');
    if (code) return std::string(part_num.substr(0, i));
  }
  return std::nullopt;
}

std::vector<std::string> numbers_to_try(const std::string& part_num) {
  // The number itself always comes first; a duplicate candidate is never added again. "3001p01"
  // gives moulded "3001", and the two later rules repeat it, so the result is {"3001p01", "3001"}.
  // "3245cpr0163" gives {"3245cpr0163", "3245c", "3245"}.
  std::vector<std::string> numbers{part_num};
  auto add = [&](const std::optional<std::string>& number) {
    if (number && std::find(numbers.begin(), numbers.end(), *number) == numbers.end()) numbers.push_back(*number);
  };
  add(detail::moulded_part(part_num));
  add(detail::strip_print(part_num));
  add(detail::strip_suffix(part_num));
  return numbers;
}

bool is_sticker(std::string_view part_num) {
  // The search starts at index 1, so "stk" must follow at least one character and "stk01" is not a
  // sticker; the match is case-blind and may sit anywhere after that, as in "973stk01a".
  for (std::size_t i = 1; i + 3 <= part_num.size(); ++i) {
    auto lower = [&](std::size_t k) {
      const char c = part_num[k];
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(i) == 's' && lower(i + 1) == 't' && lower(i + 2) == 'k') return true;
  }
  return false;
}

namespace {

// Each enumerator with its text; the first row is what a value outside the
// enumeration reads as.
template <typename E>
struct Named {
  E value;
  std::string_view text;
};

constexpr Named<NamingMode> NAMING_MODES[] = {{NamingMode::KEEP_ORIGINAL, "keep"},
                                              {NamingMode::STANDARD, "standard"}};
constexpr Named<SourceMode> SOURCE_MODES[] = {{SourceMode::LOCAL_ONLY, "local"},
                                              {SourceMode::LOCAL_SERVER, "local_server"},
                                              {SourceMode::SERVER_ONLY, "server"},
                                              {SourceMode::LDRAW_ONLY, "ldraw"}};
constexpr Named<SlicerVariant> SLICERS[] = {{SlicerVariant::ORCA, "orca"}, {SlicerVariant::BAMBU, "bambu"}};
constexpr Named<OutputMode> OUTPUT_MODES[] = {{OutputMode::STL_ONLY, "stl_only"},
                                              {OutputMode::ORCA_3MF, "3mf_orca"},
                                              {OutputMode::BAMBU_3MF, "3mf_bambu"}};

template <typename E, std::size_t N>
std::string_view text_of(const Named<E> (&names)[N], E value) {
  for (const auto& n : names)
    if (n.value == value) return n.text;
  // A value outside the table, for example a cast integer, reads as the first row: "keep" for
  // NamingMode.
  return names[0].text;
}

template <typename E, std::size_t N>
std::optional<E> value_of(const Named<E> (&names)[N], std::string_view text) {
  // The match is exact and case-sensitive: "Keep" or " keep" gives nothing.
  for (const auto& n : names)
    if (n.text == text) return n.value;
  return std::nullopt;
}

}  // namespace

std::string_view to_string(NamingMode mode) {
  return text_of(NAMING_MODES, mode);
}
std::string_view to_string(SourceMode mode) {
  return text_of(SOURCE_MODES, mode);
}
std::string_view to_string(SlicerVariant slicer) {
  return text_of(SLICERS, slicer);
}
std::string_view to_string(OutputMode mode) {
  return text_of(OUTPUT_MODES, mode);
}

std::optional<NamingMode> naming_mode_from_string(std::string_view text) {
  return value_of(NAMING_MODES, text);
}
std::optional<SourceMode> source_mode_from_string(std::string_view text) {
  return value_of(SOURCE_MODES, text);
}
std::optional<SlicerVariant> slicer_from_string(std::string_view text) {
  return value_of(SLICERS, text);
}
std::optional<OutputMode> output_mode_from_string(std::string_view text) {
  return value_of(OUTPUT_MODES, text);
}

std::optional<SlicerVariant> slicer_of(OutputMode mode) {
  if (mode == OutputMode::ORCA_3MF) return SlicerVariant::ORCA;
  if (mode == OutputMode::BAMBU_3MF) return SlicerVariant::BAMBU;
  return std::nullopt;
}

OutputMode output_mode_for(SlicerVariant slicer) {
  // Every slicer other than ORCA maps to BAMBU_3MF.
  return slicer == SlicerVariant::ORCA ? OutputMode::ORCA_3MF : OutputMode::BAMBU_3MF;
}

std::string without_copy_number(const std::string& name) {
  // Only the last underscore counts, and the tail after it must be all digits: "a_b_3" gives
  // "a_b", while "3001_", "_2" and "3001_2a" stay as they are.
  std::size_t u = name.rfind('_');
  if (u == std::string::npos || u == 0 || u + 1 == name.size()) return name;
  for (std::size_t i = u + 1; i < name.size(); ++i)
    if (name[i] < '0' || name[i] > '9') return name;
  return name.substr(0, u);
}

}  // namespace tessaloom::core
