/*
 * Derives fallback part numbers from a part number, converts the settings enumerations to and from
 * their stored text, and strips a trailing copy number from a name. Each enumeration has one table
 * of value and text, searched linearly in both directions. Turning a value into text falls back to
 * the table's first row, while turning unknown text into a value gives nothing. numbers_to_try
 * rests on the two prefix helpers, which share leading_digits_before.
 */
#include "core/records.h"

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
  // The check i == s.size() rejects a string of digits only, so "3001" gives nothing, while
  // "3001b" gives "3001".
  if (i == 0 || i == s.size() || !accept(s[i])) return std::nullopt;
  return std::string(s.substr(0, i));
}

}  // namespace

std::optional<std::string> _strip_suffix(std::string_view part_num) {
  return leading_digits_before(part_num, is_letter);
}

std::optional<std::string> _strip_print(std::string_view part_num) {
  // "973p01" gives "973". "3626bp01" gives nothing, because the digits are followed by 'b' rather
  // than 'p'.
  return leading_digits_before(part_num, [](char c) { return c == 'p' || c == 'P'; });
}

std::vector<std::string> numbers_to_try(const std::string& part_num) {
  std::vector<std::string> numbers{part_num};
  const auto print_base = _strip_print(part_num);
  if (print_base && *print_base != part_num) numbers.push_back(*print_base);
  const auto letter_base = _strip_suffix(part_num);
  // The original always comes first. "973p01" yields {"973p01", "973"}: the letter base is also
  // "973" and is dropped as a duplicate. "3001b" yields {"3001b", "3001"}.
  if (letter_base && *letter_base != part_num && letter_base != print_base) numbers.push_back(*letter_base);
  return numbers;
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
                                              {SourceMode::SERVER_ONLY, "server"}};
constexpr Named<SlicerVariant> SLICERS[] = {{SlicerVariant::ORCA, "orca"}, {SlicerVariant::BAMBU, "bambu"}};
constexpr Named<OutputMode> OUTPUT_MODES[] = {{OutputMode::STL_ONLY, "stl_only"},
                                              {OutputMode::ORCA_3MF, "3mf_orca"},
                                              {OutputMode::BAMBU_3MF, "3mf_bambu"}};

template <typename E, std::size_t N>
std::string_view text_of(const Named<E> (&names)[N], E value) {
  for (const auto& n : names)
    if (n.value == value) return n.text;
  // A value with no row reads as the first row's text, for example "keep" for naming modes.
  return names[0].text;
}

template <typename E, std::size_t N>
std::optional<E> value_of(const Named<E> (&names)[N], std::string_view text) {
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
  // Every slicer other than ORCA maps to the Bambu 3MF output.
  return slicer == SlicerVariant::ORCA ? OutputMode::ORCA_3MF : OutputMode::BAMBU_3MF;
}

std::string without_copy_number(const std::string& name) {
  std::size_t u = name.rfind('_');
  // "brick_2" becomes "brick". "_2", "brick_" and "brick_2a" come back unchanged, since the
  // underscore must have text before it and only digits after it.
  if (u == std::string::npos || u == 0 || u + 1 == name.size()) return name;
  for (std::size_t i = u + 1; i < name.size(); ++i)
    if (name[i] < '0' || name[i] > '9') return name;
  return name.substr(0, u);
}

}  // namespace tessaloom::core
