// The .xlsx parts list written into the set folder: sheet "Parts" (one row per
// line, found lines first, with filament suggestions, a total and a summary by
// colour) and sheet "Unique Parts" (one row per part number with a link to its
// catalogue page).
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/records.h"

namespace tessaloom::core {

inline constexpr std::array<const char*, 8> HEADERS = {"Part Number", "Source",   "Name",        "Quantity",
                                                       "Color",       "Filament", "Alternative", "Replace"};
inline constexpr std::string_view COLOR_HEADER_BG = "2B3A52";
inline constexpr std::string_view COLOR_HEADER_FG = "FFFFFF";
inline constexpr std::string_view COLOR_FOUND_BG = "C6EFCE";
inline constexpr std::string_view COLOR_SERVER_BG = "B8D4F0";
inline constexpr std::string_view COLOR_LDRAW_BG = "F8CBAD";
inline constexpr std::string_view COLOR_MISSING_BG = "FFC7CE";
inline constexpr std::string_view COLOR_TOTAL_BG = "FFF2CC";

// Writes "parts_list_{set_num}[_{safe name}].xlsx" into result.output_dir,
// replacing a file of that name, and gives its path. `colors` supplies the
// fill of the colour cells (by colour id; a missing entry or a value that is
// not six hex digits gives CCCCCC); `replaced` maps part numbers to the base
// number whose STL stood in for them. Throws Error when the file cannot be
// written; an existing file is then left as it was.
std::filesystem::path export_to_excel(const AssemblyResult& result, const std::vector<SetPart>& parts,
                                      const std::string& set_name = "", const ColorTable* colors = nullptr,
                                      const std::map<std::string, std::string>* replaced = nullptr);

}  // namespace tessaloom::core
