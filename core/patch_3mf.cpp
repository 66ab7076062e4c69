// The slicer template patcher. One implementation; the Orca and Bambu variants
// are two descriptions that differ only in the table below.
#include "core/patch_3mf.h"
#include "core/patch_3mf_internal.h"
#include "core/patch_3mf_pictures_p.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "core/error.h"
#include "core/fsutil.h"
#include "core/log.h"
#include "core/resources.h"
#include "core/stl_mesh.h"
#include "core/text.h"
#include "core/zip_writer.h"

namespace tessaloom::core {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view MODEL_ENTRY = "3D/3dmodel.model";
constexpr std::string_view MODEL_RELS_ENTRY = "3D/_rels/3dmodel.model.rels";
constexpr std::string_view MODEL_SETTINGS_ENTRY = "Metadata/model_settings.config";
constexpr std::string_view PROJECT_SETTINGS_ENTRY = "Metadata/project_settings.config";
constexpr std::string_view PACKAGE_RELS_ENTRY = "_rels/.rels";
constexpr std::string_view CONTENT_TYPES_ENTRY = "[Content_Types].xml";
constexpr std::string_view RELS_NAMESPACE = "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr std::string_view MODEL_REL_TYPE = "http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel";

// ---------------------------------------------------------------------------
// The two variants.

struct VariantDescription {
  SlicerVariant variant;
  std::string_view function_name;     // "patch_3mf_orca": prefix of the failure message
  std::string_view template_file;     // relative to the resource root
  std::string_view template_missing;  // {path}
  std::string_view out_of_plates;     // {index}
  std::string_view start_message;     // {parts} {colours} {plates}
  std::string_view success_message;   // {path} {assigned} {colours}
};

constexpr VariantDescription ORCA = {
    SlicerVariant::ORCA,
    "patch_3mf_orca",
    "templates/template_orca.3mf",
    "Orca template not found: {path}",
    "Ran out of plates at {index}",
    "patch_3mf_orca: {parts} parts, {colours} colors, {plates} plates",
    "Orca 3MF saved: {path} ({assigned} parts, {colours} colors)",
};

constexpr VariantDescription BAMBU = {
    SlicerVariant::BAMBU,
    "patch_3mf_bambu",
    "templates/template_bambu.3mf",
    "Bambu template not found: {path}",
    "Ran out of plates at part {index}",
    "patch_3mf_bambu: {parts} parts, {colours} colors",
    "Bambu 3MF saved: {path} ({assigned} parts assigned)",
};

const VariantDescription& describe(SlicerVariant v) {
  return v == SlicerVariant::ORCA ? ORCA : BAMBU;
}

// Fills the named placeholders that a message uses; the others are ignored.
template <typename... Args>
std::string message(std::string_view pattern, const Args&... args) {
  return fmt::format(fmt::runtime(pattern), args...);
}

// ---------------------------------------------------------------------------
// Text helpers. The searches follow the template's text shapes literally.

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

long long parse_id(std::string_view digits) {
  long long value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) {
    throw Error("Invalid id in template: " + std::string(digits));
  }
  return value;
}

// The digits of the first `value="<digits>"` that follows an occurrence of
// `key` on the same line (the first occurrence that has one).
std::optional<std::string_view> value_after_key(std::string_view block, std::string_view key) {
  for (std::size_t k = block.find(key); k != std::string_view::npos; k = block.find(key, k + 1)) {
    std::size_t line_end = block.find('\n', k + key.size());
    std::string_view line =
        block.substr(k + key.size(), line_end == std::string_view::npos ? std::string_view::npos
                                                                        : line_end - (k + key.size()));
    constexpr std::string_view open = "value=\"";
    for (std::size_t v = line.find(open); v != std::string_view::npos; v = line.find(open, v + 1)) {
      std::size_t d = v + open.size();
      std::size_t e = d;
      while (e < line.size() && is_digit(line[e])) ++e;
      if (e > d && e < line.size() && line[e] == '"') return line.substr(d, e - d);
    }
  }
  return std::nullopt;
}

std::string safe_name(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '<' || c == '>' || c == '&' || c == '"' || c == '\'' || c == '\\') c = '_';
  }
  return out;
}


// Every `"filament_colour":` + white space + `[...]` (non-empty, no `]`
// ---------------------------------------------------------------------------
// Stretches of the template texts.

struct Range {
  std::size_t begin;
  std::size_t end;
};

// Widens [begin, end) to whole lines when nothing but blanks stands beside it.
Range whole_lines(std::string_view text, Range r) {
  std::size_t b = r.begin;
  while (b > 0 && (text[b - 1] == ' ' || text[b - 1] == '\t')) --b;
  std::size_t e = r.end;
  while (e < text.size() && (text[e] == ' ' || text[e] == '\t' || text[e] == '\r')) ++e;
  bool line_start = b == 0 || text[b - 1] == '\n';
  bool line_end = e == text.size() || text[e] == '\n';
  if (line_start && line_end) return {b, e < text.size() ? e + 1 : e};
  return r;
}

// The id that follows `prefix` at `pos`, when it is digits closed by a quote.
std::optional<long long> id_at(std::string_view text, std::size_t pos) {
  std::size_t e = pos;
  while (e < text.size() && is_digit(text[e])) ++e;
  if (e == pos || e >= text.size() || text[e] != '"') return std::nullopt;
  return parse_id(text.substr(pos, e - pos));
}

// The p:path values of the components in a model text, in text order, once each.
std::vector<std::string> component_paths(std::string_view model) {
  constexpr std::string_view comp = "<component p:path=\"";
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (std::size_t c = model.find(comp); c != std::string_view::npos; c = model.find(comp, c + 1)) {
    std::size_t p0 = c + comp.size();
    std::size_t p1 = model.find('"', p0);
    if (p1 == std::string_view::npos) break;
    std::string path(model.substr(p0, p1 - p0));
    if (seen.insert(path).second) out.push_back(std::move(path));
  }
  return out;
}

std::string entry_of_path(std::string_view path) {
  return std::string(!path.empty() && path.front() == '/' ? path.substr(1) : path);
}

// ---------------------------------------------------------------------------
// The package: entries in order, found by name.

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

std::string& text_entry(Package& package, std::string_view name) {
  std::string* text = package.find(name);
  if (!text) throw Error("The template has no entry '" + std::string(name) + "'");
  if (!is_valid_utf8(*text)) throw Error("The template entry '" + std::string(name) + "' is not valid UTF-8");
  return *text;
}

// ---------------------------------------------------------------------------

// One part on its way into the project: its plate, where it stands there and
// the ids of its object and mesh.
struct Assignment {
  int plate = 0;        // 1-based
  std::size_t part;     // index into the parts
  std::size_t colour;   // index into the colours: its filament is colour + 1
  Placement placement;  // on the bed of its plate
  long long object_id = 0;
  long long mesh_id = 0;
};

// A colour of the parts given, with its parts in their order.
struct Colour {
  std::string name;
  std::string hex;
  std::vector<std::size_t> parts;  // indices into the parts
};

std::string colour_hex(const ThreeMfPart& part) {
  std::string_view hex = part.color_hex.empty() ? std::string_view("FFFFFF") : part.color_hex;
  while (!hex.empty() && hex.front() == '#') hex.remove_prefix(1);
  return to_upper_ascii(hex);
}

// Footprint of a mesh as build_object_model writes it: centred on X and Y,
// every coordinate rounded to 4 decimals (rounding keeps the order, so the
// rounded extremes are the extremes of the rounded vertices).
Footprint written_footprint(const TriangleList& triangles) {
  const Bounds b = get_bbox(triangles);
  const double cx = (b[0] + b[1]) / 2, cy = (b[2] + b[3]) / 2;
  return {round4(b[0] - cx), round4(b[2] - cy), round4(b[1] - cx), round4(b[3] - cy)};
}

// The threads that read and write part models: one a core, at most 8.
std::size_t worker_threads() {
  return std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), 8);
}

// Runs work(i, scratch) for i in [0, count) on all cores, with one mesh
// scratch per thread; the first failure is rethrown.
template <typename Work>
void for_each_index(std::size_t count, Work work) {
  std::atomic<std::size_t> next{0};
  std::exception_ptr failure;
  std::mutex failure_mutex;
  auto run = [&] {
    MeshScratch scratch;
    for (;;) {
      const std::size_t i = next.fetch_add(1);
      if (i >= count) return;
      try {
        work(i, scratch);
      } catch (...) {
        std::lock_guard lock(failure_mutex);
        if (!failure) failure = std::current_exception();
        next = count;
      }
    }
  };
  const std::size_t threads = std::min(worker_threads(), count);
  std::vector<std::thread> pool;
  for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(run);
  run();
  for (auto& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
}

// A 3MF model part must hold a build element (empty in a part that the main
// model references); lib3mf refuses a part without one.
constexpr std::string_view PART_BUILD = "  <build/>\n";

// A mesh takes at least this much memory a triangle: its face (three indices)
// and the shortest line of text that names it.
constexpr std::size_t MIN_MESH_BYTES_PER_TRIANGLE =
    3 * sizeof(std::uint32_t) + std::string_view("          <triangle v1=\"0\" v2=\"0\" v3=\"0\"/>\n").size();

// The account of the meshes kept for the writer (see MIN_KEPT_MESH_BYTES).
// Shared by the threads that read.
class KeptMeshes {
 public:
  explicit KeptMeshes(std::size_t threads) : threads_(threads) {}

  // Whether a mesh of `least` bytes or more may still be kept, for a part
  // whose read took `working` bytes (its file and its triangles).
  bool may_keep(std::size_t working, std::size_t least) {
    std::lock_guard lock(mutex_);
    largest_ = std::max(largest_, working);
    return kept_ + least <= limit();
  }
  // Keeps `bytes` when they fit.
  bool keep(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    if (kept_ + bytes > limit()) return false;
    kept_ += bytes;
    return true;
  }

 private:
  std::size_t limit() const { return std::max(MIN_KEPT_MESH_BYTES, threads_ * largest_); }

  std::mutex mutex_;
  const std::size_t threads_;
  std::size_t largest_ = 0;
  std::size_t kept_ = 0;
};

std::string part_entry(long long n) {
  return "3D/Objects/part_" + std::to_string(n) + ".model";
}

// Called with each assignment's index and its mesh as its model is written
// (shared corners and faces; none when the STL gave no triangles), while the
// mesh is in hand: the plate pictures are drawn from it.
using MeshSeen = std::function<void(std::size_t index, const std::vector<Vertex>& vertices,
                                    const std::vector<std::array<std::uint32_t, 3>>& faces)>;

// The deflated part model of one assignment; nothing when its STL gave no
// triangles. The text is put together in the thread's scratch, from the mesh
// kept for the part or else from its STL read again, and deflated from there;
// `seen` gets the mesh first.
std::optional<DeflatedEntry> deflated_part_model(const Assignment& a, const std::vector<ThreeMfPart>& parts,
                                                 const PartMesh* mesh, MeshScratch& scratch,
                                                 std::string& deflated, std::size_t index,
                                                 const MeshSeen& seen) {
  if (mesh) {
    _put_object_model(a.mesh_id, mesh->text, scratch.text);
    if (seen) seen(index, mesh->vertices, mesh->faces);
    return deflate_entry(scratch.text.view(), deflated);
  }
  std::string cause;
  _read_stl_into(parts[a.part].stl_path, scratch, cause);
  if (scratch.triangles.empty()) {
    if (seen) seen(index, {}, {});
    return std::nullopt;
  }
  _build_object_model_into(a.mesh_id, scratch.triangles, scratch, PART_BUILD);
  if (seen) seen(index, scratch.vertices, scratch.faces);
  return deflate_entry(scratch.text.view(), deflated);
}

// Writes the part model of every assignment into `zip`, in assignment order;
// true for each one written (false where the STL gave no triangles). Reading,
// meshing and deflating are independent per part, so they run on all cores;
// whichever thread finishes the part whose turn it is writes it and the ready
// ones after it. A thread takes a new part only while fewer than WINDOW parts
// are taken and not yet written, so memory holds at most one model text per
// thread and WINDOW deflated models, however many parts the project has
// (besides the meshes kept for it, which _part_footprints bounds).
std::vector<bool> write_part_models(const std::vector<Assignment>& assignments,
                                    const std::vector<ThreeMfPart>& parts,
                                    const std::vector<std::shared_ptr<const PartMesh>>& meshes,
                                    ZipWriter& zip, const StopFlag* stop, const MeshSeen& seen) {
  const std::size_t count = assignments.size();
  const std::size_t threads = std::min(worker_threads(), count);
  const std::size_t window = 2 * threads;
  std::vector<bool> written(count, false);
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t next = 0;  // the next part to take
  std::size_t turn = 0;  // the next part to write
  bool writing = false;
  std::exception_ptr failure;
  std::map<std::size_t, std::optional<DeflatedEntry>> ready;

  auto run = [&] {
    MeshScratch scratch;
    std::string deflated;
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return failure || next >= count || next < turn + window; });
      if (failure || next >= count) return;
      const std::size_t i = next++;
      lock.unlock();
      std::optional<DeflatedEntry> entry;
      std::exception_ptr error;
      try {
        stop_point(stop, "Stopped between two parts");
        const std::size_t part = assignments[i].part;
        const PartMesh* mesh = part < meshes.size() ? meshes[part].get() : nullptr;
        entry = deflated_part_model(assignments[i], parts, mesh, scratch, deflated, i, seen);
      } catch (...) {
        error = std::current_exception();
      }
      lock.lock();
      if (error) {
        if (!failure) failure = error;
        changed.notify_all();
        return;
      }
      ready.emplace(i, std::move(entry));
      if (writing) continue;  // the writing thread picks it up in its turn
      writing = true;
      for (auto it = ready.find(turn); !failure && it != ready.end(); it = ready.find(turn)) {
        std::optional<DeflatedEntry> mine = std::move(it->second);
        ready.erase(it);
        const bool has_model = mine.has_value();
        lock.unlock();
        try {
          if (mine) zip.add(part_entry(assignments[turn].object_id), *mine);
        } catch (...) {
          error = std::current_exception();
        }
        mine.reset();
        lock.lock();
        if (error) {
          if (!failure) failure = error;
          break;
        }
        written[turn] = has_model;
        ++turn;
        changed.notify_all();
      }
      writing = false;
      if (failure) {
        changed.notify_all();
        return;
      }
    }
  };
  std::vector<std::thread> pool;
  for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(run);
  run();
  for (auto& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
  return written;
}

// The transform of a build item: the turn about Z, then the move. A quarter
// turn's 0 and ±1 are written as such, other angles' sines and cosines to 4
// decimals like the coordinates (the arranger leaves room for that).
std::string item_transform(const Placement& p, const Point2& origin) {
  auto entry = [](double v) {
    if (v == 0.0) return std::string("0");
    if (v == 1.0 || v == -1.0) return std::string(v > 0 ? "1" : "-1");
    return format_coordinate(round4(v));
  };
  const Turn t = turn_of(p.angle);
  const std::string c = entry(t.c), s = entry(t.s), minus_s = entry(-t.s);
  const std::string x = format_coordinate(round4(p.x + origin.x));
  const std::string y = format_coordinate(round4(p.y + origin.y));
  return c + " " + s + " 0 " + minus_s + " " + c + " 0 0 0 1 " + x + " " + y + " 0";
}

// "The template {name} has a damaged {setting}: {what}": a bed setting that no
// printer has. Arranged on such a bed, parts would go anywhere (10^19 mm
// out for an "inf"), so the project is not written.
Error damaged_bed(const std::string& template_name, std::string_view setting, const std::string& what) {
  return Error("The template " + (template_name.empty() ? std::string() : template_name + " ") +
               "has a damaged " + std::string(setting) + ": " + what);
}

// A corner "XxY"; the clause for damaged_bed() in `problem` when it is not one.
std::optional<Point2> parse_point(const std::string& text, std::string& problem) {
  const std::string quoted =
      nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const std::size_t x = text.find_first_of("xX");
  if (x == std::string::npos) {
    problem = quoted + " is not a point";
    return std::nullopt;
  }
  double xy[2] = {0, 0};
  const std::string_view parts[2] = {std::string_view(text).substr(0, x),
                                     std::string_view(text).substr(x + 1)};
  for (int k = 0; k < 2; ++k) {
    const std::string_view t = parts[k];
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), xy[k]);
    if (ptr != t.data() + t.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
      problem = quoted + " is not a point";
      return std::nullopt;
    }
    if (ec == std::errc::result_out_of_range || !std::isfinite(xy[k])) {
      problem = quoted + " is not a finite number";
      return std::nullopt;
    }
  }
  return Point2{xy[0], xy[1]};
}

std::vector<Point2> parse_polygon(const nlohmann::json& value, std::string_view setting,
                                  const std::string& template_name) {
  std::vector<Point2> out;
  if (!value.is_array()) return out;
  for (const auto& v : value) {
    if (!v.is_string()) continue;
    std::string problem;
    auto point = parse_point(v.get<std::string>(), problem);
    if (!point) throw damaged_bed(template_name, setting, problem);
    out.push_back(*point);
  }
  return out;
}

// replaces; a new file keeps the temporary file's mode, that of any new file
// (0666 less the umask).
void move_into_place(const fs::path& tmp, const fs::path& dest) {
  std::error_code ec;
  auto perms = fs::status(dest, ec).permissions();
  if (!ec && perms != fs::perms::unknown) fs::permissions(tmp, perms, ec);
  fs::rename(tmp, dest, ec);
  if (ec) throw Error("Cannot write '" + path_to_utf8(dest) + "': " + ec.message());
}

// Colours in order of first appearance, each with its parts.
std::vector<Colour> group_colours(const std::vector<ThreeMfPart>& parts) {
  std::vector<Colour> colours;
  std::unordered_map<std::string, std::size_t> colour_index;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const ThreeMfPart& part = parts[i];
    const std::string name = part.color_name.empty() ? "Unknown" : part.color_name;
    auto [it, fresh] = colour_index.emplace(name, colours.size());
    if (fresh) colours.push_back(Colour{name, colour_hex(part), {}});
    colours[it->second].parts.push_back(i);
  }
  return colours;
}

// The template package, less its pictures (the project gets its own).
Package read_template(const fs::path& template_path) {
  std::vector<std::pair<std::string, std::string>> template_entries;
  for (auto& entry : _read_zip_entries(template_path)) {
    if (!entry.first.ends_with(".png")) template_entries.push_back(std::move(entry));
  }
  return Package(std::move(template_entries));
}

// The bed that the template's project settings describe.
PlateBed project_bed(Package& package, const fs::path& template_path) {
  if (!package.find(PROJECT_SETTINGS_ENTRY)) return _bed_from_project_settings("");
  return _bed_from_project_settings(text_entry(package, PROJECT_SETTINGS_ENTRY),
                                    path_to_utf8(template_path.filename()));
}

// A part whose STL gave no triangles leaves the project before it is
// arranged: the template's placeholder mesh under the part's name would be
// printed as if it were the part. Gives the number of parts kept.
std::size_t leave_out_unreadable(const VariantDescription& v, const std::vector<ThreeMfPart>& parts,
                                 const std::vector<PartFootprint>& part_models, std::vector<Colour>& colours,
                                 std::vector<LeftOutPart>& left_out) {
  std::size_t readable = 0;
  for (Colour& colour : colours) {
    std::vector<std::size_t> kept_parts;
    for (std::size_t i : colour.parts) {
      if (part_models[i].footprint) {
        kept_parts.push_back(i);
        continue;
      }
      const ThreeMfPart& part = parts[i];
      log::root()->warn("{}: {} ({}) left out, unreadable STL: {}", v.function_name, part.name,
                        part.color_name, part_models[i].problem);
      left_out.push_back(LeftOutPart{part.name, part.color_name, part_models[i].problem});
    }
    readable += kept_parts.size();
    colour.parts = std::move(kept_parts);
  }
  return readable;
}

// Each colour is arranged on plates of its own; each plate begins on a fresh

// The pictures of the used plates, drawn from the meshes as they pass on
// their way into the package.
struct PlatePictures {
  std::optional<PlatePictureMaker> maker;
  std::vector<std::pair<std::size_t, std::size_t>> item_of;  // plate and item of each assignment

  void plan(const std::vector<Assignment>& assignments, const ProjectPlan& project, const PlateBed& bed) {
    // Copies of a part have its footprint; a part whose footprint no other
    // part has is no copy, and its mesh is not compared with the others.
    std::map<std::array<double, 4>, std::pair<int, int>> footprints;  // parts, class
    auto key = [&](const Assignment& a) {
      const Footprint& f = project.footprints[a.part];
      return std::array<double, 4>{f.min_x, f.min_y, f.max_x, f.max_y};
    };
    for (const Assignment& a : assignments) ++footprints[key(a)].first;
    int classes = 0;
    for (auto& [footprint, found] : footprints) found.second = found.first > 1 ? classes++ : -1;
    std::map<int, std::size_t> plate_index;
    std::vector<PlateContents> contents;
    for (const Assignment& a : assignments) {
      auto [it, fresh] = plate_index.emplace(a.plate, contents.size());
      const ProjectColour& colour = project.colours[a.colour];
      if (fresh) contents.push_back({a.plate, colour.name, colour.hex, {}, {}});
      PlateContents& plate = contents[it->second];
      item_of.emplace_back(it->second, plate.items.size());
      plate.items.push_back(a.placement);
      plate.copy_class.push_back(footprints[key(a)].second);
    }
    maker.emplace(std::move(contents), bed);
  }

  MeshSeen seen() {
    if (!maker) return {};
    return [this](std::size_t i, const std::vector<Vertex>& vertices,
                  const std::vector<std::array<std::uint32_t, 3>>& faces) {
      const auto [plate, item] = item_of[i];
      maker->draw(plate, item, vertices, faces);
    };
  }
};

// Streams the part models into `zip` and gives the assignments whose model was
// written. An STL that gives no triangles when read again (it changed
// meanwhile) leaves the project too.
std::vector<Assignment> stream_part_models(const VariantDescription& v, const std::vector<ThreeMfPart>& parts,
                                           const std::vector<std::shared_ptr<const PartMesh>>& meshes,
                                           const std::vector<Assignment>& assignments, ZipWriter& zip,
                                           const StopFlag* stop, const MeshSeen& seen,
                                           std::vector<LeftOutPart>& left_out) {
  const std::vector<bool> streamed_models = write_part_models(assignments, parts, meshes, zip, stop, seen);
  std::vector<Assignment> kept;
  for (std::size_t i = 0; i < assignments.size(); ++i) {
    if (streamed_models[i]) {
      kept.push_back(assignments[i]);
      continue;
    }
    const ThreeMfPart& part = parts[assignments[i].part];
    log::root()->warn("{}: {} ({}) left out, its STL gave no triangles when read again", v.function_name,
                      part.name, part.color_name);
    left_out.push_back(LeftOutPart{part.name, part.color_name, "no triangles when read again"});
  }
  if (kept.empty()) throw Error("No part has a readable STL");
  return kept;
}

// Points each assigned slot's component at its part file and moves its build

// The model's relationships: the part files written, then any template meshes
// that the remaining components still use. Template meshes that no component
// uses any more leave the package.
void build_relationships(const std::vector<long long>& written,
                         const std::vector<std::string>& template_meshes, const std::string& model,
                         Package& package) {
  std::set<std::string> part_files;
  std::string rels = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Relationships xmlns=\"";
  rels += RELS_NAMESPACE;
  rels += "\">";
  for (long long n : written) {
    const std::string target = "/" + part_entry(n);
    part_files.insert(target);
    rels +=
        fmt::format("\n <Relationship Target=\"{}\" Id=\"rel-{}\" Type=\"{}\"/>", target, n, MODEL_REL_TYPE);
  }
  const std::vector<std::string> used = component_paths(model);
  std::set<std::string> still_used(used.begin(), used.end());
  int kept = 0;
  for (const std::string& target : used) {
    if (part_files.count(target) || !package.find(entry_of_path(target))) continue;
    rels += fmt::format("\n <Relationship Target=\"{}\" Id=\"rel-t{}\" Type=\"{}\"/>", target, ++kept,
                        MODEL_REL_TYPE);
  }
  rels += "\n</Relationships>";
  std::set<std::string> orphans;
  for (const std::string& target : template_meshes) {
    if (!still_used.count(target) && !part_files.count(target)) orphans.insert(entry_of_path(target));
  }
  package.set(std::string(MODEL_RELS_ENTRY), std::move(rels));
  package.remove(orphans);
}

// The plate pictures, named from each plate's settings and, for plate 1,
// from the package as its cover. A PNG is compressed already: stored, not
// deflated again.
void add_plate_pictures(PlatePictureMaker& maker, ZipWriter& zip, Package& package,
                        std::set<std::string>& streamed, std::vector<PlatePicture>& pictures) {
  std::vector<PlatePicture> drawn = maker.finish();
  std::vector<int> numbers;
  for (const PlatePicture& picture : drawn) {
    numbers.push_back(picture.plate);
    for (const bool small : {false, true}) {
      const std::string name = _plate_picture_entry(picture.plate, small);
      zip.add(name, stored_entry(small ? picture.small_png : picture.png));
      package.set(name, std::string());  // its place in the package order
      streamed.insert(name);
    }
  }
  if (std::string* settings = package.find(MODEL_SETTINGS_ENTRY)) {
    *settings = _add_thumbnail_files(*settings, numbers);
  }
  std::string* rels = package.find(PACKAGE_RELS_ENTRY);
  if (rels && !numbers.empty()) *rels = _add_thumbnail_relationships(*rels, numbers.front());
  if (std::string* types = package.find(CONTENT_TYPES_ENTRY)) *types = _with_png_content_type(*types);
  pictures = std::move(drawn);
}

// The entries not streamed yet, then the directory of every entry in package order.
void finish_package(const Package& package, const std::set<std::string>& streamed, ZipWriter& zip,
                    const StopFlag* stop) {
  std::vector<std::string> order;
  for (const auto& [name, data] : package.entries()) {
    order.push_back(name);
    if (streamed.count(name)) continue;
    stop_point(stop, "Stopped while writing the package");
    zip.add(name, data);
  }
  zip.finish(order);
}

// Logs a failure that ends the patch before anything is written and gives
// `result` with its cause, for the caller to return.
PatchResult refuse(const std::string& logged, const std::string& cause, PatchResult result) {
  log::root()->error(logged);
  result.written = false;
  result.failure = cause;
  return result;
}

// ---------------------------------------------------------------------------
// The project settings made to fit the project's filaments and plates.

// `list` made `length` long, item i taken from item i of the list, round again.
nlohmann::ordered_json resized(const nlohmann::ordered_json& list, std::size_t length) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < length; ++i) out.push_back(list[i % list.size()]);
  return out;
}

// ---------------------------------------------------------------------------
// The template's prepared object, copied for every part.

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
    std::sort(cuts.begin(), cuts.end(), [](const Cut& a, const Cut& b) { return a.range.begin < b.range.begin; });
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

Error not_a_model(const std::string& what) {
  return Error("The template holds no object to copy: " + what);
}

// The stretch from `open` at `start` to the end of the nearest `close`.
std::optional<Range> element_at(std::string_view text, std::size_t start, std::string_view close) {
  const std::size_t end = text.find(close, start);
  if (end == std::string_view::npos) return std::nullopt;
  return Range{start, end + close.size()};
}

// The value of `attribute` (written `name="`) in the tag that begins at
// `tag`: the stretch between its quotes.
std::optional<Range> attribute_value(std::string_view text, std::size_t tag, std::string_view attribute) {
  const std::size_t tag_end = text.find('>', tag);
  if (tag_end == std::string_view::npos) return std::nullopt;
  for (std::size_t a = text.find(attribute, tag); a != std::string_view::npos && a < tag_end;
       a = text.find(attribute, a + 1)) {
    if (text[a - 1] != ' ' && text[a - 1] != '\t' && text[a - 1] != '\n') continue;
    const std::size_t v = a + attribute.size();
    const std::size_t e = text.find('"', v);
    if (e == std::string_view::npos || e > tag_end) return std::nullopt;
    return Range{v, e};
  }
  return std::nullopt;
}

// The first eight characters of a UUID value, when they are hex digits
// followed by a "-": the part each copy makes its own.
std::optional<Range> uuid_head(std::string_view text, std::size_t tag) {
  auto value = attribute_value(text, tag, "p:UUID=\"");
  if (!value || value->end - value->begin < 9 || text[value->begin + 8] != '-') return std::nullopt;
  for (std::size_t i = value->begin; i < value->begin + 8; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
  return Range{value->begin, value->begin + 8};
}

// The value of the `<metadata key="{key}" value="…"` entry that comes first
// in [from, to).
std::optional<Range> metadata_value(std::string_view text, std::size_t from, std::size_t to,
                                    std::string_view key) {
  const std::string wanted = "key=\"" + std::string(key) + "\"";
  for (std::size_t k = text.find(wanted, from); k != std::string_view::npos && k < to;
       k = text.find(wanted, k + 1)) {
    const std::size_t tag = text.rfind('<', k);
    if (tag == std::string_view::npos || text.compare(tag, 9, "<metadata") != 0) continue;
    auto value = attribute_value(text, tag, "value=\"");
    if (value && value->end <= to) return value;
  }
  return std::nullopt;
}

// Object ids: the number after `open` where it ends in a quote.
std::optional<long long> id_after(std::string_view text, std::size_t start, std::string_view open) {
  return id_at(text, start + open.size());
}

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

ProjectModel read_project_model(std::string_view model, std::string_view settings) {
  ProjectModel out;
  // The plates, and the prepared object: the first listed on the first plate.
  std::vector<Range> plates;
  constexpr std::string_view plate_open = "<plate>", plate_close = "</plate>";
  for (std::size_t s = settings.find(plate_open); s != std::string_view::npos;
       s = settings.find(plate_open, s + 1)) {
    auto r = element_at(settings, s, plate_close);
    if (!r) break;
    plates.push_back(*r);
    s = r->end - 1;
  }
  if (plates.empty()) throw not_a_model("its plate settings list no plate");
  constexpr std::string_view inst_open = "<model_instance>", inst_close = "</model_instance>";
  std::vector<Range> first_plate_instances;
  std::unordered_set<long long> on_plates;
  long long prepared = -1;
  for (std::size_t p = 0; p < plates.size(); ++p) {
    for (std::size_t s = settings.find(inst_open, plates[p].begin); s != std::string_view::npos && s < plates[p].end;
         s = settings.find(inst_open, s + 1)) {
      auto r = element_at(settings, s, inst_close);
      if (!r || r->end > plates[p].end) break;
      const std::string_view body = settings.substr(r->begin, r->end - r->begin);
      auto id = value_after_key(body, "object_id");
      if (!id) continue;
      on_plates.insert(parse_id(*id));
      if (p == 0) {
        first_plate_instances.push_back(whole_lines(settings, *r));
        if (prepared < 0 && value_after_key(body, "identify_id")) prepared = parse_id(*id);
      }
    }
  }
  if (prepared < 0) throw not_a_model("its first plate lists no object");
  const std::string id_text = std::to_string(prepared);

  // The instance and the plate.
  {
    const Range r = first_plate_instances.front();
    const std::string_view text = settings.substr(r.begin, r.end - r.begin);
    auto object_id = metadata_value(text, 0, text.size(), "object_id");
    auto identify_id = metadata_value(text, 0, text.size(), "identify_id");
    if (!object_id || !identify_id) throw not_a_model("its first plate's object has no plain object_id");
    out.instance = TextPattern(text, {{*object_id, OBJECT_ID}, {*identify_id, IDENTIFY_ID}});
  }
  {
    const Range r = whole_lines(settings, plates.front());
    const std::string_view text = settings.substr(r.begin, r.end - r.begin);
    std::vector<Cut> cuts;
    auto plate_id = metadata_value(text, 0, text.size(), "plater_id");
    if (!plate_id) throw not_a_model("its first plate has no plater_id");
    cuts.push_back({*plate_id, PLATE_ID});
    if (auto name = metadata_value(text, 0, text.size(), "plater_name")) cuts.push_back({*name, PLATE_NAME});
    for (std::size_t i = 0; i < first_plate_instances.size(); ++i) {
      const Range inst = first_plate_instances[i];
      cuts.push_back({{inst.begin - r.begin, inst.end - r.begin}, i == 0 ? INSTANCES : DROPPED});
    }
    out.plate = TextPattern(text, std::move(cuts));
  }

  // The prepared object in the plate settings, and the settings less the
  // objects on plates and the plates.
  std::vector<Cut> settings_cuts;
  bool settings_object_found = false;
  constexpr std::string_view object_open = "<object id=\"";
  for (std::size_t s = settings.find(object_open); s != std::string_view::npos;
       s = settings.find(object_open, s + 1)) {
    auto id = id_after(settings, s, object_open);
    if (!id || !on_plates.count(*id)) continue;
    auto r = element_at(settings, s, "</object>");
    if (!r) throw not_a_model("object " + std::to_string(*id) + " of its plate settings has no end");
    const Range whole = whole_lines(settings, *r);
    const bool is_prepared = *id == prepared && !settings_object_found &&
                             settings.compare(s, object_open.size() + id_text.size() + 2,
                                              std::string(object_open) + id_text + "\">") == 0;
    settings_cuts.push_back({whole, is_prepared ? ProjectModel::OBJECTS : DROPPED});
    if (!is_prepared) continue;
    settings_object_found = true;
    const std::string_view text = settings.substr(whole.begin, whole.end - whole.begin);
    const std::size_t tag = s - whole.begin;
    const std::size_t part = text.find("<part id=\"", tag);
    if (part == std::string_view::npos) throw not_a_model("its object in the plate settings has no part");
    std::vector<Cut> cuts = {{{tag + object_open.size(), tag + object_open.size() + id_text.size()}, OBJECT_ID}};
    auto name = metadata_value(text, tag, part, "name");
    auto part_id = attribute_value(text, part, "id=\"");
    auto part_name = metadata_value(text, part, text.size(), "name");
    if (!name || !part_id || !part_name) throw not_a_model("its object in the plate settings has no name or part id");
    cuts.push_back({*name, NAME});
    cuts.push_back({*part_id, MESH_ID});
    cuts.push_back({*part_name, NAME});
    if (auto extruder = metadata_value(text, tag, part, "extruder")) cuts.push_back({*extruder, EXTRUDER});
    out.settings_object = TextPattern(text, std::move(cuts));
  }
  if (!settings_object_found) throw not_a_model("its plate settings do not describe object " + id_text);
  for (std::size_t p = 0; p < plates.size(); ++p)
    settings_cuts.push_back({whole_lines(settings, plates[p]), p == 0 ? ProjectModel::PLATES : DROPPED});
  out.settings = TextPattern(settings, std::move(settings_cuts));

  // The prepared object and its build item in the main model.
  std::vector<Cut> model_cuts;
  bool object_found = false, item_found = false;
  long long highest = 0;
  for (std::size_t s = model.find(object_open); s != std::string_view::npos; s = model.find(object_open, s + 1)) {
    auto id = id_after(model, s, object_open);
    if (!id) continue;
    highest = std::max(highest, *id);
    if (!on_plates.count(*id)) continue;
    auto r = element_at(model, s, "</object>");
    if (!r) throw not_a_model("object " + std::to_string(*id) + " of its model has no end");
    const Range whole = whole_lines(model, *r);
    const bool is_prepared = *id == prepared && !object_found;
    model_cuts.push_back({whole, is_prepared ? ProjectModel::OBJECTS : DROPPED});
    if (!is_prepared) continue;
    object_found = true;
    const std::string_view text = model.substr(whole.begin, whole.end - whole.begin);
    const std::size_t tag = s - whole.begin;
    std::vector<Cut> cuts = {{{tag + object_open.size(), tag + object_open.size() + id_text.size()}, OBJECT_ID}};
    if (auto uuid = uuid_head(text, tag)) cuts.push_back({*uuid, OBJECT_UUID});
    const std::size_t component = text.find("<component ", tag);
    if (component == std::string_view::npos) throw not_a_model("its object in the model has no component");
    auto path = attribute_value(text, component, "p:path=\"");
    auto mesh = attribute_value(text, component, "objectid=\"");
    if (!path || !mesh) throw not_a_model("its object's component names no part file");
    cuts.push_back({*path, MESH_PATH});
    cuts.push_back({*mesh, MESH_ID});
    if (auto uuid = uuid_head(text, component)) cuts.push_back({*uuid, COMPONENT_UUID});
    out.object = TextPattern(text, std::move(cuts));
  }
  constexpr std::string_view item_open = "<item objectid=\"";
  for (std::size_t s = model.find(item_open); s != std::string_view::npos; s = model.find(item_open, s + 1)) {
    auto id = id_after(model, s, item_open);
    if (!id || !on_plates.count(*id)) continue;
    auto r = element_at(model, s, ">");
    if (!r) throw not_a_model("a build item of its model has no end");
    const Range whole = whole_lines(model, *r);
    const bool is_prepared = *id == prepared && !item_found;
    model_cuts.push_back({whole, is_prepared ? ProjectModel::ITEMS : DROPPED});
    if (!is_prepared) continue;
    item_found = true;
    const std::string_view text = model.substr(whole.begin, whole.end - whole.begin);
    const std::size_t tag = s - whole.begin;
    std::vector<Cut> cuts = {{{tag + item_open.size(), tag + item_open.size() + id_text.size()}, OBJECT_ID}};
    if (auto uuid = uuid_head(text, tag)) cuts.push_back({*uuid, ITEM_UUID});
    auto transform = attribute_value(text, tag, "transform=\"");
    if (!transform) throw not_a_model("its object's build item has no transform");
    cuts.push_back({*transform, TRANSFORM});
    out.item = TextPattern(text, std::move(cuts));
  }
  if (!object_found) throw not_a_model("its model has no object " + id_text);
  if (!item_found) throw not_a_model("its model builds no object " + id_text);
  constexpr std::string_view component_open = "objectid=\"";
  for (std::size_t s = model.find(component_open); s != std::string_view::npos;
       s = model.find(component_open, s + 1)) {
    if (auto id = id_after(model, s, component_open)) highest = std::max(highest, *id);
  }
  out.model = TextPattern(model, std::move(model_cuts));
  out.first_id = highest + 1;
  return out;
}

// The main model and the plate settings of the project: a copy of the
// prepared object for every part written, the plates in order.
std::pair<std::string, std::string> project_texts(const ProjectModel& pm, const std::vector<Assignment>& assignments,
                                                  const std::vector<ThreeMfPart>& parts,
                                                  const std::vector<ProjectColour>& colours, int plate_count,
                                                  const PlateBed& bed) {
  std::string objects, items, settings_objects, plates;
  FieldValues values;
  std::size_t a = 0;
  for (int plate = 1; plate <= plate_count; ++plate) {
    std::string instances;
    std::string plate_colour;
    for (; a < assignments.size() && assignments[a].plate == plate; ++a) {
      const Assignment& as = assignments[a];
      const std::string id = std::to_string(as.object_id);
      const std::string& name = parts[as.part].name;
      values[OBJECT_ID] = id;
      values[OBJECT_UUID] = fmt::format("{:08x}", as.object_id);
      values[MESH_PATH] = "/" + part_entry(as.object_id);
      values[MESH_ID] = std::to_string(as.mesh_id);
      values[COMPONENT_UUID] = fmt::format("{:08x}", as.mesh_id);
      values[ITEM_UUID] = values[OBJECT_UUID];
      values[TRANSFORM] = item_transform(as.placement, _plate_origin(plate, plate_count, bed));
      values[NAME] = safe_name(name.empty() ? id : name);
      values[EXTRUDER] = std::to_string(as.colour + 1);
      values[IDENTIFY_ID] = id;
      pm.object.append_to(objects, values);
      pm.item.append_to(items, values);
      pm.settings_object.append_to(settings_objects, values);
      pm.instance.append_to(instances, values);
      plate_colour = colours[as.colour].name;
    }
    values[PLATE_ID] = std::to_string(plate);
    values[PLATE_NAME] = safe_name(plate_colour);
    values[INSTANCES] = std::move(instances);
    pm.plate.append_to(plates, values);
  }
  FieldValues model_values, settings_values;
  model_values[ProjectModel::OBJECTS] = std::move(objects);
  model_values[ProjectModel::ITEMS] = std::move(items);
  settings_values[ProjectModel::OBJECTS] = std::move(settings_objects);
  settings_values[ProjectModel::PLATES] = std::move(plates);
  std::string model, settings;
  pm.model.append_to(model, model_values);
  pm.settings.append_to(settings, settings_values);
  return {std::move(model), std::move(settings)};
}

// The parts given, arranged as a project of their own: each colour on plates
// of its own, as many as it fills, up to the plates and filaments a project
// may have. Parts without a footprint (their STL gave no triangles) are not
// placed.
ProjectPlan plan_project(const VariantDescription& v, const std::vector<ThreeMfPart>& parts,
                         const std::vector<PartFootprint>& part_models, const std::vector<Colour>& colours,
                         const PlateBed& bed) {
  auto logger = log::root();
  ProjectPlan plan;
  plan.parts = parts;
  for (const PartFootprint& m : part_models) {
    plan.footprints.push_back(m.footprint.value_or(Footprint{}));
    plan.meshes.push_back(m.mesh);
  }
  std::size_t placed = 0;
  for (const Colour& colour : colours) {
    if (colour.parts.empty()) continue;
    if (plan.colours.size() >= static_cast<std::size_t>(MAX_PROJECT_FILAMENTS)) {
      logger->warn(message(v.out_of_plates, fmt::arg("index", placed)));
      continue;
    }
    std::vector<Footprint> footprints;
    for (std::size_t i : colour.parts) footprints.push_back(*part_models[i].footprint);
    const std::size_t colour_index = plan.colours.size();
    plan.colours.push_back({colour.name, colour.hex});
    for (const ArrangedPlate& arranged : arrange_plates(footprints, bed)) {
      if (plan.plates.size() >= static_cast<std::size_t>(MAX_PROJECT_PLATES)) {
        logger->warn(message(v.out_of_plates, fmt::arg("index", placed)));
        break;
      }
      ProjectPlate plate{colour_index, arranged.placements, arranged.oversize};
      for (Placement& p : plate.placements) {
        p.part = colour.parts[p.part];
        if (plate.oversize) logger->warn("too large for the plate: {}", parts[p.part].name);
      }
      placed += plate.placements.size();
      plan.plates.push_back(std::move(plate));
    }
  }
  return plan;
}

// The assignments of a plan, plate by plate, with the ids of their objects.
std::vector<Assignment> assign(const ProjectPlan& plan, long long first_id) {
  std::vector<Assignment> out;
  long long id = first_id;
  for (std::size_t p = 0; p < plan.plates.size(); ++p) {
    for (const Placement& placement : plan.plates[p].placements) {
      // Ids from one counter, as the slicers write them: the mesh, then its object.
      out.push_back(Assignment{static_cast<int>(p + 1), placement.part, plan.plates[p].colour, placement, id + 1, id});
      id += 2;
    }
  }
  return out;
}

PatchResult write_project(const VariantDescription& v, const ProjectPlan& plan, const std::string& output_path,
                          const std::optional<std::string>& template_path_arg, const StopFlag* stop,
                          bool with_pictures, PatchResult result = {}) {
  auto logger = log::root();
  const std::string template_text = template_path_arg ? *template_path_arg : TEMPLATE_PATH(v.variant);
  const fs::path template_path = path_from_utf8(template_text);
  if (std::error_code ec; !fs::exists(template_path, ec)) {
    const std::string text = message(v.template_missing, fmt::arg("path", template_text));
    return refuse(text, text, std::move(result));
  }
  fs::path tmp;
  try {
    Package package = read_template(template_path);
    const std::string& model_text = text_entry(package, MODEL_ENTRY);
    const ProjectModel project_model = read_project_model(model_text, text_entry(package, MODEL_SETTINGS_ENTRY));
    const PlateBed bed = project_bed(package, template_path);
    std::vector<Assignment> assignments = assign(plan, project_model.first_id);
    if (assignments.empty())
      return refuse("No assignments made", "No part could be placed", std::move(result));
    const int plate_count = static_cast<int>(plan.plates.size());

    // Part models go straight into the new package, beside the destination,
    // while they are built: none is held once written. The template entries,
    // which depend on which parts gave a mesh, follow them in the file; the
    // directory lists every entry in package order.
    const fs::path dest = path_from_utf8(output_path);
    tmp = make_temp_beside(dest);
    ZipWriter zip(tmp);
    PlatePictures plate_pictures;
    if (with_pictures) plate_pictures.plan(assignments, plan, bed);
    assignments = stream_part_models(v, plan.parts, plan.meshes, assignments, zip, stop,
                                     plate_pictures.seen(), result.left_out);

    std::set<std::string> streamed;  // entries already in the file
    std::vector<long long> written;
    for (const Assignment& a : assignments) {
      const std::string entry = part_entry(a.object_id);
      package.set(entry, std::string());  // its place in the package order
      streamed.insert(entry);
      written.push_back(a.object_id);
    }
    const std::vector<std::string> template_meshes = component_paths(text_entry(package, MODEL_ENTRY));
    auto [model, settings] = project_texts(project_model, assignments, plan.parts, plan.colours, plate_count, bed);
    build_relationships(written, template_meshes, model, package);
    *package.find(MODEL_ENTRY) = std::move(model);
    *package.find(MODEL_SETTINGS_ENTRY) = std::move(settings);
    if (package.find(PROJECT_SETTINGS_ENTRY)) {
      std::string& project = text_entry(package, PROJECT_SETTINGS_ENTRY);
      std::vector<std::string> filaments;
      for (const ProjectColour& c : plan.colours) filaments.push_back(c.hex);
      project = _fit_project_settings(project, filaments, plate_count);
    }
    if (plate_pictures.maker) add_plate_pictures(*plate_pictures.maker, zip, package, streamed, result.pictures);

    finish_package(package, streamed, zip, stop);
    move_into_place(tmp, dest);
    tmp.clear();
    logger->info(message(v.success_message, fmt::arg("path", output_path), fmt::arg("assigned", assignments.size()),
                         fmt::arg("colours", plan.colours.size())));
    result.written = true;
    return result;
  } catch (const Stopped&) {
    if (!tmp.empty()) {
      std::error_code ec;
      fs::remove(tmp, ec);
    }
    logger->info("{}: stopped at the user's request; {} not written", v.function_name, output_path);
    throw;
  } catch (const std::exception& e) {
    if (!tmp.empty()) {
      std::error_code ec;
      fs::remove(tmp, ec);
    }
    // The cause reaches the user through the run's report.
    logger->error("{} failed: {}", v.function_name, e.what());
    result.failure = user_message(e);
    return result;
  }
}

PatchResult patch(const VariantDescription& v, const std::vector<ThreeMfPart>& parts, const std::string& output_path,
                  const std::optional<std::string>& template_path_arg, const StopFlag* stop,
                  bool with_pictures = true) {
  auto logger = log::root();
  const std::string template_text = template_path_arg ? *template_path_arg : TEMPLATE_PATH(v.variant);
  if (std::error_code ec; !fs::exists(path_from_utf8(template_text), ec)) {
    const std::string text = message(v.template_missing, fmt::arg("path", template_text));
    return refuse(text, text, {});
  }
  ProjectPlan plan;
  PatchResult result;
  try {
    std::vector<Colour> colours = group_colours(parts);
    if (parts.empty()) {
      logger->info(message(v.start_message, fmt::arg("parts", 0), fmt::arg("colours", 0), fmt::arg("plates", 0)));
      return refuse("No assignments made", "No part could be placed", {});
    }
    const PlateBed bed = _template_bed(template_text);
    const std::vector<PartFootprint> part_models = _part_footprints(parts, RunControl{{}, stop}, /*logged=*/true);
    if (leave_out_unreadable(v, parts, part_models, colours, result.left_out) == 0)
      return refuse(fmt::format("{}: no part has a readable STL", v.function_name), "No part has a readable STL",
                    std::move(result));
    plan = plan_project(v, parts, part_models, colours, bed);
    logger->info(message(v.start_message, fmt::arg("parts", parts.size()), fmt::arg("colours", colours.size()),
                         fmt::arg("plates", plan.plates.size())));
  } catch (const Stopped&) {
    logger->info("{}: stopped at the user's request; {} not written", v.function_name, output_path);
    throw;
  } catch (const std::exception& e) {
    logger->error("{} failed: {}", v.function_name, e.what());
    result.failure = user_message(e);
    return result;
  }
  return write_project(v, plan, output_path, template_text, stop, with_pictures, std::move(result));
}

}  // namespace

PlateBed _bed_from_project_settings(std::string_view project_settings, const std::string& template_name) {
  PlateBed bed;
  const nlohmann::json settings = nlohmann::json::parse(project_settings, nullptr, false);
  if (settings.is_object()) {
    if (auto it = settings.find("printable_area"); it != settings.end()) {
      bed.printable_area = parse_polygon(*it, "printable_area", template_name);
      if (!bed.printable_area.empty()) {
        if (std::string problem = printable_area_problem(bed.printable_area); !problem.empty())
          throw damaged_bed(template_name, "printable_area", problem);
      }
    }
    if (auto it = settings.find("bed_exclude_area"); it != settings.end()) {
      std::vector<Point2> excluded = parse_polygon(*it, "bed_exclude_area", template_name);
      if (std::string problem = excluded_area_problem(excluded); !problem.empty())
        throw damaged_bed(template_name, "bed_exclude_area", problem);
      if (!excluded.empty()) bed.excluded_areas.push_back(std::move(excluded));
    }
  }
  if (bed.printable_area.empty()) {
    bed.printable_area = {
        {0, 0}, {DEFAULT_BED_SIZE, 0}, {DEFAULT_BED_SIZE, DEFAULT_BED_SIZE}, {0, DEFAULT_BED_SIZE}};
  }
  return bed;
}

PlateBed _template_bed(const std::string& template_path) {
  const fs::path path = path_from_utf8(template_path);
  auto settings = _read_zip_entry(path, std::string(PROJECT_SETTINGS_ENTRY));
  return _bed_from_project_settings(settings ? *settings : std::string(), path_to_utf8(path.filename()));
}

std::vector<PartFootprint> _part_footprints(const std::vector<ThreeMfPart>& parts, const RunControl& control,
                                            bool logged) {
  // The files to read: the first part of each source (or path) reads for all.
  std::vector<std::size_t> file_of(parts.size());
  std::vector<std::size_t> reader;  // of each file, the part whose path is read
  {
    std::unordered_map<std::string_view, std::size_t> files;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const std::string& key = parts[i].source.empty() ? parts[i].stl_path : parts[i].source;
      const auto [it, fresh] = files.emplace(key, reader.size());
      if (fresh) reader.push_back(i);
      file_of[i] = it->second;
    }
  }
  std::vector<PartFootprint> read(reader.size());
  KeptMeshes kept(worker_threads());
  for_each_index(reader.size(), [&](std::size_t f, MeshScratch& scratch) {
    control.stop_point("Stopped between two parts");
    PartFootprint& out = read[f];
    std::string problem;
    _read_stl_into(parts[reader[f]].stl_path, scratch, problem, logged);
    const TriangleList& triangles = scratch.triangles;
    out.dropped_facets = scratch.dropped_facets;
    out.facets = triangles.size() + scratch.dropped_facets;
    if (triangles.empty()) {
      out.problem = std::move(problem);
      return;
    }
    out.footprint = written_footprint(triangles);
    // The mesh from this same read, where it may be kept: its text is most of
    // a part model's cost after the read.
    if (!kept.may_keep(scratch.file_bytes + triangles.size() * sizeof(Triangle),
                       triangles.size() * MIN_MESH_BYTES_PER_TRIANGLE))
      return;
    _build_mesh_text_into(triangles, scratch, PART_BUILD);
    const std::string_view text = scratch.text.view();
    if (!kept.keep(scratch.vertices.size() * sizeof(Vertex) +
                   scratch.faces.size() * sizeof(scratch.faces[0]) + text.size()))
      return;
    auto mesh = std::make_shared<PartMesh>();
    mesh->vertices = scratch.vertices;
    mesh->faces = scratch.faces;
    mesh->text.assign(text);
    out.mesh = std::move(mesh);
  });
  std::vector<PartFootprint> out;
  out.reserve(parts.size());
  for (std::size_t i = 0; i < parts.size(); ++i) out.push_back(read[file_of[i]]);
  return out;
}

std::string _fit_project_settings(std::string_view settings, const std::vector<std::string>& filament_hex,
                                  int plates) {
  constexpr std::string_view BOM = "\xEF\xBB\xBF";
  const bool bom = settings.starts_with(BOM);
  nlohmann::ordered_json json = nlohmann::ordered_json::parse(bom ? settings.substr(BOM.size()) : settings,
                                                              nullptr, false);
  if (!json.is_object()) throw Error("The template's project settings are not a JSON object");
  auto colours = json.find("filament_colour");
  if (colours == json.end() || !colours->is_array() || colours->empty()) return std::string(settings);
  const std::size_t given = colours->size();  // the template's filaments
  const std::size_t n = std::max<std::size_t>(filament_hex.size(), 1);
  for (auto& [key, value] : json.items()) {
    if (!value.is_array() || value.empty()) continue;
    const std::size_t size = value.size();
    if (key == "filament_colour") {
      value = nlohmann::ordered_json::array();
      for (const std::string& hex : filament_hex) value.push_back("#" + hex);
      if (filament_hex.empty()) value.push_back("#FFFFFF");
    } else if ((key == "inherits_group" || key == "different_settings_to_system") && size == given + 2) {
      // The process, each filament, the printer.
      nlohmann::ordered_json middle(value.begin() + 1, value.end() - 1);
      nlohmann::ordered_json list = resized(middle, n);
      list.insert(list.begin(), value.front());
      list.push_back(value.back());
      value = std::move(list);
    } else if (key == "flush_volumes_matrix" && size == given * given) {
      // What to purge between two filaments: the template's first row, none on the diagonal.
      nlohmann::ordered_json matrix = nlohmann::ordered_json::array();
      for (std::size_t r = 0; r < n; ++r)
        for (std::size_t c = 0; c < n; ++c) matrix.push_back(value[r == c ? 0 : std::min<std::size_t>(1, size - 1)]);
      value = std::move(matrix);
    } else if (key == "flush_volumes_vector" && size == 2 * given) {
      value = resized(value, 2 * n);
    } else if (key == "wipe_tower_x" || key == "wipe_tower_y") {
      value = resized(value, static_cast<std::size_t>(std::max(plates, 1)));
    } else if (size == given && given > 1) {
      value = resized(value, n);
    } else if (size == given && key.starts_with("filament_")) {
      // One filament: only the lists named for filaments can be told from the others.
      value = resized(value, n);
    }
  }
  return (bom ? std::string(BOM) : std::string()) + json.dump(4) + "\n";
}

void _check_template(const fs::path& template_path) {
  Package package = read_template(template_path);
  const std::string& model_text = text_entry(package, MODEL_ENTRY);
  read_project_model(model_text, text_entry(package, MODEL_SETTINGS_ENTRY));
  project_bed(package, template_path);
  if (package.find(PROJECT_SETTINGS_ENTRY))
    _fit_project_settings(text_entry(package, PROJECT_SETTINGS_ENTRY), {"FFFFFF"}, 1);
}

Point2 _plate_origin(int plate, int plate_count, const PlateBed& bed) {
  const int n = std::max(plate_count, 1);
  int columns = static_cast<int>(std::lround(std::sqrt(static_cast<double>(n))));
  if (columns * columns < n && std::sqrt(static_cast<double>(n)) > columns) ++columns;
  columns = std::max(columns, 1);
  const Rect2 area = bounding_rect(bed.printable_area);
  // The slicers take the bed size as whole millimetres.
  const double stride_x = static_cast<double>(static_cast<long long>(area.width())) * 1.2;
  const double stride_y = static_cast<double>(static_cast<long long>(area.depth())) * 1.2;
  const int i = std::max(plate, 1) - 1;
  return {(i % columns) * stride_x, -(i / columns) * stride_y};
}


std::string TEMPLATE_PATH(SlicerVariant variant) {
  return path_to_utf8(resource_path(describe(variant).template_file));
}

PatchResult patch_3mf_orca(const std::vector<ThreeMfPart>& parts, const std::string& output_path,
                           const std::optional<std::string>& template_path, const RunControl& control) {
  return patch(ORCA, parts, output_path, template_path, control.stop);
}

PatchResult patch_3mf_bambu(const std::vector<ThreeMfPart>& parts, const std::string& output_path,
                            const std::optional<std::string>& template_path, const RunControl& control) {
  return patch(BAMBU, parts, output_path, template_path, control.stop);
}

PatchResult create_3mf_orca(const std::vector<ThreeMfPart>& parts, const std::string& output_path,
                            const RunControl& control) {
  return patch_3mf_orca(parts, output_path, std::nullopt, control);
}

PatchResult create_3mf_bambu(const std::vector<ThreeMfPart>& parts, const std::string& output_path,
                             const RunControl& control) {
  return patch_3mf_bambu(parts, output_path, std::nullopt, control);
}

PatchResult write_3mf_project(SlicerVariant variant, const ProjectPlan& plan, const std::string& output_path,
                              const std::optional<std::string>& template_path, const RunControl& control) {
  return write_project(describe(variant), plan, output_path, template_path, control.stop, true);
}

bool _patch_3mf_without_pictures(SlicerVariant variant, const std::vector<ThreeMfPart>& parts,
                                 const std::string& output_path) {
  return patch(describe(variant), parts, output_path, std::nullopt, nullptr, false).written;
}

}  // namespace tessaloom::core
