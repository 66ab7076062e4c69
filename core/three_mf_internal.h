// The 3MF batch builder's own steps, for its tests: not part of the module's
// interface (see three_mf.h).
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/arrange.h"
#include "core/records.h"
#include "core/stop.h"
#include "core/three_mf.h"

namespace tessaloom::core {

// Writes one file from a chunk; true when the file was written, else false
// with the cause in `failure`. Parts left out of it (their STL gave no
// triangles) are appended to `left_out`.
using ThreeMfWriter =
    std::function<bool(const std::vector<ThreeMfPart>& parts, const std::string& output_path,
                       std::string& failure, std::vector<LeftOutPart>& left_out)>;

// build_3mf_files with the given writer in place of the slicer's patcher.
ThreeMfResult _build_3mf_files_with(const ThreeMfWriter& writer, const std::filesystem::path& set_dir,
                                    SlicerVariant slicer, const ColorHexMap& color_hex = {},
                                    const ProgressCallback& progress_cb = nullptr,
                                    const StopFlag* stop = nullptr);

// Every STL copy in the colour sub-folders of `set_dir`, in build order.
std::vector<ThreeMfPart> _gather_parts(const std::filesystem::path& set_dir,
                                       const ColorHexMap& color_hex = {});

// Sub-folder name → colour name: every "_" becomes a blank.
std::string _color_folder_to_name(std::string_view folder_name);

// Lengths of the colour runs (stretches of equal color_name) of `parts`.
std::vector<int> _color_runs(const std::vector<ThreeMfPart>& parts);

// The chunk plan for colour runs given by their plates' part counts, in
// order: the number of consecutive entries in each file. A file holds at most
// MAX_PLATES plates; a run that fits in one file is never split.
std::vector<int> _plan_chunks(const std::vector<std::vector<int>>& run_plates);

// The plates' part counts of each colour run of `parts` as the patcher will
// arrange them on `bed`. The entries of a run that needs more than one file
// are put in plate order, so that files can be cut between plates. Each
// oversize part adds "too large for the plate: {name}" to `warnings`.
std::vector<std::vector<int>> _plan_plates(std::vector<ThreeMfPart>& parts,
                                           const std::vector<Footprint>& footprints, const PlateBed& bed,
                                           std::vector<std::string>* warnings = nullptr);

}  // namespace tessaloom::core
