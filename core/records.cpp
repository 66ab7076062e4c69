#include "core/records.h"

namespace tessaloom::core {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Leading digits when they are followed by a character that `accept` takes.
template <typename Pred>
std::optional<std::string> leading_digits_before(std::string_view s, Pred accept) {
  std::size_t i = 0;
  while (i < s.size() && is_digit(s[i])) ++i;
  if (i == 0 || i == s.size() || !accept(s[i])) return std::nullopt;
  return std::string(s.substr(0, i));
}

}  // namespace

std::optional<std::string> _strip_suffix(std::string_view part_num) {
  return leading_digits_before(part_num, is_letter);
}

std::optional<std::string> _strip_print(std::string_view part_num) {
  return leading_digits_before(part_num, [](char c) { return c == 'p' || c == 'P'; });
}

std::string_view to_string(NamingMode mode) {
  return mode == NamingMode::STANDARD ? "standard" : "keep";
}

std::string_view to_string(SourceMode mode) {
  switch (mode) {
    case SourceMode::LOCAL_SERVER:
      return "local_server";
    case SourceMode::SERVER_ONLY:
      return "server";
    case SourceMode::LOCAL_ONLY:
      break;
  }
  return "local";
}

std::string_view to_string(SlicerVariant slicer) {
  return slicer == SlicerVariant::ORCA ? "orca" : "bambu";
}

std::string_view to_string(OutputMode mode) {
  switch (mode) {
    case OutputMode::ORCA_3MF:
      return "3mf_orca";
    case OutputMode::BAMBU_3MF:
      return "3mf_bambu";
    case OutputMode::STL_ONLY:
      break;
  }
  return "stl_only";
}

std::optional<SlicerVariant> slicer_of(OutputMode mode) {
  switch (mode) {
    case OutputMode::ORCA_3MF:
      return SlicerVariant::ORCA;
    case OutputMode::BAMBU_3MF:
      return SlicerVariant::BAMBU;
    case OutputMode::STL_ONLY:
      break;
  }
  return std::nullopt;
}

OutputMode output_mode_for(SlicerVariant slicer) {
  return slicer == SlicerVariant::ORCA ? OutputMode::ORCA_3MF : OutputMode::BAMBU_3MF;
}

std::optional<NamingMode> naming_mode_from_string(std::string_view text) {
  if (text == "keep") return NamingMode::KEEP_ORIGINAL;
  if (text == "standard") return NamingMode::STANDARD;
  return std::nullopt;
}

std::optional<SourceMode> source_mode_from_string(std::string_view text) {
  if (text == "local") return SourceMode::LOCAL_ONLY;
  if (text == "local_server") return SourceMode::LOCAL_SERVER;
  if (text == "server") return SourceMode::SERVER_ONLY;
  return std::nullopt;
}

std::optional<SlicerVariant> slicer_from_string(std::string_view text) {
  if (text == "orca") return SlicerVariant::ORCA;
  if (text == "bambu") return SlicerVariant::BAMBU;
  return std::nullopt;
}

std::optional<OutputMode> output_mode_from_string(std::string_view text) {
  if (text == "stl_only") return OutputMode::STL_ONLY;
  if (text == "3mf_orca") return OutputMode::ORCA_3MF;
  if (text == "3mf_bambu") return OutputMode::BAMBU_3MF;
  return std::nullopt;
}

}  // namespace tessaloom::core
