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

// The batch builder plans its plates with the next four, exactly as the
// patcher will lay them out.

// The bed of a template: `printable_area` and `bed_exclude_area` of its
// project settings (points written "XxY"). Without a printable area, the
// DEFAULT_BED_SIZE square. Throws Error when the template cannot be read, and
// "The template {template_name} has a damaged {setting}: {what}" for a bed
// that no printer has (printable_area_problem(), excluded_area_problem()),
// such as "The template orca.3mf has a damaged printable_area: \"infx0\" is
// not a finite number".
PlateBed _template_bed(const std::string& template_path);
PlateBed _bed_from_project_settings(std::string_view project_settings, const std::string& template_name = "");

// A part's footprint as its model is written (centred on X and Y, rounded as
// the model text); none when its STL gives no triangles, and then why.
struct PartFootprint {
  std::optional<Footprint> footprint;
  std::string problem;
  std::size_t facets = 0;          // facets read, usable or not
  std::size_t dropped_facets = 0;  // of these, left out as unreadable
};

// Each part's footprint, read from its STL on all cores. Failures are not
// logged here: the caller says what becomes of such a part.
std::vector<PartFootprint> _part_footprints(const std::vector<ThreeMfPart>& parts);

// The plates of one colour's parts, as the patcher lays them out: at most
// PARTS_PER_PLATE a plate, the arranger's gap and margin.
std::vector<ArrangedPlate> _arrange_parts(const std::vector<Footprint>& footprints, const PlateBed& bed);

// The plate pictures of a written project, in plate order, with each plate's
// part count and filament colour (the colour name is not kept in a project and
// stays empty). Throws Error when the project cannot be read.
std::vector<PlatePicture> read_plate_pictures(const std::filesystem::path& project);

}  // namespace tessaloom::core
