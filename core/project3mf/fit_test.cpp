/*
 * Builds the fit-test project as one ProjectPlan with a single "Fit test" colour. Each part is
 * converted at each allowance, its footprint and mesh are read, and the pieces are laid out in one
 * row of brick-over-plate columns centred on the template bed. The plan then goes to
 * write_3mf_project. A missing part, an empty mesh or a failed write throws Error, and a stop
 * request is checked once per allowance.
 */
#include "core/project3mf/fit_test.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "core/base/error.h"
#include "core/base/fsutil.h"
#include "core/geometry/model_text.h"
#include "core/geometry/stl_mesh.h"
#include "core/project3mf/project_writer.h"
#include "core/sources/ldraw_library.h"

namespace tessaloom::core {

namespace fs = std::filesystem;

// Rounding first lets small values show as zero: -0.004 becomes -0.0, which equals 0.0, so the
// name reads "at 0.00 mm" and not "-0.00".
std::string fit_test_name(const std::string& part, double allowance_mm) {
  // "+0.00" reads oddly: no sign for no allowance.
  const double rounded = std::round(allowance_mm * 100.0) / 100.0;
  if (rounded == 0.0) return fmt::format("{} at 0.00 mm", part);
  return fmt::format("{} at {:+.2f} mm", part, rounded);
}

FitTestResult write_fit_test(const fs::path& output_dir, SlicerVariant slicer, const fs::path& ldraw_dir,
                             const LdrawOptions& options, const fs::path& cache_dir, const RunControl& control) {
  ProjectPlan plan;
  plan.colors.push_back({"Fit test", "FFFFFF"});
  // The STLs: each part at each allowance, brick then plate.
  for (const double allowance : FIT_TEST_ALLOWANCES) {
    control.stop_point("Stopped while the fit test's parts were converted");
    LdrawOptions at = options;
    at.stud_allowance_mm = allowance;
    // A new library is built for each allowance because the allowance is part of its options; an
    // empty cache_dir passes nullopt, so the library uses its usual cache.
    LdrawLibrary library(ldraw_dir, cache_dir.empty() ? std::nullopt : std::optional<fs::path>(cache_dir), at);
    for (const char* part : FIT_TEST_PARTS) {
      std::string failure;
      auto found = library._get_or_convert(part, &failure);
      if (!found) {
        throw Error("The fit test needs part " + std::string(part) + " from the LDraw library at " +
                    path_to_utf8(ldraw_dir) + ": " + (failure.empty() ? "the library has no such part" : failure));
      }
      // Parts are pushed brick then plate, so even indices are bricks and odd ones plates; the
      // layout below relies on this.
      plan.parts.push_back({fit_test_name(part, allowance), path_to_utf8(found->path), "FFFFFF", "Fit test", 1});
    }
  }
  // Footprints and meshes are appended in the order of plan.parts, so index i of each refers to
  // the same part.
  for (const PartFootprint& read : part_footprints(plan.parts)) {
    if (!read.footprint) throw Error("A fit test part gives no triangles: " + read.problem);
    plan.footprints.push_back(*read.footprint);
    plan.meshes.push_back(read.mesh);
  }

  // One row: a column for each allowance, the brick behind its plate, the
  // group in the middle of the bed.
  const PlateBed bed = template_bed(default_template_path(slicer));
  const Rect2 area = bounding_rect(bed.printable_area);
  double width = 0, brick_depth = 0, plate_depth = 0;
  for (std::size_t i = 0; i < plan.footprints.size(); ++i) {
    width = std::max(width, plan.footprints[i].width());
    (i % 2 == 0 ? brick_depth : plate_depth) = std::max(i % 2 == 0 ? brick_depth : plate_depth,
                                                        plan.footprints[i].depth());
  }
  constexpr double SPACE = 8.0;  // between neighbours: twice the arranger's gap, room for fingers
  const double cx = (area.min_x + area.max_x) / 2, cy = (area.min_y + area.max_y) / 2;
  const double column = width + SPACE;
  // The rows are set apart by (plate_depth + brick_depth) / 2 + SPACE, and the footprints are
  // centred, so the deepest brick and plate stand SPACE apart.
  const double brick_y = cy + (plate_depth + SPACE) / 2, plate_y = cy - (brick_depth + SPACE) / 2;
  ProjectPlate plate{0, {}, false};
  for (std::size_t i = 0; i < plan.parts.size(); ++i) {
    // k centres the columns on cx: with five allowances, i / 2 runs 0..4 and k runs -2..2; for
    // example, i = 7 gives k = 1.
    const double k = static_cast<double>(i / 2) - (FIT_TEST_ALLOWANCES.size() - 1) / 2.0;
    // The footprints are centred on their origins; positions as the writer rounds them.
    Placement p;
    p.part = i;
    p.x = round4(cx + k * column);
    p.y = round4(i % 2 == 0 ? brick_y : plate_y);
    plate.placements.push_back(p);
  }
  plan.plates.push_back(std::move(plate));

  std::error_code ec;
  fs::create_directories(output_dir, ec);
  if (ec) throw fs_error(ec, output_dir);
  FitTestResult result;
  result.project = output_dir / ("fit_test_" + std::string(to_string(slicer)) + ".3mf");
  PatchResult written = write_3mf_project(slicer, plan, path_to_utf8(result.project), std::nullopt, control);
  if (!written) throw Error("The fit test project was not written: " + written.failure);
  result.pictures = std::move(written.pictures);
  return result;
}

}  // namespace tessaloom::core
