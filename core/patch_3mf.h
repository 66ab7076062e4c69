// The slicer template patcher: writes one OrcaSlicer or Bambu Studio 3MF
// project from a list of coloured parts, starting from a template project with
// 9 plates of 40 prepared objects (360 slots). Each colour's parts are
// arranged on plates of their own, every part placed where it prints. Both
// slicers share one implementation; they differ only in a small table of texts.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/arrange.h"
#include "core/records.h"
#include "core/stop.h"

namespace tessaloom::core {

// Plates of a template; length of the filament colour list written.
inline constexpr int MAX_PLATES = 9;
// Slots per plate; the slots taken by each colour are rounded up to a multiple of it.
inline constexpr int PARTS_PER_PLATE = 40;
// The mesh object of a part gets the id: slot object id * OBJECT_ID_FACTOR.
inline constexpr long long OBJECT_ID_FACTOR = 10000;

// Used when a template's project settings name no printable area: the 256 mm
// bed that the shipped templates' plate grid is laid out for.
inline constexpr double DEFAULT_BED_SIZE = 256.0;

// One template object that a part can take over.
struct Slot {
  int plate_num = 0;
  long long outer_id = 0;

  bool operator==(const Slot&) const = default;
};

// The variant's default template: resource_path("templates/template_orca.3mf")
// or resource_path("templates/template_bambu.3mf").
std::string TEMPLATE_PATH(SlicerVariant variant);

// Write a project at `output_path` (replacing any file there) from `parts`,
// using `template_path` or the variant's default template, with a picture of
// each used plate (also handed to `pictures` when given). True when the file
// was written; false after any failure, which is logged and, with `failure`,
// given there as one readable cause. Throws nothing but
// Stopped: once `stop` is requested, between two parts or while the package
// is written, after removing its temporary file (an existing file at
// `output_path` stays as it was).
// A part whose STL gives no triangles is left out, its slot removed like an
// unused one, and appended to `left_out` when given; a file in which no part
// is left is not written.
bool patch_3mf_orca(const std::vector<ThreeMfPart>& parts, const std::string& output_path,
                    const std::optional<std::string>& template_path = std::nullopt,
                    const StopFlag* stop = nullptr, std::string* failure = nullptr,
                    std::vector<LeftOutPart>* left_out = nullptr,
                    std::vector<PlatePicture>* pictures = nullptr);
bool patch_3mf_bambu(const std::vector<ThreeMfPart>& parts, const std::string& output_path,
                     const std::optional<std::string>& template_path = std::nullopt,
                     const StopFlag* stop = nullptr, std::string* failure = nullptr,
                     std::vector<LeftOutPart>* left_out = nullptr,
                     std::vector<PlatePicture>* pictures = nullptr);

// The patcher of each variant with its default template.
bool create_3mf_orca(const std::vector<ThreeMfPart>& parts, const std::string& output_path,
                     const StopFlag* stop = nullptr, std::string* failure = nullptr,
                     std::vector<LeftOutPart>* left_out = nullptr,
                     std::vector<PlatePicture>* pictures = nullptr);
bool create_3mf_bambu(const std::vector<ThreeMfPart>& parts, const std::string& output_path,
                      const StopFlag* stop = nullptr, std::string* failure = nullptr,
                      std::vector<LeftOutPart>* left_out = nullptr,
                      std::vector<PlatePicture>* pictures = nullptr);

// The variant's slot list: loaded from `template_path` by the first successful
// call and then served from the variant's process-wide cache, whatever path is
// given. Throws Error when the template cannot be read (the cache stays empty).
std::vector<Slot> _load_slots(SlicerVariant variant, const std::string& template_path);

// The bed of a template: `printable_area` and `bed_exclude_area` of its
// project settings (points written "XxY"). Without a printable area, the
// DEFAULT_BED_SIZE square. Throws Error when the template cannot be read.
PlateBed _template_bed(const std::string& template_path);
PlateBed _bed_from_project_settings(std::string_view project_settings);

// A part's footprint as its model is written (centred on X and Y, rounded as
// the model text); none when its STL gives no triangles, and then why.
struct PartFootprint {
  std::optional<Footprint> footprint;
  std::string problem;
};

// Each part's footprint, read from its STL on all cores. Failures are not
// logged here: the caller says what becomes of such a part.
std::vector<PartFootprint> _part_footprints(const std::vector<ThreeMfPart>& parts);

// The plates of one colour's parts, as the patcher lays them out: at most
// PARTS_PER_PLATE a plate, the arranger's gap and margin.
std::vector<ArrangedPlate> _arrange_parts(const std::vector<Footprint>& footprints, const PlateBed& bed);

// Origin of plate `plate` (1-based) of `plate_count` in build coordinates, as
// the slicers lay plates out: a grid of round(sqrt(n)) columns (one more when
// that falls short), 1.2 bed widths apart, rows toward -Y.
Point2 _plate_origin(int plate, int plate_count, const PlateBed& bed);

// The plate pictures of a written project, in plate order, with each plate's
// part count and filament colour (the colour name is not kept in a project and
// stays empty). Throws Error when the project cannot be read.
std::vector<PlatePicture> read_plate_pictures(const std::filesystem::path& project);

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

// Empties the variant's slot cache (for tests that need a fresh process state).
void _clear_slot_cache(SlicerVariant variant);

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
