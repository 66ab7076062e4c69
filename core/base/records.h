// The records and enumerations that every module passes around, and the two
// base-number rules.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tessaloom::core {

// Insertion-ordered map with "last value wins, first position kept" semantics
// (the way colour tables and name maps behave when a key repeats).
template <typename K, typename V>
class OrderedMap {
 public:
  using value_type = std::pair<K, V>;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  OrderedMap() = default;
  OrderedMap(std::initializer_list<value_type> init) {
    for (const auto& kv : init) insert_or_assign(kv.first, kv.second);
  }

  void insert_or_assign(const K& key, V value) {
    auto it = index_.find(key);
    if (it != index_.end()) {
      items_[it->second].second = std::move(value);
      return;
    }
    index_.emplace(key, items_.size());
    items_.emplace_back(key, std::move(value));
  }
  const V* find(const K& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &items_[it->second].second;
  }
  V* find(const K& key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &items_[it->second].second;
  }
  bool contains(const K& key) const { return index_.count(key) != 0; }
  const V& at(const K& key) const { return items_.at(index_.at(key)).second; }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void clear() {
    items_.clear();
    index_.clear();
  }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  bool operator==(const OrderedMap& o) const { return items_ == o.items_; }

 private:
  std::vector<value_type> items_;
  std::unordered_map<K, std::size_t> index_;
};

// Progress callback: (current, total, message), called on the worker thread.
using ProgressCallback = std::function<void(int current, int total, const std::string& message)>;

// Where a run takes its STL files from.
// Where STL files come from; LDRAW_ONLY converts every part from the LDraw
// parts library and needs no STL library.
enum class SourceMode { LOCAL_ONLY, LOCAL_SERVER, SERVER_ONLY, LDRAW_ONLY };

// One line of a parts list.
struct SetPart {
  std::string part_num;
  std::string color_name;
  int color_id = -1;
  int quantity = 0;
  bool is_spare = false;
  std::string part_name;

  bool operator==(const SetPart&) const = default;
};

// One STL file that can stand for a part number.
struct LibraryPart {
  std::string part_num;
  std::filesystem::path path;
  std::string filename;

  bool operator==(const LibraryPart&) const = default;
};

// Outcome of assembling one set folder.
// The copies that a run made, each with the file it copies.
using CopySources = std::map<std::filesystem::path, std::filesystem::path>;

struct AssemblyResult {
  std::string set_num;
  // The parts-list file's name ("castle.ldr") for a MOC run; empty for a set.
  std::string list_file;
  // Where the run looked for STL files.
  SourceMode source_mode = SourceMode::LOCAL_ONLY;
  std::filesystem::path output_dir;
  std::vector<std::string> found;
  std::vector<std::string> missing;
  std::map<std::string, std::string> replaced;
  std::set<std::string> server_parts;
  std::set<std::string> ldraw_parts;  // lines converted from the LDraw library
  int total_parts = 0;
  int copied_files = 0;
  // Why the parts server could not be reached (its first connection-level
  // failure); empty when it answered or was not needed.
  std::string server_unreachable;
  // The entries of `missing` that the parts server was never asked about
  // because it could not be reached.
  std::vector<std::string> not_checked;
  // The entries of `missing` that the parts server has but that could not be
  // downloaded ("3001 x2 (Red) — the server's answer is not an STL (…)").
  std::vector<std::string> not_downloaded;
  // What the parts-list file holds but the run leaves out, one line each
  // ("line 7: 3001 — quantity '1e3' is not a whole number", "2 items of
  // quantity 0: …", "sub-model file not found: …").
  std::vector<std::string> list_left_out;
  // Lines that are sticker sheets: not printed, and not missing either
  // ("75344stk01 x1 (White)").
  std::vector<std::string> stickers;
  // Every copy made into the set folder, with the file it copies: the 3MF
  // projects read one copy of a file for all of them.
  CopySources copied_from;

  // Lines to print: all but the sticker sheets.
  int printable_lines() const { return total_parts - static_cast<int>(stickers.size()); }
  // Percent of the lines to print that were found; 0.0 when there are none.
  double success_rate() const {
    if (printable_lines() <= 0) return 0.0;
    return static_cast<double>(found.size()) / static_cast<double>(printable_lines()) * 100.0;
  }
};

// The picture of one used plate, as the project holds it.
struct PlatePicture {
  int plate = 0;            // 1-based plate number in the project
  std::string color_name;  // the colour on the plate
  std::string color_hex;   // "RRGGBB"
  std::size_t part_count = 0;
  std::string png;        // PNG, 512 px square
  std::string small_png;  // PNG, 128 px square
};

// A part that a 3MF file leaves out because its STL gave no triangles.
struct LeftOutPart {
  std::string name;        // the copy's name, e.g. "3001_1"
  std::string color_name;  // "Red"
  std::string cause;       // why the STL gave no triangles, e.g. "file is empty"

  bool operator==(const LeftOutPart&) const = default;
};

// Outcome of building the 3MF projects of one set folder.
struct ThreeMfResult {
  std::vector<std::filesystem::path> files;
  int total_parts = 0;  // parts placed in the files written
  int chunks = 0;
  std::string label;
  // What the user should know about the projects, one line each, e.g.
  // "too large for the plate: 3811_1".
  std::vector<std::string> warnings;
  // The files that could not be written, each with the cause.
  std::vector<std::pair<std::filesystem::path, std::string>> failed;
  std::vector<LeftOutPart> left_out;  // in build order
  // The plate pictures of each file written, as `files`.
  std::vector<std::vector<PlatePicture>> plate_pictures = {};

  bool ok() const { return !files.empty(); }
};

enum class NamingMode { KEEP_ORIGINAL, STANDARD };
// The two slicers a project can be written for.
enum class SlicerVariant { ORCA, BAMBU };
// What a run makes besides the set folder and the Excel parts list: nothing,
// or the 3MF projects of one slicer.
enum class OutputMode { STL_ONLY, ORCA_3MF, BAMBU_3MF };

// The slicer whose projects `mode` asks for; nothing for STL_ONLY.
std::optional<SlicerVariant> slicer_of(OutputMode mode);
// The output mode that makes the projects of `slicer`.
OutputMode output_mode_for(SlicerVariant slicer);

// Text values of the enumerators ("keep", "standard"; "local", "local_server",
// "server"; "orca", "bambu"; "stl_only", "3mf_orca", "3mf_bambu"). Choices
// travel as the enumerators; only the front ends and the log use the text.
std::string_view to_string(NamingMode mode);
std::string_view to_string(SourceMode mode);
std::string_view to_string(SlicerVariant slicer);
std::string_view to_string(OutputMode mode);
std::optional<NamingMode> naming_mode_from_string(std::string_view text);
std::optional<SourceMode> source_mode_from_string(std::string_view text);
std::optional<SlicerVariant> slicer_from_string(std::string_view text);
std::optional<OutputMode> output_mode_from_string(std::string_view text);

// A colour entry (name and six-digit hex without "#") and a colour table keyed
// by an integer colour id, in the order the source listed the colours.
struct ColorEntry {
  std::string name;
  std::string hex;

  bool operator==(const ColorEntry&) const = default;
};
using ColorTable = OrderedMap<int, ColorEntry>;

// One entry of a MOC parts list, as the parsers return it.
struct MocPart {
  std::string part_num;
  std::string color_name;
  std::string color_hex;
  int quantity = 0;

  bool operator==(const MocPart&) const = default;
};

// One part to place in a 3MF project (one STL copy).
struct ThreeMfPart {
  std::string name;
  std::string stl_path;
  std::string color_hex;
  std::string color_name;
  int quantity = 1;
  // The file that `stl_path` is a copy of, when known: the parts of one
  // source hold the same bytes, so one read serves them all. Empty: none known.
  std::string source = {};

  bool operator==(const ThreeMfPart&) const = default;
};

// Anything that can supply STL files for a part number: the local library and
// the parts server client. The assembler copies the first element's file.
class StlSource {
 public:
  virtual ~StlSource() = default;
  virtual std::vector<LibraryPart> find(const std::string& part_num, bool prefer_supports = false) = 0;
  // True when an empty find() of `part_num` means "could not ask" rather than
  // "not there" (a parts server that cannot be reached).
  virtual bool not_asked(const std::string& /*part_num*/) const { return false; }
  // Why the last find() of `part_num` gave nothing although the source has a
  // file for it ("too complex: …"); empty when it simply has none.
  virtual std::string find_failure(const std::string& /*part_num*/) const { return {}; }
};

// A copy's name less its copy number: "3001_2" → "3001"; a name without one
// as it is.
std::string without_copy_number(const std::string& name);

// The numbers that the sources try for a part, in order: the number itself,
// its moulded part under a print or pattern code, its base number after a
// print suffix, then after a letter suffix; each number once.
std::vector<std::string> numbers_to_try(const std::string& part_num);
// True for a sticker sheet ("75344stk01", "973stk01a"): printed on paper or
// film, not a part to print.
bool is_sticker(std::string_view part_num);

}  // namespace tessaloom::core
