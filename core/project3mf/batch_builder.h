// The 3MF batch builder: gathers the STL copies of a finished set folder,
// arranges each colour's parts on full plates, plans as few projects as the
// slicers allow (plates, filaments and objects a project may hold), keeping
// each colour's plates together where they fit, and has the project writer
// write each file into the set folder.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/records.h"
#include "core/base/run_control.h"
#include "core/project3mf/project_writer.h"

namespace tessaloom::core {

// How the projects are laid out.
struct ThreeMfOptions {
  int max_per_plate = 0;                           // parts a plate at most; 0: as many as fit
  int max_objects = DEFAULT_MAX_PROJECT_OBJECTS;  // parts a project at most
};

// Colour name → colour hex (as the source gave it; "#" and case are cleaned on use).
using ColorHexMap = std::map<std::string, std::string>;

// Builds "parts_colored_{slicer}.3mf" (or "..._{i}.3mf" for several files) in
// `set_dir` for `slicer` ("orca" or "bambu" in the names). Parts whose STL gives no triangles
// are left out of the files and listed in the result's left_out. Each STL is
// read once; copies that `copies` (when given) names as copies of one file
// are read once for all. Throws Error
// when the set folder cannot be listed; a file that cannot be written is
// listed with its cause in the result's `failed`. An absent map is an empty one.
// Progress goes to `control` file by file. Once its stop is requested it throws Stopped between files or between the
// parts of one file, naming the files written and those not written; the file
// under way leaves no temporary file behind. A `max_per_plate` or
// `max_objects` below 0, or a `max_objects` of 0, is an Error.
ThreeMfResult build_3mf_files(const std::filesystem::path& set_dir, SlicerVariant slicer,
                              const ColorHexMap& color_hex = {},
                              const RunControl& control = {},
                              const ThreeMfOptions& options = {}, const CopySources* copies = nullptr);
// The same for the slicer's text, "orca" or "bambu"; Error "Unknown slicer:
// '{slicer}' (expected 'orca' or 'bambu')" for any other, before anything is read.
ThreeMfResult build_3mf_files(const std::filesystem::path& set_dir, const std::string& slicer,
                              const ColorHexMap& color_hex = {},
                              const RunControl& control = {},
                              const ThreeMfOptions& options = {}, const CopySources* copies = nullptr);

// Colour-name → hex map of a MOC file's entries, in file order (later entries win).
ColorHexMap color_hex_by_name(const std::vector<MocPart>& moc_parts);
// Colour-name → hex map of a set's parts list: the colour table's hex for each
// line's colour id, "FFFFFF" when the table has none (later lines win).
ColorHexMap color_hex_by_name(const std::vector<SetPart>& parts, const ColorTable& colors);

}  // namespace tessaloom::core
