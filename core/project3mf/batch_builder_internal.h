// The 3MF batch builder's own steps, for its tests: not part of the module's
// interface (see batch_builder.h).
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/records.h"
#include "core/base/run_control.h"
#include "core/geometry/arrange.h"
#include "core/project3mf/batch_builder.h"

namespace tessaloom::core {

namespace detail {

// Writes one project, as write_3mf_project does.
using ThreeMfWriter = std::function<PatchResult(const ProjectPlan& plan, const std::string& output_path)>;

// build_3mf_files with the given writer in place of the slicer's.
ThreeMfResult build_3mf_files_with(const ThreeMfWriter& writer, const std::filesystem::path& set_dir,
                                    SlicerVariant slicer, const ColorHexMap& color_hex = {},
                                    const RunControl& control = {}, const ThreeMfOptions& options = {},
                                    const CopySources* copies = nullptr);

// Every STL copy in the colour sub-folders of `set_dir`, in build order, each
// with the file it copies where `copies` names one.
std::vector<ThreeMfPart> gather_parts(const std::filesystem::path& set_dir,
                                       const ColorHexMap& color_hex = {},
                                       const CopySources* copies = nullptr);

// Sub-folder name → colour name: every "_" becomes a blank.
std::string color_folder_to_name(std::string_view folder_name);

// Lengths of the colour runs (stretches of equal color_name) of `parts`.
std::vector<int> color_runs(const std::vector<ThreeMfPart>& parts);

// What one project may hold.
struct FileLimits {
  int plates = MAX_PROJECT_PLATES;
  int colors = MAX_PROJECT_FILAMENTS;
  int objects = DEFAULT_MAX_PROJECT_OBJECTS;
};

// Plates [first_plate, first_plate + plates) of colour run `run`.
struct RunPiece {
  std::size_t run = 0;
  std::size_t first_plate = 0;
  std::size_t plates = 0;

  bool operator==(const RunPiece&) const = default;
};

// The projects for colour runs given by their plates' part counts, in order:
// each project's pieces of runs, in run order. Each run (or the last piece of
// a run that fits in no project, which is cut between plates into full
// projects first) goes into the first project with room for it, else into a
// new one. A run that fits in one project is never split.
std::vector<std::vector<RunPiece>> plan_files(const std::vector<std::vector<int>>& run_plates,
                                               const FileLimits& limits = {});

}  // namespace detail

}  // namespace tessaloom::core
