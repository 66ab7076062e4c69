// MOC parts-list files: Rebrickable CSV exports, BrickStore .bsx, LDCad .pbg,
// LDraw .ldr and BrickLink Studio .io. Every parser returns at least one entry
// or throws Error; the order of the entries is part of the result.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/records.h"

namespace tessaloom::core {

// The LDraw colour definitions that ship with the program, resolved once when
// the module is loaded. Whether the file exists is checked at each use.
extern std::filesystem::path LDCONFIG_PATH;

// A parts list as read, and what the reader left out of it.
struct MocList {
  std::vector<MocPart> parts;
  // One line each for what the file holds but the list leaves out: rows that
  // give no part ("line 7: quantity '1e3' is not a whole number"), items of
  // quantity 0, references to model files that the file does not hold
  // ("sub-model file not found: trains/7730-goods-train.ldr") and to LDraw
  // primitives ("LDraw primitive, not a part: 4-4cyli x2").
  std::vector<std::string> left_out;
};

// Parses `path` with the parser for its extension (".csv", ".bsx", ".pbg",
// ".ldr", ".mpd", ".io", any letter case). Items of quantity 0 are left out
// (and counted in `left_out`); a list of nothing else fails as one without
// parts.
MocList read_moc_file(const std::filesystem::path& path);

// The parts of read_moc_file.
std::vector<MocPart> parse_moc_file(const std::filesystem::path& path);

// "csv", "bsx", "pbg", "ldr" (also for ".mpd"), "io" or "unknown" for a file
// name.
std::string detect_format(std::string_view filename);

// The parsers of the five formats, as read_moc_file uses them (quantity 0
// left in); parse_* give their parts. A negative quantity is an error of the
// file, named with its line.
MocList read_rebrickable_csv(const std::filesystem::path& path);
MocList read_bsx(const std::filesystem::path& path);
MocList read_pbg(const std::filesystem::path& path);
MocList read_ldr(const std::filesystem::path& path);
MocList read_io(const std::filesystem::path& path);

std::vector<MocPart> parse_rebrickable_csv(const std::filesystem::path& path);
std::vector<MocPart> parse_bsx(const std::filesystem::path& path);
std::vector<MocPart> parse_pbg(const std::filesystem::path& path);
// Plain LDraw models count every type-1 line. Documents with sub-models
// ("0 FILE" blocks) are expanded from their first model: each reference to a
// sub-model of the document multiplies its parts, colour 16 inside takes the
// colour of the placing reference, and only references that are not
// sub-models count as parts. References to model files (.ldr, .mpd) that the
// document does not hold, and to LDraw primitives, are no parts.
std::vector<MocPart> parse_ldr(const std::filesystem::path& path);
std::vector<MocPart> parse_io(const std::filesystem::path& path);

}  // namespace tessaloom::core
