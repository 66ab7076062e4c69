// The template's texts: the prepared object found and cut into patterns that
// each part's copy fills in, the relationships, and the project settings
// made to fit the project's filaments and plates.
#include "core/project3mf/project_writer.h"
#include "core/project3mf/project_writer_internal.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <unordered_set>

#include "core/base/error.h"
#include "core/base/fsutil.h"

namespace tessaloom::core::detail {

namespace fs = std::filesystem;

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Whole-text parse: an empty string, any stray character or a value too large for long long fails
// here and becomes an Error that quotes the text, so callers only get back ids that were written
// out in full.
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
  // Each occurrence of key is tried in turn, one character past the last, until one has a usable
  // value on the rest of its line.
  for (std::size_t k = block.find(key); k != std::string_view::npos; k = block.find(key, k + 1)) {
    std::size_t line_end = block.find('\n', k + key.size());
    // The rest of the line after the key, stopping before its '\n', or running to the end of the
    // block on its last line.
    std::string_view line =
        block.substr(k + key.size(), line_end == std::string_view::npos ? std::string_view::npos
                                                                        : line_end - (k + key.size()));
    constexpr std::string_view open = "value=\"";
    // For `<metadata key="object_id" value="12"/>` and key "object_id", the rest is `"
    // value="12"/>`. Every value=" on it is tried, so one without digits does not hide a later
    // one.
    for (std::size_t v = line.find(open); v != std::string_view::npos; v = line.find(open, v + 1)) {
      std::size_t d = v + open.size();
      std::size_t e = d;
      while (e < line.size() && is_digit(line[e])) ++e;
      // At least one digit, closed by a quote right after: value="" and value="12x" are passed
      // over, and so is a value cut off by the line's end.
      if (e > d && e < line.size() && line[e] == '"') return line.substr(d, e - d);
    }
  }
  return std::nullopt;
}

// Each XML-special character and the backslash becomes '_' one for one, so the length stays the
// same ("a<b" gives "a_b"). Names and colour names pass through here before they are spliced into
// attribute values.
std::string safe_name(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '<' || c == '>' || c == '&' || c == '"' || c == '\'' || c == '\\') c = '_';
  }
  return out;
}

// Widens [begin, end) to whole lines when nothing but blanks stands beside it.
Range whole_lines(std::string_view text, Range r) {
  // For "  <x/>\n" and r = [2,6), b falls back to 0 and e stops at the '\n', so the result is
  // [0,7), newline included. With other text on either side, r is kept as it is. A trailing '\r'
  // is skipped, so CRLF lines widen the same way.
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
  // "12\"" gives 12; "12>", "\"" or digits running to the text's end give nothing, so an id that
  // is cut off never reaches parse_id.
  if (e == pos || e >= text.size() || text[e] != '"') return std::nullopt;
  return parse_id(text.substr(pos, e - pos));
}

std::string entry_of_path(std::string_view path) {
  // Relationship targets start with '/' and package entries do not: "/3D/x.model" becomes
  // "3D/x.model".
  return std::string(!path.empty() && path.front() == '/' ? path.substr(1) : path);
}

// `list` made `length` long, item i taken from item i of the list, round again.
nlohmann::ordered_json resized(const nlohmann::ordered_json& list, std::size_t length) {
  // The list is taken round again: [a,b] made 5 long gives [a,b,a,b,a]. It must not be empty,
  // because i % 0 is undefined; fit_project_settings passes over empty arrays before it gets here.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < length; ++i) out.push_back(list[i % list.size()]);
  return out;
}

Error not_a_model(const std::string& what) {
  return Error("The template holds no object to copy: " + what);
}

// The stretch from `open` at `start` to the end of the nearest `close`.
std::optional<Range> element_at(std::string_view text, std::size_t start, std::string_view close) {
  // Nesting is not tracked: the first `close` at or after start ends the range. Nothing comes back
  // when there is none.
  const std::size_t end = text.find(close, start);
  if (end == std::string_view::npos) return std::nullopt;
  return Range{start, end + close.size()};
}

// The value of `attribute` (written `name="`) in the tag that begins at
// `tag`: the stretch between its quotes.
std::optional<Range> attribute_value(std::string_view text, std::size_t tag, std::string_view attribute) {
  // Only the opening tag counts: the search stops at its first '>'.
  const std::size_t tag_end = text.find('>', tag);
  if (tag_end == std::string_view::npos) return std::nullopt;
  for (std::size_t a = text.find(attribute, tag); a != std::string_view::npos && a < tag_end;
       a = text.find(attribute, a + 1)) {
    // The name must follow a blank, so "id=\"" is not taken from inside "objectid=\"".
    if (text[a - 1] != ' ' && text[a - 1] != '\t' && text[a - 1] != '\n') continue;
    const std::size_t v = a + attribute.size();
    const std::size_t e = text.find('"', v);
    // The first match that qualifies decides. If its closing quote lies beyond the tag's '>',
    // there is no value and no later match is tried.
    if (e == std::string_view::npos || e > tag_end) return std::nullopt;
    return Range{v, e};
  }
  return std::nullopt;
}

// The first eight characters of a UUID value, when they are hex digits
// followed by a "-": the part each copy makes its own.
std::optional<Range> uuid_head(std::string_view text, std::size_t tag) {
  auto value = attribute_value(text, tag, "p:UUID=\"");
  // The value needs at least 9 characters, with a '-' at the ninth. Its first eight are the
  // stretch that project_texts fills with an id as eight hex digits.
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
  // A match of key="…" counts only inside a `<metadata` tag, found by going back to the nearest
  // '<'. Its value must also end before `to`; otherwise the next match is tried.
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

}  // namespace

// The p:path values of the components in a model text, in text order, once each.
std::vector<std::string> component_paths(std::string_view model) {
  // Only components written with p:path as the first attribute after "<component " are found. An
  // unclosed quote ends the search.
  constexpr std::string_view comp = "<component p:path=\"";
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (std::size_t c = model.find(comp); c != std::string_view::npos; c = model.find(comp, c + 1)) {
    std::size_t p0 = c + comp.size();
    std::size_t p1 = model.find('"', p0);
    if (p1 == std::string_view::npos) break;
    std::string path(model.substr(p0, p1 - p0));
    // The set drops repeats, so each path appears once, at its first place in the text.
    if (seen.insert(path).second) out.push_back(std::move(path));
  }
  return out;
}

// The model's relationships: the part files written, then any template meshes
// that the remaining components still use. Template meshes that no component
// uses any more leave the package.
void build_relationships(const std::vector<long long>& written,
                         const std::vector<std::string>& template_meshes, const std::string& model,
                         Package& package) {
  // Each part file gets the Id "rel-" plus its object id. Template meshes that are still used are
  // numbered rel-t1, rel-t2, … in order of first use.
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
    // A component path gets no second relationship when it is a part file, and none at all when
    // its entry is absent from the package.
    if (part_files.count(target) || !package.find(entry_of_path(target))) continue;
    rels += fmt::format("\n <Relationship Target=\"{}\" Id=\"rel-t{}\" Type=\"{}\"/>", target, ++kept,
                        MODEL_REL_TYPE);
  }
  rels += "\n</Relationships>";
  std::set<std::string> orphans;
  // A template mesh leaves only when no component names it and it is not a part file. The
  // relationships are set before the orphans are removed.
  for (const std::string& target : template_meshes) {
    if (!still_used.count(target) && !part_files.count(target)) orphans.insert(entry_of_path(target));
  }
  package.set(std::string(MODEL_RELS_ENTRY), std::move(rels));
  package.remove(orphans);
}

namespace {

// Reads a template's main model and plate settings into a ProjectModel, one
// step after the other: the plates and the prepared object, the instance and
// plate patterns, the object in the plate settings, the object and its build
// item in the main model.
class ProjectModelReader {
 public:
  // Only views are held, so both texts must outlive the reader.
  ProjectModelReader(std::string_view model, std::string_view settings)
      : model_(model), settings_(settings) {}

  // The order of the steps matters. find_plates sets on_plates_, prepared_ and id_text_, which
  // every later step reads. model_object and model_item both add to model_cuts_.
  ProjectModel read() {
    find_plates();
    instance_and_plate();
    settings_object();
    model_object();
    model_item();
    constexpr std::string_view component_open = "objectid=\"";
    // Component objectids raise highest_ as well. With objects 1 to 4 and a component naming 7,
    // first_id is 8, so new ids meet no id already in the model.
    for (std::size_t s = model_.find(component_open); s != std::string_view::npos;
         s = model_.find(component_open, s + 1)) {
      if (auto id = id_after(model_, s, component_open)) highest_ = std::max(highest_, *id);
    }
    out_.model = TextPattern(model_, std::move(model_cuts_));
    out_.first_id = highest_ + 1;
    return std::move(out_);
  }

 private:
  // The same opening is searched for in the plate settings and in the main model.
  static constexpr std::string_view OBJECT_OPEN = "<object id=\"";

  // The plates, and the prepared object: the first listed on the first plate.
  void find_plates() {
    constexpr std::string_view plate_open = "<plate>", plate_close = "</plate>";
    for (std::size_t s = settings_.find(plate_open); s != std::string_view::npos;
         s = settings_.find(plate_open, s + 1)) {
      auto r = element_at(settings_, s, plate_close);
      if (!r) break;
      plates_.push_back(*r);
      // The next search starts at r->end, just past this plate's closing tag.
      s = r->end - 1;
    }
    if (plates_.empty()) throw not_a_model("its plate settings list no plate");
    constexpr std::string_view inst_open = "<model_instance>", inst_close = "</model_instance>";
    // The object ids of every plate are gathered, for the steps that drop those objects. Only the
    // first plate's instances are kept, as whole-line ranges.
    for (std::size_t p = 0; p < plates_.size(); ++p) {
      for (std::size_t s = settings_.find(inst_open, plates_[p].begin);
           s != std::string_view::npos && s < plates_[p].end; s = settings_.find(inst_open, s + 1)) {
        auto r = element_at(settings_, s, inst_close);
        // An instance that runs past its plate's end ends the scan of that plate.
        if (!r || r->end > plates_[p].end) break;
        const std::string_view body = settings_.substr(r->begin, r->end - r->begin);
        auto id = value_after_key(body, "object_id");
        // An instance without a digit object_id is not counted as on a plate.
        if (!id) continue;
        on_plates_.insert(parse_id(*id));
        if (p == 0) {
          first_plate_instances_.push_back(whole_lines(settings_, *r));
          // The prepared object is the first instance on plate 1 that also has a digit
          // identify_id.
          if (prepared_ < 0 && value_after_key(body, "identify_id")) prepared_ = parse_id(*id);
        }
      }
    }
    if (prepared_ < 0) throw not_a_model("its first plate lists no object");
    // The decimal text of the id. It is matched exactly in the plate settings and sets the width
    // of each OBJECT_ID cut.
    id_text_ = std::to_string(prepared_);
  }

  // The instance and the plate.
  void instance_and_plate() {
    {
      // find_plates only sets prepared_ after storing a first-plate instance, so front() exists
      // here.
      const Range r = first_plate_instances_.front();
      const std::string_view text = settings_.substr(r.begin, r.end - r.begin);
      auto object_id = metadata_value(text, 0, text.size(), "object_id");
      auto identify_id = metadata_value(text, 0, text.size(), "identify_id");
      if (!object_id || !identify_id) throw not_a_model("its first plate's object has no plain object_id");
      // Both values become fields, so each copy's instance names its own object.
      out_.instance = TextPattern(text, {{*object_id, OBJECT_ID}, {*identify_id, IDENTIFY_ID}});
    }
    {
      // The plate's whole lines, so a copy of the plate brings its own indentation and line break.
      const Range r = whole_lines(settings_, plates_.front());
      const std::string_view text = settings_.substr(r.begin, r.end - r.begin);
      std::vector<Cut> cuts;
      auto plate_id = metadata_value(text, 0, text.size(), "plater_id");
      if (!plate_id) throw not_a_model("its first plate has no plater_id");
      cuts.push_back({*plate_id, PLATE_ID});
      if (auto name = metadata_value(text, 0, text.size(), "plater_name"))
        cuts.push_back({*name, PLATE_NAME});
      for (std::size_t i = 0; i < first_plate_instances_.size(); ++i) {
        const Range inst = first_plate_instances_[i];
        // Ranges found in settings_ are moved by r.begin to count from the plate's own start. The
        // first instance becomes the slot where every instance of a plate goes; the others are
        // left out.
        cuts.push_back({{inst.begin - r.begin, inst.end - r.begin}, i == 0 ? INSTANCES : DROPPED});
      }
      out_.plate = TextPattern(text, std::move(cuts));
    }
  }

  // The prepared object in the plate settings, and the settings less the
  // objects on plates and the plates.
  void settings_object() {
    std::vector<Cut> settings_cuts;
    bool settings_object_found = false;
    for (std::size_t s = settings_.find(OBJECT_OPEN); s != std::string_view::npos;
         s = settings_.find(OBJECT_OPEN, s + 1)) {
      auto id = id_after(settings_, s, OBJECT_OPEN);
      // Objects on no plate are not cut, so they stay in the settings text as they are.
      if (!id || !on_plates_.count(*id)) continue;
      auto r = element_at(settings_, s, "</object>");
      if (!r) throw not_a_model("object " + std::to_string(*id) + " of its plate settings has no end");
      const Range whole = whole_lines(settings_, *r);
      // The prepared object must also read exactly `<object id="N">`: OBJECT_OPEN, the id and the
      // two characters `">`. Only its first such occurrence counts, and all other objects on
      // plates are dropped.
      const bool is_prepared = *id == prepared_ && !settings_object_found &&
                               settings_.compare(s, OBJECT_OPEN.size() + id_text_.size() + 2,
                                                 std::string(OBJECT_OPEN) + id_text_ + "\">") == 0;
      settings_cuts.push_back({whole, is_prepared ? ProjectModel::OBJECTS : DROPPED});
      if (!is_prepared) continue;
      settings_object_found = true;
      const std::string_view text = settings_.substr(whole.begin, whole.end - whole.begin);
      const std::size_t tag = s - whole.begin;
      const std::size_t part = text.find("<part id=\"", tag);
      if (part == std::string_view::npos) throw not_a_model("its object in the plate settings has no part");
      std::vector<Cut> cuts = {
          {{tag + OBJECT_OPEN.size(), tag + OBJECT_OPEN.size() + id_text_.size()}, OBJECT_ID}};
      // The object's own name is looked for only before its first part, and the part's name only
      // after it. Both become NAME, so each copy carries the part's name twice.
      auto name = metadata_value(text, tag, part, "name");
      auto part_id = attribute_value(text, part, "id=\"");
      auto part_name = metadata_value(text, part, text.size(), "name");
      if (!name || !part_id || !part_name)
        throw not_a_model("its object in the plate settings has no name or part id");
      cuts.push_back({*name, NAME});
      cuts.push_back({*part_id, MESH_ID});
      cuts.push_back({*part_name, NAME});
      // The extruder is optional. Without it, every copy keeps the template's extruder.
      if (auto extruder = metadata_value(text, tag, part, "extruder")) cuts.push_back({*extruder, EXTRUDER});
      out_.settings_object = TextPattern(text, std::move(cuts));
    }
    if (!settings_object_found) throw not_a_model("its plate settings do not describe object " + id_text_);
    for (std::size_t p = 0; p < plates_.size(); ++p)
      settings_cuts.push_back({whole_lines(settings_, plates_[p]), p == 0 ? ProjectModel::PLATES : DROPPED});
    out_.settings = TextPattern(settings_, std::move(settings_cuts));
  }

  // The prepared object in the main model.
  void model_object() {
    bool object_found = false;
    for (std::size_t s = model_.find(OBJECT_OPEN); s != std::string_view::npos;
         s = model_.find(OBJECT_OPEN, s + 1)) {
      auto id = id_after(model_, s, OBJECT_OPEN);
      if (!id) continue;
      // Every object raises highest_, even one on no plate, such as a mesh that a component points
      // to.
      highest_ = std::max(highest_, *id);
      if (!on_plates_.count(*id)) continue;
      auto r = element_at(model_, s, "</object>");
      if (!r) throw not_a_model("object " + std::to_string(*id) + " of its model has no end");
      const Range whole = whole_lines(model_, *r);
      const bool is_prepared = *id == prepared_ && !object_found;
      model_cuts_.push_back({whole, is_prepared ? ProjectModel::OBJECTS : DROPPED});
      if (!is_prepared) continue;
      object_found = true;
      const std::string_view text = model_.substr(whole.begin, whole.end - whole.begin);
      const std::size_t tag = s - whole.begin;
      std::vector<Cut> cuts = {
          {{tag + OBJECT_OPEN.size(), tag + OBJECT_OPEN.size() + id_text_.size()}, OBJECT_ID}};
      if (auto uuid = uuid_head(text, tag)) cuts.push_back({*uuid, OBJECT_UUID});
      // Only the first component after the object's tag is cut. Its path, mesh id and optional
      // UUID become the copy's own.
      const std::size_t component = text.find("<component ", tag);
      if (component == std::string_view::npos) throw not_a_model("its object in the model has no component");
      auto path = attribute_value(text, component, "p:path=\"");
      auto mesh = attribute_value(text, component, "objectid=\"");
      if (!path || !mesh) throw not_a_model("its object's component names no part file");
      cuts.push_back({*path, MESH_PATH});
      cuts.push_back({*mesh, MESH_ID});
      if (auto uuid = uuid_head(text, component)) cuts.push_back({*uuid, COMPONENT_UUID});
      out_.object = TextPattern(text, std::move(cuts));
    }
    if (!object_found) throw not_a_model("its model has no object " + id_text_);
  }

  // The prepared object's build item in the main model.
  void model_item() {
    bool item_found = false;
    constexpr std::string_view item_open = "<item objectid=\"";
    for (std::size_t s = model_.find(item_open); s != std::string_view::npos;
         s = model_.find(item_open, s + 1)) {
      auto id = id_after(model_, s, item_open);
      if (!id || !on_plates_.count(*id)) continue;
      // A build item is taken as one tag, up to its first '>'.
      auto r = element_at(model_, s, ">");
      if (!r) throw not_a_model("a build item of its model has no end");
      const Range whole = whole_lines(model_, *r);
      const bool is_prepared = *id == prepared_ && !item_found;
      model_cuts_.push_back({whole, is_prepared ? ProjectModel::ITEMS : DROPPED});
      if (!is_prepared) continue;
      item_found = true;
      const std::string_view text = model_.substr(whole.begin, whole.end - whole.begin);
      const std::size_t tag = s - whole.begin;
      std::vector<Cut> cuts = {
          {{tag + item_open.size(), tag + item_open.size() + id_text_.size()}, OBJECT_ID}};
      if (auto uuid = uuid_head(text, tag)) cuts.push_back({*uuid, ITEM_UUID});
      auto transform = attribute_value(text, tag, "transform=\"");
      // The transform is required: project_texts writes each copy's placement there.
      if (!transform) throw not_a_model("its object's build item has no transform");
      cuts.push_back({*transform, TRANSFORM});
      out_.item = TextPattern(text, std::move(cuts));
    }
    if (!item_found) throw not_a_model("its model builds no object " + id_text_);
  }

  const std::string_view model_, settings_;
  ProjectModel out_;
  std::vector<Range> plates_;
  std::vector<Range> first_plate_instances_;
  std::unordered_set<long long> on_plates_;
  // Stays -1 until find_plates finds the prepared object; read() never goes on past a -1.
  long long prepared_ = -1;
  std::string id_text_;
  std::vector<Cut> model_cuts_;
  // Starting at 0 keeps first_id at 1 or more.
  long long highest_ = 0;
};

}  // namespace

ProjectModel read_project_model(std::string_view model, std::string_view settings) {
  return ProjectModelReader(model, settings).read();
}

// The main model and the plate settings of the project: a copy of the
// prepared object for every part written, the plates in order.
std::pair<std::string, std::string> project_texts(const ProjectModel& pm,
                                                  const std::vector<Assignment>& assignments,
                                                  const std::vector<ThreeMfPart>& parts,
                                                  const std::vector<ProjectColor>& colors, int plate_count,
                                                  const PlateBed& bed) {
  std::string objects, items, settings_objects, plates;
  FieldValues values;
  // One cursor walks the assignments plate by plate. They must be sorted by plate, from 1; any
  // assignment with a plate out of order or beyond plate_count is never reached.
  std::size_t a = 0;
  for (int plate = 1; plate <= plate_count; ++plate) {
    std::string instances;
    std::string plate_color;
    for (; a < assignments.size() && assignments[a].plate == plate; ++a) {
      const Assignment& as = assignments[a];
      const std::string id = std::to_string(as.object_id);
      const std::string& name = parts[as.part].name;
      // The same map serves every copy: each field is set again for each assignment before the
      // patterns are filled.
      values[OBJECT_ID] = id;
      // Eight lowercase hex digits, to fill the UUID's first eight characters: object id 26 gives
      // "0000001a". The build item's UUID uses the same value.
      values[OBJECT_UUID] = fmt::format("{:08x}", as.object_id);
      // The same "/"+entry form that build_relationships gives as a part file's target.
      values[MESH_PATH] = "/" + part_entry(as.object_id);
      values[MESH_ID] = std::to_string(as.mesh_id);
      values[COMPONENT_UUID] = fmt::format("{:08x}", as.mesh_id);
      values[ITEM_UUID] = values[OBJECT_UUID];
      values[TRANSFORM] = item_transform(as.placement, plate_origin(plate, plate_count, bed));
      values[NAME] = safe_name(name.empty() ? id : name);
      // Extruders count from 1: colour 0 gives "1".
      values[EXTRUDER] = std::to_string(as.color + 1);
      values[IDENTIFY_ID] = id;
      pm.object.append_to(objects, values);
      pm.item.append_to(items, values);
      pm.settings_object.append_to(settings_objects, values);
      pm.instance.append_to(instances, values);
      // The plate takes the name of its last part's colour. A plate with no assignments is named
      // by the empty string.
      plate_color = colors[as.color].name;
    }
    values[PLATE_ID] = std::to_string(plate);
    values[PLATE_NAME] = safe_name(plate_color);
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

std::string fit_project_settings(std::string_view settings, const std::vector<std::string>& filament_hex,
                                 int plates) {
  constexpr std::string_view BOM = "\xEF\xBB\xBF";
  // A leading BOM is kept aside and put back on the output.
  const bool bom = settings.starts_with(BOM);
  nlohmann::ordered_json json =
      nlohmann::ordered_json::parse(bom ? settings.substr(BOM.size()) : settings, nullptr, false);
  if (!json.is_object()) throw Error("The template's project settings are not a JSON object");
  auto colors = json.find("filament_colour");
  // Without a non-empty filament_colour list there is nothing to fit, and the text comes back
  // unchanged.
  if (colors == json.end() || !colors->is_array() || colors->empty()) return std::string(settings);
  const std::size_t given = colors->size();  // the template's filaments
  // n is never 0: with no filaments given, the project still has one filament, in white.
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
      // For a 2×2 template [v0,v1,v2,v3] and n = 3, the result is [v0,v1,v1, v1,v0,v1, v1,v1,v0].
      // A 1×1 template uses v0 everywhere.
      for (std::size_t r = 0; r < n; ++r)
        for (std::size_t c = 0; c < n; ++c)
          matrix.push_back(value[r == c ? 0 : std::min<std::size_t>(1, size - 1)]);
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
  // Rewritten with four-space indentation and a closing newline. ordered_json keeps the template's
  // key order.
  return (bom ? std::string(BOM) : std::string()) + json.dump(4) + "\n";
}

// Goes through the same reading steps as a write and discards the results. A template the writer
// cannot use throws its Error here, before any project is made.
void check_template(const fs::path& template_path) {
  Package package = read_template(template_path);
  const std::string& model_text = text_entry(package, MODEL_ENTRY);
  read_project_model(model_text, text_entry(package, MODEL_SETTINGS_ENTRY));
  project_bed(package, template_path);
  if (package.find(PROJECT_SETTINGS_ENTRY))
    fit_project_settings(text_entry(package, PROJECT_SETTINGS_ENTRY), {"FFFFFF"}, 1);
}

}  // namespace tessaloom::core::detail
