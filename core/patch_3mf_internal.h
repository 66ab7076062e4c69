// Internals of patch_3mf, shared by its source files, its tests and benchmarks.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/arrange.h"
#include "core/patch_3mf.h"
#include "core/records.h"
#include "core/stop.h"

namespace tessaloom::core {

// The project settings of a template made to fit a project: every list of
// the template's filaments (the lists as long as its `filament_colour`) as
// long as `filament_hex` with the filament colours "#RRGGBB" in it, the lists
// of filament pairs and of process, filaments and printer to match, and the
// per-plate lists one per plate. Settings without filament colours stay as
// they are. Throws Error when the settings are not a JSON object.
std::string _fit_project_settings(std::string_view settings, const std::vector<std::string>& filament_hex,
                                  int plates);

// Reads a template as the writer does; throws Error naming what is wrong
// when it cannot serve: no readable package, no main model or plate
// settings, no object to copy, a damaged bed, project settings that are not
// JSON.
void _check_template(const std::filesystem::path& template_path);

// Origin of plate `plate` (1-based) of `plate_count` in build coordinates, as
// the slicers lay plates out: a grid of round(sqrt(n)) columns (one more when
// that falls short), 1.2 bed widths apart, rows toward -Y.
Point2 _plate_origin(int plate, int plate_count, const PlateBed& bed);

// model_settings.config with a `thumbnail_file` metadata of each listed plate
// naming its picture (one already there is replaced).
std::string _add_thumbnail_files(std::string_view settings, const std::vector<int>& plates);
// The package's relationships with the thumbnail relationships to `plate`'s
// pictures (any earlier thumbnail relationship is replaced).
std::string _add_thumbnail_relationships(std::string_view rels, int plate);
// The content types with a png default (added when missing).
std::string _with_png_content_type(std::string_view content_types);
// Entry names of a plate's pictures: "Metadata/plate_N.png", "Metadata/plate_N_small.png".
std::string _plate_picture_entry(int plate, bool small);

// The variant's default-template project with no plate pictures (for the
// benchmark that sets the pictures' cost against the whole write).
bool _patch_3mf_without_pictures(SlicerVariant variant, const std::vector<ThreeMfPart>& parts,
                                 const std::string& output_path);

// ZIP helpers of the patcher. Entries are (name, bytes) in package order.
// All throw Error with a readable cause.
std::vector<std::pair<std::string, std::string>> _read_zip_entries(const std::filesystem::path& path);
// One entry by name; nullopt when the package has no such entry.
std::optional<std::string> _read_zip_entry(const std::filesystem::path& path, const std::string& name);
// Writes a new package at `path` holding `entries` in order, each deflated.
// A requested `stop` ends the writing (Stopped) and leaves no file at `path`.
void _write_zip_entries(const std::vector<std::pair<std::string, std::string>>& entries,
                        const std::filesystem::path& path, const StopFlag* stop = nullptr);

}  // namespace tessaloom::core
