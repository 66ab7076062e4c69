// The set assembler: turns a parts list into the set folder (one sub-folder
// per colour, numbered STL copies, missing_parts.txt).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/base/records.h"
#include "core/base/run_control.h"

namespace tessaloom::core {

// Line separator of missing_parts.txt.
inline constexpr const char* LINE_SEPARATOR = "\n";

namespace assembler {

// How assemble() runs, beyond the parts list and where it goes; the defaults
// make a run from the local library under the original file names.
struct Options {
  std::string set_name = {};  // the folder's "{set_num}_{set name}"; "set_{set_num}" when empty
  NamingMode naming_mode = NamingMode::KEEP_ORIGINAL;
  // Official part names for NamingMode::STANDARD; absent or empty: original names.
  const std::map<std::string, std::string>* part_names = nullptr;
  bool prefer_supports = false;
  SourceMode source_mode = SourceMode::LOCAL_ONLY;
  StlSource* remote_library = nullptr;  // the parts server, for the server modes
  StlSource* ldraw_library = nullptr;   // the source of last resort, in every mode
  RunControl control = {};
  // The folder to fill instead of "{output_root}/{set folder name}": the new
  // set folder that an overwrite builds beside the old one.
  std::filesystem::path into = {};
};

}  // namespace assembler

// Looks every line up in the sources that `source_mode` allows, copies the
// file once per unit into "{set folder}/{colour}/{base}_{n}.stl" and writes
// missing_parts.txt. `library` and the options' `remote_library` may be null.
// A line that neither has is converted from `ldraw_library` when it is set,
// whatever the source mode (a file standing for a base number is recorded as
// replaced). Each copy is written beside its name and renamed into place, so
// that no name ever holds part of a file; the temporary files that a killed
// run left in the set folder are removed first. Throws Error with the
// file system's message when a folder or a copy cannot be made (copies
// already made stay; missing_parts.txt is then not written). Once `stop` is
// requested it throws Stopped between two copies, saying how far it got;
// every copy made is whole.
AssemblyResult assemble(const std::string& set_num, const std::vector<SetPart>& parts, StlSource* library,
                        const std::filesystem::path& output_root, const assembler::Options& options = {});

// What assemble() will copy: the number of copies and the bytes they take.
struct CopyPlan {
  std::uintmax_t copies = 0;
  std::uintmax_t bytes = 0;  // saturates instead of wrapping
};

// Finds every line's file as assemble() will (so parts from the parts server
// must be in its cache already) and adds up quantity × file size, each file
// rounded up to `block_size`, the volume's allocation unit. Writes nothing.
// Reports (i, total, "Checking {part} ({colour})…") per line; throws Stopped
// between lines once `stop` is requested.
CopyPlan plan_copies(const std::vector<SetPart>& parts, StlSource* library, bool prefer_supports,
                      SourceMode source_mode, StlSource* remote_library, StlSource* ldraw_library,
                      std::uintmax_t block_size = 1, const RunControl& control = {});

// The part numbers, each once and in list order, that assemble() will look
// up on the parts server: in SERVER_ONLY every line's, in LOCAL_SERVER those
// that the local library has neither under the number nor its base number.
std::vector<std::string> server_part_nums(const std::vector<SetPart>& parts, StlSource* library,
                                           bool prefer_supports, SourceMode source_mode);

// Name of the set folder: "{safe_num}_{safe set name}", or "set_{safe_num}"
// when the safe set name is empty. The safe set number has every "/" and
// "\" replaced by "_", so no set number can lead out of the output folder.
std::string set_folder_name(const std::string& set_num, const std::string& set_name);

// The set name that a name typed for the set folder stands for, so that the
// folder made is the one typed wherever the folder rules allow it: a leading
// "{set number}_" is dropped (every set folder begins with it) and "_" reads
// as the blank it stands for. "moc_castle_2" → "castle 2" → "moc_castle_2";
// "castle" → "castle" → "moc_castle".
std::string set_name_for_folder(const std::string& set_num, const std::string& typed);

}  // namespace tessaloom::core
