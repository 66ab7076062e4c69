// The slicer 3MF project writer: writes one OrcaSlicer or Bambu Studio project
// from coloured parts, starting from a template project that gives the
// printer, process and filament settings and one prepared object. The writer
// makes an object of that model for every part and as many plates as the
// parts need, each colour on plates of its own with one filament, every part
// placed where it prints. Both slicers share one implementation; they differ
// only in a small table of texts.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/records.h"
#include "core/base/run_control.h"
#include "core/geometry/arrange.h"
#include "core/geometry/stl_mesh.h"

namespace tessaloom::core {

// What one project may hold: both slicers list at most 36 plates; Bambu
// printers refuse projects of more than 16 filaments; both slicers slow down
// badly with many more objects than a few hundred.
inline constexpr int MAX_PROJECT_PLATES = 36;
inline constexpr int MAX_PROJECT_FILAMENTS = 16;
inline constexpr int DEFAULT_MAX_PROJECT_OBJECTS = 500;

// Used when a template's project settings name no printable area: the 256 mm
// bed that the shipped templates' plate grid is laid out for.
inline constexpr double DEFAULT_BED_SIZE = 256.0;

// The variant's default template: resource_path("templates/template_orca.3mf")
// or resource_path("templates/template_bambu.3mf").
std::string default_template_path(SlicerVariant variant);

// What writing one project came to: whether the file was written, and if
// not, why (one readable cause, also logged); the parts left out of it
// because their STL gave no triangles; the picture of each used plate.
struct PatchResult {
  bool written = false;
  std::string failure = {};
  std::vector<LeftOutPart> left_out = {};
  std::vector<PlatePicture> pictures = {};

  explicit operator bool() const noexcept { return written; }
};

// Write a project at `output_path` (replacing any file there) from `parts`,
// using `template_path` or the variant's default template, with a picture of
// each used plate. Each colour, in the order of its first part, is arranged
// on plates of its own, as many as it fills, and prints with a filament of
// its own; parts past MAX_PROJECT_PLATES plates or MAX_PROJECT_FILAMENTS
// colours are not placed (a warning says so). Throws nothing but Stopped:
// once the control's stop is requested, between two parts or while the
// package is written, after removing its temporary file (an existing file at
// `output_path` stays as it was). A part whose STL gives no triangles is left
// out; a file in which no part is left is not written.
PatchResult patch_3mf_orca(const std::vector<ThreeMfPart>& parts, const std::string& output_path,
                           const std::optional<std::string>& template_path = std::nullopt,
                           const RunControl& control = {});
PatchResult patch_3mf_bambu(const std::vector<ThreeMfPart>& parts, const std::string& output_path,
                            const std::optional<std::string>& template_path = std::nullopt,
                            const RunControl& control = {});

// The patcher of each variant with its default template.
PatchResult create_3mf_orca(const std::vector<ThreeMfPart>& parts, const std::string& output_path,
                            const RunControl& control = {});
PatchResult create_3mf_bambu(const std::vector<ThreeMfPart>& parts, const std::string& output_path,
                             const RunControl& control = {});

// A project as the writer lays it out: its parts, the colours they print
// in (one filament each, in this order) and its plates in order, each with
// the parts of one colour where they go.
struct ProjectColor {
  std::string name;
  std::string hex;  // "RRGGBB"

  bool operator==(const ProjectColor&) const = default;
};
struct ProjectPlate {
  std::size_t color = 0;             // index into the colours
  std::vector<Placement> placements;  // Placement::part indexes the parts
  bool oversize = false;              // one part too large for any place
};

// A part's mesh as its model is written, made by the read that measured its
// footprint so that the writer need not read the file again: the shared
// corners and the faces that index them (centred on X and Y, standing on
// Z = 0, rounded) for the plate pictures, and the model text that follows the
// object id (build_mesh_text_into).
struct PartMesh {
  std::vector<Vertex> vertices;
  std::vector<std::array<std::uint32_t, 3>> faces;
  std::string text;
};

struct ProjectPlan {
  std::vector<ThreeMfPart> parts;
  std::vector<Footprint> footprints;  // of each part, as its model is written
  std::vector<ProjectColor> colors;
  std::vector<ProjectPlate> plates;
  // Of each part, its mesh where the read that measured its footprint kept
  // one (copies of one file share it); a part without one (null, or past the
  // end) has its STL read once more when its model is written.
  std::vector<std::shared_ptr<const PartMesh>> meshes;
};

// Writes the project `plan` lays out, as patch_3mf_orca/patch_3mf_bambu do
// (same failures, stop and pictures). A part whose mesh the plan does not hold
// has its STL read once more, and leaves the project when it no longer gives
// triangles.
PatchResult write_3mf_project(SlicerVariant variant, const ProjectPlan& plan, const std::string& output_path,
                              const std::optional<std::string>& template_path = std::nullopt,
                              const RunControl& control = {});

// The batch builder plans its files with the next three.

// The bed of a template: `printable_area` and `bed_exclude_area` of its
// project settings (points written "XxY"). Without a printable area, the
// DEFAULT_BED_SIZE square. Throws Error when the template cannot be read, and
// "The template {template_name} has a damaged {setting}: {what}" for a bed
// that no printer has (printable_area_problem(), excluded_area_problem()),
// such as "The template orca.3mf has a damaged printable_area: \"infx0\" is
// not a finite number".
PlateBed template_bed(const std::string& template_path);
PlateBed bed_from_project_settings(std::string_view project_settings, const std::string& template_name = "");

// A part's footprint as its model is written (centred on X and Y, rounded as
// the model text); none when its STL gives no triangles, and then why. The
// same read makes its mesh where memory allows.
struct PartFootprint {
  std::optional<Footprint> footprint;
  std::string problem;
  std::size_t facets = 0;          // facets read, usable or not
  std::size_t dropped_facets = 0;  // of these, left out as unreadable
  std::shared_ptr<const PartMesh> mesh;
};

// The meshes that one part_footprints() call keeps for the writer take no
// more memory than its threads took to read the largest part (its file and
// its triangles, on each thread), which the writer's threads took as well
// when each read its parts again; or this much, where that is less.
inline constexpr std::size_t MIN_KEPT_MESH_BYTES = std::size_t{32} << 20;

// Each part's footprint, read from its STL on all cores, one read for each
// file: parts of one `source` (copies of one file), or else of one
// `stl_path`, share it. The meshes are kept, as long as they fit within the
// memory above, for the writer; the others' files are read again when
// written. Failures are logged only when `logged`; otherwise the caller says
// what becomes of such a part. Throws Stopped once `stop` is requested,
// between two files.
std::vector<PartFootprint> part_footprints(const std::vector<ThreeMfPart>& parts,
                                           const RunControl& control = {}, bool logged = false);

// The plate pictures of a written project, in plate order, with each plate's
// part count, its filament's colour and the plate's name (the colour's name
// in the projects this writer makes). Throws Error when the project cannot be read.
std::vector<PlatePicture> read_plate_pictures(const std::filesystem::path& project);

}  // namespace tessaloom::core
