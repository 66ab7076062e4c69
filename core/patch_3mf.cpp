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
  std::string_view out_of_slots;      // {index}
  std::string_view start_message;     // {parts} {colours} {slots}
  std::string_view success_message;   // {path} {assigned} {colours}
};

constexpr VariantDescription ORCA = {
    SlicerVariant::ORCA,
    "patch_3mf_orca",
    "templates/template_orca.3mf",
    "Orca template not found: {path}",
    "Ran out of slots at {index}",
    "patch_3mf_orca: {parts} parts, {colours} colors, {slots} slots",
    "Orca 3MF saved: {path} ({assigned} parts, {colours} colors)",
};

constexpr VariantDescription BAMBU = {
    SlicerVariant::BAMBU,
    "patch_3mf_bambu",
    "templates/template_bambu.3mf",
    "Bambu template not found: {path}",
    "Ran out of slots at part {index}",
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
// Slot cache: one per variant, for the life of the process.

struct SlotCache {
  std::mutex mutex;
  std::optional<std::vector<Slot>> slots;
};

SlotCache& slot_cache(SlicerVariant v) {
  static SlotCache orca, bambu;
  return v == SlicerVariant::ORCA ? orca : bambu;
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

// Each stretch from `open` to the nearest following `close` (exclusive of both).
std::vector<std::string_view> blocks(std::string_view text, std::string_view open, std::string_view close) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (true) {
    std::size_t s = text.find(open, pos);
    if (s == std::string_view::npos) break;
    std::size_t e = text.find(close, s + open.size());
    if (e == std::string_view::npos) break;
    out.push_back(text.substr(s + open.size(), e - s - open.size()));
    pos = e + close.size();
  }
  return out;
}

std::vector<Slot> parse_slots(std::string_view settings) {
  std::vector<Slot> slots;
  for (std::string_view plate : blocks(settings, "<plate>", "</plate>")) {
    auto plate_id = value_after_key(plate, "plater_id");
    if (!plate_id) continue;
    int plate_num = static_cast<int>(parse_id(*plate_id));
    for (std::string_view inst : blocks(plate, "<model_instance>", "</model_instance>")) {
      auto object_id = value_after_key(inst, "object_id");
      auto identify_id = value_after_key(inst, "identify_id");
      if (object_id && identify_id) slots.push_back(Slot{plate_num, parse_id(*object_id)});
    }
  }
  return slots;
}

// Replaces the value between `value_start` and the next quote.
// Returns the position just after the new value's closing quote.
std::size_t replace_quoted(std::string& text, std::size_t value_start, std::string_view value) {
  std::size_t value_end = text.find('"', value_start);
  if (value_end == std::string::npos) return std::string::npos;
  text.replace(value_start, value_end - value_start, value);
  return value_start + value.size() + 1;
}

// Component rewrite: after each start tag beginning `<object id="N"`, the
// nearest `<component p:path="P" objectid="Q"` gets P = path and Q = id.
void rewrite_component(std::string& text, long long n, std::string_view path, long long id) {
  const std::string head = "<object id=\"" + std::to_string(n) + "\"";
  constexpr std::string_view comp = "<component p:path=\"";
  constexpr std::string_view between = "\" objectid=\"";
  const std::string id_text = std::to_string(id);
  std::size_t pos = 0;
  while ((pos = text.find(head, pos)) != std::string::npos) {
    std::size_t tag_end = text.find('>', pos + head.size());
    if (tag_end == std::string::npos) return;
    std::size_t c = tag_end + 1;
    bool done = false;
    while (!done && (c = text.find(comp, c)) != std::string::npos) {
      std::size_t p0 = c + comp.size();
      std::size_t p1 = text.find('"', p0);
      if (p1 == std::string::npos) return;
      if (text.compare(p1, between.size(), between) != 0) {
        ++c;
        continue;
      }
      std::size_t q0 = p1 + between.size();
      if (text.find('"', q0) == std::string::npos) return;
      text.replace(p0, p1 - p0, path);
      q0 = p0 + path.size() + between.size();
      pos = replace_quoted(text, q0, id_text);
      done = true;
    }
    if (!done) return;
  }
}

// Placement: the transform of each item tag beginning `<item objectid="N"`.
void rewrite_item_transform(std::string& text, long long n, std::string_view transform) {
  const std::string head = "<item objectid=\"" + std::to_string(n) + "\"";
  constexpr std::string_view attr = "transform=\"";
  std::size_t pos = 0;
  while ((pos = text.find(head, pos)) != std::string::npos) {
    std::size_t tag_end = text.find('>', pos + head.size());
    if (tag_end == std::string::npos) return;
    std::size_t t = text.find(attr, pos + head.size());
    if (t == std::string::npos || t > tag_end) {
      pos = tag_end;
      continue;
    }
    pos = replace_quoted(text, t + attr.size(), transform);
    if (pos == std::string::npos) return;
  }
}

// Name rewrites: after each tag `<object id="N">`, the nearest name entry (the
// object's), and the nearest name entry after the end of the nearest
// `<part id="` start tag (the first part's).
void rewrite_names(std::string& text, long long n, std::string_view name) {
  const std::string head = "<object id=\"" + std::to_string(n) + "\">";
  constexpr std::string_view meta = "<metadata key=\"name\" value=\"";
  constexpr std::string_view part = "<part id=\"";
  std::size_t pos = 0;
  while ((pos = text.find(head, pos)) != std::string::npos) {
    std::size_t after = pos + head.size();
    std::size_t m = text.find(meta, after);
    if (m == std::string::npos || text.find('"', m + meta.size()) == std::string::npos) return;
    replace_quoted(text, m + meta.size(), name);
    std::size_t p = text.find(part, after);
    if (p != std::string::npos) {
      std::size_t p_end = text.find('>', p + part.size());
      if (p_end != std::string::npos) {
        std::size_t pm = text.find(meta, p_end + 1);
        if (pm != std::string::npos && text.find('"', pm + meta.size()) != std::string::npos) {
          replace_quoted(text, pm + meta.size(), name);
        }
      }
    }
    pos = after;
  }
}

// The part of slot object N in the plate settings (the nearest `<part id="`
// after `<object id="N">`) takes the id of the mesh object its component now
// names; the slicers match a part's name and matrix to the mesh by this id.
void rewrite_part_id(std::string& text, long long n, long long id) {
  const std::string head = "<object id=\"" + std::to_string(n) + "\">";
  constexpr std::string_view part = "<part id=\"";
  const std::string id_text = std::to_string(id);
  std::size_t pos = 0;
  while ((pos = text.find(head, pos)) != std::string::npos) {
    pos += head.size();
    std::size_t p = text.find(part, pos);
    if (p == std::string::npos) return;
    replace_quoted(text, p + part.size(), id_text);
  }
}

std::string safe_name(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '<' || c == '>' || c == '&' || c == '"' || c == '\'' || c == '\\') c = '_';
  }
  return out;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Every `"filament_colour":` + white space + `[...]` (non-empty, no `]`
// inside) becomes the 9 plate colours, one a line.
std::string rewrite_filament_colours(std::string_view text, const std::vector<std::string>& colours) {
  constexpr std::string_view key = "\"filament_colour\":";
  std::string replacement = "\"filament_colour\": [";
  for (std::size_t i = 0; i < colours.size(); ++i) {
    replacement += "\n        \"#" + colours[i] + "\"";
    if (i + 1 < colours.size()) replacement += ",";
  }
  replacement += "\n    ]";
  std::string out;
  out.reserve(text.size() + replacement.size());
  std::size_t pos = 0;
  std::size_t k;
  while ((k = text.find(key, pos)) != std::string_view::npos) {
    std::size_t i = k + key.size();
    while (i < text.size() && is_space(text[i])) ++i;
    std::size_t close = std::string_view::npos;
    if (i < text.size() && text[i] == '[') {
      close = text.find(']', i + 1);
      if (close == i + 1) close = std::string_view::npos;  // "[]" stays
    }
    if (close == std::string_view::npos) {
      out.append(text.substr(pos, k + 1 - pos));
      pos = k + 1;
      continue;
    }
    out.append(text.substr(pos, k - pos));
    out += replacement;
    pos = close + 1;
  }
  out.append(text.substr(pos));
  return out;
}

// ---------------------------------------------------------------------------
// Removing the slots that took no part.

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

std::string erase_ranges(std::string_view text, std::vector<Range> ranges) {
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (const Range& r : ranges) {
    if (r.begin < pos) continue;  // inside an earlier range
    out.append(text.substr(pos, r.begin - pos));
    pos = r.end;
  }
  out.append(text.substr(pos));
  return out;
}

// The id that follows `prefix` at `pos`, when it is digits closed by a quote.
std::optional<long long> id_at(std::string_view text, std::size_t pos) {
  std::size_t e = pos;
  while (e < text.size() && is_digit(text[e])) ++e;
  if (e == pos || e >= text.size() || text[e] != '"') return std::nullopt;
  return parse_id(text.substr(pos, e - pos));
}

// Element ranges `<open...N"...` to the nearest `close` (inclusive) for every N in `ids`.
void collect_elements(std::string_view text, std::string_view open, std::string_view close,
                      const std::unordered_set<long long>& ids, std::vector<Range>& out) {
  for (std::size_t s = text.find(open); s != std::string_view::npos; s = text.find(open, s + 1)) {
    auto id = id_at(text, s + open.size());
    if (!id || !ids.count(*id)) continue;
    std::size_t e = text.find(close, s + open.size());
    if (e == std::string_view::npos) continue;
    out.push_back(whole_lines(text, {s, e + close.size()}));
  }
}

std::string remove_from_model(std::string_view model, const std::unordered_set<long long>& unused) {
  std::vector<Range> ranges;
  collect_elements(model, "<object id=\"", "</object>", unused, ranges);
  collect_elements(model, "<item objectid=\"", ">", unused, ranges);
  return erase_ranges(model, std::move(ranges));
}

std::string remove_from_settings(std::string_view settings, const std::unordered_set<long long>& unused) {
  std::vector<Range> ranges;
  collect_elements(settings, "<object id=\"", "</object>", unused, ranges);
  constexpr std::string_view open = "<model_instance>";
  constexpr std::string_view close = "</model_instance>";
  std::size_t pos = 0;
  while (true) {
    std::size_t s = settings.find(open, pos);
    if (s == std::string_view::npos) break;
    std::size_t e = settings.find(close, s + open.size());
    if (e == std::string_view::npos) break;
    auto id = value_after_key(settings.substr(s + open.size(), e - s - open.size()), "object_id");
    if (id && unused.count(parse_id(*id))) ranges.push_back(whole_lines(settings, {s, e + close.size()}));
    pos = e + close.size();
  }
  return erase_ranges(settings, std::move(ranges));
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

struct Assignment {
  Slot slot;
  std::size_t part;     // index into the parts
  std::size_t colour;   // index into the colour list
  Placement placement;  // on the bed of the slot's plate
};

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
  const std::size_t threads =
      std::min<std::size_t>({std::max(1u, std::thread::hardware_concurrency()), 8, count});
  std::vector<std::thread> pool;
  for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(run);
  run();
  for (auto& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
}

// One part read for the project: whether its STL gave triangles, its
// footprint, and when it gave none, why. The model text is built later, once
// its slot is known, and streamed into the package (write_part_models), so
// that no more than a few meshes are in memory at once.
struct PartModel {
  bool has_mesh = false;
  Footprint footprint;
  std::string problem;
};

// Every part's footprint, in part order. Reading is independent per part, so
// it runs on all cores.
std::vector<PartModel> build_part_models(const std::vector<ThreeMfPart>& parts, const StopFlag* stop) {
  std::vector<PartModel> models(parts.size());
  for_each_index(parts.size(), [&](std::size_t i, MeshScratch& scratch) {
    stop_point(stop, "Stopped between two parts");
    std::string problem;
    _read_stl_into(parts[i].stl_path, scratch, problem, /*logged=*/true);
    const TriangleList& triangles = scratch.triangles;
    if (triangles.empty()) {
      models[i].problem = std::move(problem);
      return;
    }
    models[i].footprint = written_footprint(triangles);
    models[i].has_mesh = true;
  });
  return models;
}

std::string part_entry(long long n) {
  return "3D/Objects/part_" + std::to_string(n) + ".model";
}

// Called with each assignment's index and its mesh as its model is written
// (shared corners and faces; none when the STL gave no triangles), while the
// mesh is in hand: the plate pictures are drawn from it.
using MeshSeen = std::function<void(std::size_t index, const std::vector<Vertex>& vertices,
                                    const std::vector<std::array<std::uint32_t, 3>>& faces)>;

// The deflated part model of one assignment; nothing when its STL gave no
// triangles. The mesh text is built in the thread's scratch and deflated from
// there; `seen` gets the mesh first.
std::optional<DeflatedEntry> deflated_part_model(const Assignment& a, const std::vector<ThreeMfPart>& parts,
                                                 MeshScratch& scratch, std::string& deflated,
                                                 std::size_t index, const MeshSeen& seen) {
  std::string cause;
  _read_stl_into(parts[a.part].stl_path, scratch, cause);
  if (scratch.triangles.empty()) {
    if (seen) seen(index, {}, {});
    return std::nullopt;
  }
  // A 3MF model part must hold a build element (empty in a part that the main
  // model references); lib3mf refuses a part without one.
  _build_object_model_into(a.slot.outer_id * OBJECT_ID_FACTOR, scratch.triangles, scratch, "  <build/>\n");
  if (seen) seen(index, scratch.vertices, scratch.faces);
  return deflate_entry(scratch.text.view(), deflated);
}

// Writes the part model of every assignment into `zip`, in assignment order;
// true for each one written (false where the STL gave no triangles). Reading,
// meshing and deflating are independent per part, so they run on all cores;
// whichever thread finishes the part whose turn it is writes it and the ready
// ones after it. A thread takes a new part only while fewer than WINDOW parts
// are taken and not yet written, so memory holds at most one model text per
// thread and WINDOW deflated models, however many parts the project has.
std::vector<bool> write_part_models(const std::vector<Assignment>& assignments,
                                    const std::vector<ThreeMfPart>& parts, ZipWriter& zip,
                                    const StopFlag* stop, const MeshSeen& seen) {
  const std::size_t count = assignments.size();
  const std::size_t threads =
      std::min<std::size_t>({std::max(1u, std::thread::hardware_concurrency()), 8, count});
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
        entry = deflated_part_model(assignments[i], parts, scratch, deflated, i, seen);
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
          if (mine) zip.add(part_entry(assignments[turn].slot.outer_id), *mine);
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

std::vector<Slot> load_slots(const VariantDescription& v, const fs::path& template_path) {
  SlotCache& cache = slot_cache(v.variant);
  std::lock_guard lock(cache.mutex);
  if (cache.slots) return *cache.slots;
  auto settings = _read_zip_entry(template_path, std::string(MODEL_SETTINGS_ENTRY));
  if (!settings) throw Error("The template has no entry '" + std::string(MODEL_SETTINGS_ENTRY) + "'");
  if (!is_valid_utf8(*settings)) {
    throw Error("The template entry '" + std::string(MODEL_SETTINGS_ENTRY) + "' is not valid UTF-8");
  }
  cache.slots = parse_slots(*settings);
  return *cache.slots;
}

// Moves the finished package into place: same permissions as the file it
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

// The number of plates the slicer lays out: the highest plate of a slot, or
// the plates of the model settings when they list more.
int count_plates(const std::vector<Slot>& slots, Package& package) {
  int plate_count = 0;
  for (const Slot& slot : slots) plate_count = std::max(plate_count, slot.plate_num);
  if (const std::string* settings = package.find(MODEL_SETTINGS_ENTRY)) {
    plate_count = std::max(plate_count, static_cast<int>(blocks(*settings, "<plate>", "</plate>").size()));
  }
  return plate_count;
}

// A part whose STL gave no triangles leaves the project before it is
// arranged: the template's placeholder mesh under the part's name would be
// printed as if it were the part. Gives the number of parts kept.
std::size_t leave_out_unreadable(const VariantDescription& v, const std::vector<ThreeMfPart>& parts,
                                 const std::vector<PartModel>& part_models, std::vector<Colour>& colours,
                                 std::vector<LeftOutPart>* left_out) {
  std::size_t readable = 0;
  for (Colour& colour : colours) {
    std::vector<std::size_t> kept_parts;
    for (std::size_t i : colour.parts) {
      if (part_models[i].has_mesh) {
        kept_parts.push_back(i);
        continue;
      }
      const ThreeMfPart& part = parts[i];
      log::root()->warn("{}: {} ({}) left out, unreadable STL: {}", v.function_name, part.name,
                        part.color_name, part_models[i].problem);
      if (left_out) left_out->push_back(LeftOutPart{part.name, part.color_name, part_models[i].problem});
    }
    readable += kept_parts.size();
    colour.parts = std::move(kept_parts);
  }
  return readable;
}

// Each colour is arranged on plates of its own; each plate begins on a fresh
// template plate. Parts beyond the last slot are not assigned (and said so).
std::vector<Assignment> assign_slots(const VariantDescription& v, const std::vector<ThreeMfPart>& parts,
                                     const std::vector<PartModel>& part_models,
                                     const std::vector<Colour>& colours, const std::vector<Slot>& slots,
                                     const PlateBed& bed) {
  auto logger = log::root();
  std::vector<Assignment> assignments;
  std::size_t index = 0;
  for (std::size_t c = 0; c < colours.size(); ++c) {
    if (colours[c].parts.empty()) continue;
    std::vector<Footprint> footprints;
    for (std::size_t i : colours[c].parts) footprints.push_back(part_models[i].footprint);
    bool out_of_slots = false;
    for (const ArrangedPlate& plate : _arrange_parts(footprints, bed)) {
      if (out_of_slots) break;
      for (const Placement& placement : plate.placements) {
        if (index >= slots.size()) {
          logger->warn(message(v.out_of_slots, fmt::arg("index", index)));
          out_of_slots = true;
          break;
        }
        const std::size_t part = colours[c].parts[placement.part];
        if (plate.oversize) logger->warn("too large for the plate: {}", parts[part].name);
        assignments.push_back(Assignment{slots[index], part, c, placement});
        ++index;
      }
      const std::size_t rest = plate.placements.size() % PARTS_PER_PLATE;
      if (!out_of_slots && rest != 0) index += PARTS_PER_PLATE - rest;
    }
  }
  return assignments;
}

// The pictures of the used plates, drawn from the meshes as they pass on
// their way into the package.
struct PlatePictures {
  std::optional<PlatePictureMaker> maker;
  std::vector<std::pair<std::size_t, std::size_t>> item_of;  // plate and item of each assignment

  void plan(const std::vector<Assignment>& assignments, const std::vector<Colour>& colours,
            const std::vector<PartModel>& part_models, const PlateBed& bed) {
    // Copies of a part have its footprint; a part whose footprint no other
    // part has is no copy, and its mesh is not compared with the others.
    std::map<std::array<double, 4>, std::pair<int, int>> footprints;  // parts, class
    auto key = [&](const Assignment& a) {
      const Footprint& f = part_models[a.part].footprint;
      return std::array<double, 4>{f.min_x, f.min_y, f.max_x, f.max_y};
    };
    for (const Assignment& a : assignments) ++footprints[key(a)].first;
    int classes = 0;
    for (auto& [footprint, found] : footprints) found.second = found.first > 1 ? classes++ : -1;
    std::map<int, std::size_t> plate_index;
    std::vector<PlateContents> contents;
    for (const Assignment& a : assignments) {
      auto [it, fresh] = plate_index.emplace(a.slot.plate_num, contents.size());
      if (fresh) contents.push_back({a.slot.plate_num, colours[a.colour].name, colours[a.colour].hex, {}, {}});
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
// meanwhile) leaves the project too: its slot goes with the unused ones.
std::vector<Assignment> stream_part_models(const VariantDescription& v, const std::vector<ThreeMfPart>& parts,
                                           const std::vector<Assignment>& assignments, ZipWriter& zip,
                                           const StopFlag* stop, const MeshSeen& seen,
                                           std::vector<LeftOutPart>* left_out) {
  const std::vector<bool> streamed_models = write_part_models(assignments, parts, zip, stop, seen);
  std::vector<Assignment> kept;
  for (std::size_t i = 0; i < assignments.size(); ++i) {
    if (streamed_models[i]) {
      kept.push_back(assignments[i]);
      continue;
    }
    const ThreeMfPart& part = parts[assignments[i].part];
    log::root()->warn("{}: {} ({}) left out, its STL gave no triangles when read again", v.function_name,
                      part.name, part.color_name);
    if (left_out)
      left_out->push_back(LeftOutPart{part.name, part.color_name, "no triangles when read again"});
  }
  if (kept.empty()) throw Error("No part has a readable STL");
  return kept;
}

// Points each assigned slot's component at its part file and moves its build
// item to the part's place; each part file takes its place in the package
// order (and in `streamed`). Gives the slot object ids whose part file was written.
std::vector<long long> place_parts(const std::vector<Assignment>& assignments, int plate_count,
                                   const PlateBed& bed, std::string& model, Package& package,
                                   std::set<std::string>& streamed) {
  std::vector<long long> written;
  for (const Assignment& a : assignments) {
    const long long n = a.slot.outer_id;
    rewrite_item_transform(model, n,
                           item_transform(a.placement, _plate_origin(a.slot.plate_num, plate_count, bed)));
    const std::string path = "/" + part_entry(n);
    package.set(entry_of_path(path), std::string());  // its place in the package order
    streamed.insert(entry_of_path(path));
    written.push_back(n);
    rewrite_component(model, n, path, n * OBJECT_ID_FACTOR);
  }
  return written;
}

// Names, and the part ids of the meshes written, in the model settings.
void name_parts(const std::vector<Assignment>& assignments, const std::vector<ThreeMfPart>& parts,
                const std::vector<long long>& written, Package& package) {
  if (!package.find(MODEL_SETTINGS_ENTRY)) return;
  std::string& settings = text_entry(package, MODEL_SETTINGS_ENTRY);
  for (const Assignment& a : assignments) {
    const long long n = a.slot.outer_id;
    const std::string& name = parts[a.part].name;
    rewrite_names(settings, n, safe_name(name.empty() ? std::to_string(n) : name));
  }
  for (long long n : written) rewrite_part_id(settings, n, n * OBJECT_ID_FACTOR);
}

// The slots that took no part leave the project.
void remove_unused_slots(const std::vector<Slot>& slots, const std::vector<Assignment>& assignments,
                         std::string& model, Package& package) {
  std::unordered_set<long long> unused;
  for (const Slot& s : slots) unused.insert(s.outer_id);
  for (const Assignment& a : assignments) unused.erase(a.slot.outer_id);
  model = remove_from_model(model, unused);
  if (std::string* settings = package.find(MODEL_SETTINGS_ENTRY)) {
    *settings = remove_from_settings(*settings, unused);
  }
}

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

// The filament colour of each plate: the colour of the first part met on it
// (white on a plate without parts).
std::vector<std::string> plate_colours(const std::vector<Assignment>& assignments,
                                       const std::vector<Colour>& colours) {
  std::vector<std::string> hex(MAX_PLATES, "FFFFFF");
  std::vector<bool> fixed(MAX_PLATES, false);
  for (const Assignment& a : assignments) {
    int p = a.slot.plate_num;
    if (p < 1 || p > MAX_PLATES || fixed[p - 1]) continue;
    fixed[p - 1] = true;
    hex[p - 1] = colours[a.colour].hex;
  }
  return hex;
}

// The plate pictures, named from each plate's settings and, for plate 1,
// from the package as its cover. A PNG is compressed already: stored, not
// deflated again.
void add_plate_pictures(PlatePictureMaker& maker, ZipWriter& zip, Package& package,
                        std::set<std::string>& streamed, std::vector<PlatePicture>* pictures) {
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
  if (pictures) *pictures = std::move(drawn);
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

// Logs a failure that ends the patch before anything is written and hands its
// cause to `failure`; false, for the caller to return.
bool refuse(const std::string& logged, const std::string& cause, std::string* failure) {
  log::root()->error(logged);
  if (failure) *failure = cause;
  return false;
}

bool patch(const VariantDescription& v, const std::vector<ThreeMfPart>& parts, const std::string& output_path,
           const std::optional<std::string>& template_path_arg, const StopFlag* stop, std::string* failure,
           std::vector<LeftOutPart>* left_out, std::vector<PlatePicture>* pictures,
           bool with_pictures = true) {
  auto logger = log::root();
  const std::string template_text = template_path_arg ? *template_path_arg : TEMPLATE_PATH(v.variant);
  const fs::path template_path = path_from_utf8(template_text);
  if (std::error_code ec; !fs::exists(template_path, ec)) {
    const std::string text = message(v.template_missing, fmt::arg("path", template_text));
    return refuse(text, text, failure);
  }
  fs::path tmp;
  try {
    const std::vector<Slot> slots = load_slots(v, template_path);
    std::vector<Colour> colours = group_colours(parts);
    logger->info(message(v.start_message, fmt::arg("parts", parts.size()),
                         fmt::arg("colours", colours.size()), fmt::arg("slots", slots.size())));
    if (parts.empty() || slots.empty())
      return refuse("No assignments made", "No part could be placed", failure);

    Package package = read_template(template_path);
    std::string model = text_entry(package, MODEL_ENTRY);
    const PlateBed bed = project_bed(package, template_path);
    const int plate_count = count_plates(slots, package);

    const std::vector<PartModel> part_models = build_part_models(parts, stop);
    if (leave_out_unreadable(v, parts, part_models, colours, left_out) == 0)
      return refuse(fmt::format("{}: no part has a readable STL", v.function_name),
                    "No part has a readable STL", failure);
    std::vector<Assignment> assignments = assign_slots(v, parts, part_models, colours, slots, bed);

    // Part models go straight into the new package, beside the destination,
    // while they are built: none is held once written. The template entries,
    // which depend on which parts gave a mesh, follow them in the file; the
    // directory lists every entry in package order.
    const fs::path dest = path_from_utf8(output_path);
    tmp = make_temp_beside(dest);
    ZipWriter zip(tmp);
    PlatePictures plate_pictures;
    if (with_pictures) plate_pictures.plan(assignments, colours, part_models, bed);
    assignments = stream_part_models(v, parts, assignments, zip, stop, plate_pictures.seen(), left_out);

    const std::vector<std::string> template_meshes = component_paths(model);
    std::set<std::string> streamed;  // entries already in the file
    const std::vector<long long> written =
        place_parts(assignments, plate_count, bed, model, package, streamed);
    name_parts(assignments, parts, written, package);
    remove_unused_slots(slots, assignments, model, package);
    build_relationships(written, template_meshes, model, package);
    *package.find(MODEL_ENTRY) = std::move(model);
    if (package.find(PROJECT_SETTINGS_ENTRY)) {
      std::string& project = text_entry(package, PROJECT_SETTINGS_ENTRY);
      project = rewrite_filament_colours(project, plate_colours(assignments, colours));
    }
    if (plate_pictures.maker) add_plate_pictures(*plate_pictures.maker, zip, package, streamed, pictures);

    finish_package(package, streamed, zip, stop);
    move_into_place(tmp, dest);
    tmp.clear();
    logger->info(message(v.success_message, fmt::arg("path", output_path),
                         fmt::arg("assigned", assignments.size()), fmt::arg("colours", colours.size())));
    return true;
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
    if (failure) *failure = user_message(e);
    return false;
  }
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

std::vector<PartFootprint> _part_footprints(const std::vector<ThreeMfPart>& parts) {
  std::vector<PartFootprint> out(parts.size());
  for_each_index(parts.size(), [&](std::size_t i, MeshScratch& scratch) {
    std::string problem;
    _read_stl_into(parts[i].stl_path, scratch, problem);
    out[i].dropped_facets = scratch.dropped_facets;
    out[i].facets = scratch.triangles.size() + scratch.dropped_facets;
    if (!scratch.triangles.empty()) {
      out[i].footprint = written_footprint(scratch.triangles);
    } else {
      out[i].problem = std::move(problem);
    }
  });
  return out;
}

std::vector<ArrangedPlate> _arrange_parts(const std::vector<Footprint>& footprints, const PlateBed& bed) {
  ArrangeOptions options;
  options.max_parts = PARTS_PER_PLATE;
  return arrange_plates(footprints, bed, options);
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

bool patch_3mf_orca(const std::vector<ThreeMfPart>& parts, const std::string& output_path,
                    const std::optional<std::string>& template_path, const StopFlag* stop,
                    std::string* failure, std::vector<LeftOutPart>* left_out,
                    std::vector<PlatePicture>* pictures) {
  return patch(ORCA, parts, output_path, template_path, stop, failure, left_out, pictures);
}

bool patch_3mf_bambu(const std::vector<ThreeMfPart>& parts, const std::string& output_path,
                     const std::optional<std::string>& template_path, const StopFlag* stop,
                     std::string* failure, std::vector<LeftOutPart>* left_out,
                     std::vector<PlatePicture>* pictures) {
  return patch(BAMBU, parts, output_path, template_path, stop, failure, left_out, pictures);
}

bool create_3mf_orca(const std::vector<ThreeMfPart>& parts, const std::string& output_path,
                     const StopFlag* stop, std::string* failure, std::vector<LeftOutPart>* left_out,
                     std::vector<PlatePicture>* pictures) {
  return patch_3mf_orca(parts, output_path, std::nullopt, stop, failure, left_out, pictures);
}

bool create_3mf_bambu(const std::vector<ThreeMfPart>& parts, const std::string& output_path,
                      const StopFlag* stop, std::string* failure, std::vector<LeftOutPart>* left_out,
                      std::vector<PlatePicture>* pictures) {
  return patch_3mf_bambu(parts, output_path, std::nullopt, stop, failure, left_out, pictures);
}

bool _patch_3mf_without_pictures(SlicerVariant variant, const std::vector<ThreeMfPart>& parts,
                                 const std::string& output_path) {
  return patch(describe(variant), parts, output_path, std::nullopt, nullptr, nullptr, nullptr, nullptr,
               false);
}

std::vector<Slot> _load_slots(SlicerVariant variant, const std::string& template_path) {
  return load_slots(describe(variant), path_from_utf8(template_path));
}

void _clear_slot_cache(SlicerVariant variant) {
  SlotCache& cache = slot_cache(variant);
  std::lock_guard lock(cache.mutex);
  cache.slots.reset();
}

}  // namespace tessaloom::core
