// MOC parts-list files: Rebrickable CSV exports, BrickStore .bsx, LDCad .pbg,
// LDraw .ldr and BrickLink Studio .io. Every parser returns at least one entry
// or throws Error; the order of the entries is part of the result.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"

namespace tessaloom::core {

// The LDraw colour definitions that ship with the program, resolved once when
// the module is loaded. Whether the file exists is checked at each use.
extern std::filesystem::path LDCONFIG_PATH;

// Parses `path` with the parser for its extension (".csv", ".bsx", ".pbg",
// ".ldr", ".mpd", ".io", any letter case).
std::vector<MocPart> parse_moc_file(const std::filesystem::path& path);

// "csv", "bsx", "pbg", "ldr" (also for ".mpd"), "io" or "unknown" for a file
// name.
std::string detect_format(std::string_view filename);

std::vector<MocPart> parse_rebrickable_csv(const std::filesystem::path& path);
std::vector<MocPart> parse_bsx(const std::filesystem::path& path);
std::vector<MocPart> parse_pbg(const std::filesystem::path& path);
// Plain LDraw models count every type-1 line. Documents with sub-models
// ("0 FILE" blocks) are expanded from their first model: each reference to a
// sub-model of the document multiplies its parts, colour 16 inside takes the
// colour of the placing reference, and only references that are not
// sub-models count as parts.
std::vector<MocPart> parse_ldr(const std::filesystem::path& path);
std::vector<MocPart> parse_io(const std::filesystem::path& path);

}  // namespace tessaloom::core
