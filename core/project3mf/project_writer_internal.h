// The project writer's own parts, shared by its source files and reached by
// its tests and benchmarks; not part of its interface (project_writer.h).
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/records.h"
#include "core/base/run_control.h"
#include "core/geometry/arrange.h"
#include "core/geometry/plate_render.h"
#include "core/geometry/stl_mesh.h"
#include "core/project3mf/project_writer.h"

namespace tessaloom::core {

class ZipWriter;

namespace detail {

// ---------------------------------------------------------------------------
// Entries of a slicer project.

inline constexpr std::string_view MODEL_ENTRY = "3D/3dmodel.model";
inline constexpr std::string_view MODEL_RELS_ENTRY = "3D/_rels/3dmodel.model.rels";
inline constexpr std::string_view MODEL_SETTINGS_ENTRY = "Metadata/model_settings.config";
inline constexpr std::string_view PROJECT_SETTINGS_ENTRY = "Metadata/project_settings.config";
inline constexpr std::string_view PACKAGE_RELS_ENTRY = "_rels/.rels";
inline constexpr std::string_view CONTENT_TYPES_ENTRY = "[Content_Types].xml";
inline constexpr std::string_view RELS_NAMESPACE =
    "http://schemas.openxmlformats.org/package/2006/relationships";
inline constexpr std::string_view MODEL_REL_TYPE =
    "http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel";

struct Range {
  std::size_t begin;
  std::size_t end;
};

class Package {
 public:
  explicit Package(std::vector<std::pair<std::string, std::string>> entries) {
    for (auto& [name, data] : entries) set(name, std::move(data));
  }
  std::string* find(std::string_view name) {
    auto it = index_.find(std::string(name));
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  // Replaces an entry where it stands, or appends it.
  void set(const std::string& name, std::string data) {
    if (std::string* existing = find(name)) {
      *existing = std::move(data);
      return;
    }
    index_.emplace(name, entries_.size());
    entries_.emplace_back(name, std::move(data));
  }
  void remove(const std::set<std::string>& names) {
    if (names.empty()) return;
    std::vector<std::pair<std::string, std::string>> kept;
    kept.reserve(entries_.size());
    for (auto& e : entries_) {
      if (!names.count(e.first)) kept.push_back(std::move(e));
    }
    entries_ = std::move(kept);
    index_.clear();
    for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
  }
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

// One part on its way into the project: its plate, where it stands there and
// the ids of its object and mesh.
struct Assignment {
  int plate = 0;        // 1-based
  std::size_t part;     // index into the parts
  std::size_t color;   // index into the colours: its filament is colour + 1
  Placement placement;  // on the bed of its plate
  long long object_id = 0;
  long long mesh_id = 0;
};

inline std::string part_entry(long long n) {
  return "3D/Objects/part_" + std::to_string(n) + ".model";
}

// Called with each assignment's index and its mesh as its model is written
// (shared corners and faces; none when the STL gave no triangles), while the
// mesh is in hand: the plate pictures are drawn from it.
using MeshSeen = std::function<void(std::size_t index, const std::vector<Vertex>& vertices,
                                    const std::vector<std::array<std::uint32_t, 3>>& faces)>;

// The values a copy of the prepared object fills in.
enum Field : int {
  OBJECT_ID,
  OBJECT_UUID,  // the first eight hex digits of a UUID: the rest of the template's stays
  MESH_PATH,
  MESH_ID,
  COMPONENT_UUID,
  ITEM_UUID,
  TRANSFORM,
  NAME,
  EXTRUDER,
  IDENTIFY_ID,
  PLATE_ID,
  PLATE_NAME,
  INSTANCES,
  FIELD_COUNT,
  DROPPED = -1,  // a stretch of the template left out of every copy
};
using FieldValues = std::array<std::string, FIELD_COUNT>;

struct Cut {
  Range range;
  int field;
};

// A text with stretches that each copy fills in (or leaves out).
class TextPattern {
 public:
  TextPattern() = default;
  TextPattern(std::string_view text, std::vector<Cut> cuts) {
    std::sort(cuts.begin(), cuts.end(),
              [](const Cut& a, const Cut& b) { return a.range.begin < b.range.begin; });
    literals_.clear();
    std::size_t pos = 0;
    for (const Cut& cut : cuts) {
      if (cut.range.begin < pos) continue;  // inside a stretch already cut
      literals_.emplace_back(text.substr(pos, cut.range.begin - pos));
      fields_.push_back(cut.field);
      pos = cut.range.end;
    }
    literals_.emplace_back(text.substr(pos));
  }

  void append_to(std::string& out, const FieldValues& values) const {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      out += literals_[i];
      if (fields_[i] >= 0) out += values[static_cast<std::size_t>(fields_[i])];
    }
    out += literals_.back();
  }

 private:
  std::vector<std::string> literals_ = {std::string()};
  std::vector<int> fields_;
};

// What the writer copies from a template: the prepared object of its first
// plate, in the model and in the plate settings, and the first plate itself.
// The template's other objects on plates and its other plates leave the
// project; the copies stand where the prepared ones stood.
struct ProjectModel {
  TextPattern model;     // the main model; OBJECTS and ITEMS are the copies' places
  TextPattern settings;  // the plate settings; OBJECTS and PLATES the same
  TextPattern object, item, settings_object, plate, instance;
  long long first_id = 1;  // the first id free for the copies

  // Where the copies go in `model` and `settings`.
  static constexpr int OBJECTS = 0, ITEMS = 1, PLATES = 1;
};

// ---------------------------------------------------------------------------
// The package (package.cpp).

// An entry of the package that must be text: Error when it is missing or not UTF-8.
std::string& text_entry(Package& package, std::string_view name);
// The template package, less its pictures (the project gets its own).
Package read_template(const std::filesystem::path& template_path);
// The entries not streamed yet, then the directory of every entry in package order.
void finish_package(const Package& package, const std::set<std::string>& streamed, ZipWriter& zip,
                    const StopFlag* stop);
// Puts the finished temporary file in place of `dest`, which it replaces; a
// new file keeps the temporary file's mode, that of any new file (0666 less
// the umask).
void move_into_place(const std::filesystem::path& tmp, const std::filesystem::path& dest);

// ZIP helpers of the writer. Entries are (name, bytes) in package order.
// All throw Error with a readable cause.
std::vector<std::pair<std::string, std::string>> read_zip_entries(const std::filesystem::path& path);
// One entry by name; nullopt when the package has no such entry.
std::optional<std::string> read_zip_entry(const std::filesystem::path& path, const std::string& name);
// Writes a new package at `path` holding `entries` in order, each deflated.
// A requested `stop` ends the writing (Stopped) and leaves no file at `path`.
void write_zip_entries(const std::vector<std::pair<std::string, std::string>>& entries,
                       const std::filesystem::path& path, const StopFlag* stop = nullptr);

// ---------------------------------------------------------------------------
// The template's texts (template.cpp).

// The template's prepared object, patterns and the first free id; Error
// "The template holds no object to copy: …" when it has none to copy.
ProjectModel read_project_model(std::string_view model, std::string_view settings);
// The main model and the plate settings of the project: a copy of the
// prepared object for every part written, the plates in order.
std::pair<std::string, std::string> project_texts(const ProjectModel& pm,
                                                  const std::vector<Assignment>& assignments,
                                                  const std::vector<ThreeMfPart>& parts,
                                                  const std::vector<ProjectColor>& colors, int plate_count,
                                                  const PlateBed& bed);
// The p:path values of the components in a model text, in text order, once each.
std::vector<std::string> component_paths(std::string_view model);
// The model's relationships: the part files written, then any template meshes
// that the remaining components still use. Template meshes that no component
// uses any more leave the package.
void build_relationships(const std::vector<long long>& written,
                         const std::vector<std::string>& template_meshes, const std::string& model,
                         Package& package);

// The project settings of a template made to fit a project: every list of
// the template's filaments (the lists as long as its `filament_colour`) as
// long as `filament_hex` with the filament colours "#RRGGBB" in it, the lists
// of filament pairs and of process, filaments and printer to match, and the
// per-plate lists one per plate. Settings without filament colours stay as
// they are. Throws Error when the settings are not a JSON object.
std::string fit_project_settings(std::string_view settings, const std::vector<std::string>& filament_hex,
                                 int plates);

// Reads a template as the writer does; throws Error naming what is wrong
// when it cannot serve: no readable package, no main model or plate
// settings, no object to copy, a damaged bed, project settings that are not
// JSON.
void check_template(const std::filesystem::path& template_path);

// ---------------------------------------------------------------------------
// The bed (bed.cpp).

// The bed that the template's project settings describe.
PlateBed project_bed(Package& package, const std::filesystem::path& template_path);
// Origin of plate `plate` (1-based) of `plate_count` in build coordinates, as
// the slicers lay plates out: a grid of round(sqrt(n)) columns (one more when
// that falls short), 1.2 bed widths apart, rows toward -Y.
Point2 plate_origin(int plate, int plate_count, const PlateBed& bed);
// The transform of a build item on a plate whose origin is `origin`.
std::string item_transform(const Placement& p, const Point2& origin);

// ---------------------------------------------------------------------------
// The part models, streamed on all cores (parts.cpp).

// Streams the part models into `zip` and gives the assignments whose model was
// written. An STL that gives no triangles when read again (it changed
// meanwhile) leaves the project too, and `left_out`, with a warning that
// `function_name` begins.
std::vector<Assignment> stream_part_models(std::string_view function_name,
                                           const std::vector<ThreeMfPart>& parts,
                                           const std::vector<std::shared_ptr<const PartMesh>>& meshes,
                                           const std::vector<Assignment>& assignments, ZipWriter& zip,
                                           const StopFlag* stop, const MeshSeen& seen,
                                           std::vector<LeftOutPart>& left_out);

// ---------------------------------------------------------------------------
// Plate pictures (pictures.cpp).

// What one used plate holds, for its picture.
struct PlateContents {
  int plate = 0;
  std::string color_name;
  std::string color_hex;
  std::vector<Placement> items;  // where each part went
  // Per item: parts of the project that share a footprint share a number
  // here (they may be copies of one another); -1 for a part whose footprint
  // no other part has, which is drawn without looking for copies. Empty: all
  // parts share one number.
  std::vector<int> copy_class;
};

// Draws the pictures of a project's used plates while the part meshes pass by
// on their way into the package, so no STL is read twice and the drawing runs
// on the threads that build the part models. A plate's canvas exists from its
// first part to its last; the call that draws a plate's last part finishes its
// picture (both PNGs).
class PlatePictureMaker {
 public:
  PlatePictureMaker(std::vector<PlateContents> plates, const PlateBed& bed);
  ~PlatePictureMaker();
  PlatePictureMaker(const PlatePictureMaker&) = delete;
  PlatePictureMaker& operator=(const PlatePictureMaker&) = delete;

  // Draws item `item` of plate `plate` (indices into the plates given) from
  // its mesh as its model is written (centred on X and Y, standing on Z = 0;
  // shared corners and the faces that index them); no faces: a part that
  // left the project, nothing drawn. Safe to call from several threads at once.
  void draw(std::size_t plate, std::size_t item, const std::vector<Vertex>& vertices,
            const std::vector<std::array<std::uint32_t, 3>>& faces);

  // Every plate's picture, in the order given; a plate with parts not drawn
  // (a mesh that did not come) is finished as it stands.
  std::vector<PlatePicture> finish();

  // Bytes of parts drawn alone kept for copies still to come.
  std::size_t kept_tile_bytes();

 private:
  struct Plate;
  void finish_plate(Plate& plate);
  static int class_of(const PlateContents& contents, std::size_t item);  // its copy class
  // A finished plate's canvas is kept for the next plate: a canvas is 8 MB,
  // and fresh memory for every plate cost more than clearing it.
  std::unique_ptr<PlateCanvas> take_canvas();
  void give_back(std::unique_ptr<PlateCanvas> canvas);
  // A part is drawn alone once, and put down for each of its copies on any
  // plate; the tiles are kept by mesh (as a digest of its corners and faces)
  // and angle, up to a memory budget, until the last part of their footprint
  // has been drawn.
  struct MeshKey {
    int copy_class = 0;
    std::uint64_t digest = 0;
    std::size_t vertices = 0, faces = 0;
    int angle = 0;
    auto operator<=>(const MeshKey&) const = default;
  };
  std::shared_ptr<const PlateCanvas::Tile> drawn_alone(const PlateCanvas& canvas, const PlacedMesh& part,
                                                       int copy_class);
  // One part of `copy_class` less to come; its tiles go after the last.
  void one_less(int copy_class);
  PlateBed bed_;
  std::vector<std::unique_ptr<Plate>> plates_;
  std::mutex spare_mutex_;
  std::vector<std::unique_ptr<PlateCanvas>> spare_canvases_;
  std::mutex tiles_mutex_;
  std::map<MeshKey, std::shared_ptr<const PlateCanvas::Tile>> tiles_;
  std::size_t tile_bytes_ = 0;
  std::map<int, std::size_t> parts_to_come_;  // by copy class
};

// model_settings.config with a `thumbnail_file` metadata of each listed plate
// naming its picture (one already there is replaced).
std::string add_thumbnail_files(std::string_view settings, const std::vector<int>& plates);
// The package's relationships with the thumbnail relationships to `plate`'s
// pictures (any earlier thumbnail relationship is replaced).
std::string add_thumbnail_relationships(std::string_view rels, int plate);
// The content types with a png default (added when missing).
std::string with_png_content_type(std::string_view content_types);
// Entry names of a plate's pictures: "Metadata/plate_N.png", "Metadata/plate_N_small.png".
std::string plate_picture_entry(int plate, bool small);
// The plate pictures into the package, named from each plate's settings and,
// for plate 1, from the package as its cover; handed to `pictures` too.
void add_plate_pictures(PlatePictureMaker& maker, ZipWriter& zip, Package& package,
                        std::set<std::string>& streamed, std::vector<PlatePicture>& pictures);

// The variant's default-template project with no plate pictures (for the
// benchmark that sets the pictures' cost against the whole write).
bool patch_3mf_without_pictures(SlicerVariant variant, const std::vector<ThreeMfPart>& parts,
                                const std::string& output_path);

}  // namespace detail
}  // namespace tessaloom::core
