// Plate pictures of a project: drawn from the parts as placed, named from each
// plate's settings and from the package's relationships so the slicers show
// them in their plate lists and file dialogs.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "core/base/error.h"
#include "core/base/zip_writer.h"
#include "core/geometry/plate_render.h"
#include "core/project3mf/project_writer.h"
#include "core/project3mf/project_writer_internal.h"

namespace tessaloom::core::detail {

namespace {

constexpr std::string_view THUMBNAIL_REL_TYPE =
    "http://schemas.openxmlformats.org/package/2006/relationships/metadata/thumbnail";
constexpr std::string_view COVER_MIDDLE_REL_TYPE =
    "http://schemas.bambulab.com/package/2021/cover-thumbnail-middle";
constexpr std::string_view COVER_SMALL_REL_TYPE =
    "http://schemas.bambulab.com/package/2021/cover-thumbnail-small";

// Erases the empty element that starts at `start` (up to its "/>"), and the
// line break and indentation before it when it stands alone on its line.
// False when the element has no end.
bool erase_element(std::string& text, std::size_t start) {
  const std::size_t end = text.find("/>", start);
  if (end == std::string::npos) return false;
  const std::size_t line = text.rfind('\n', start);
  if (line != std::string::npos && text.find_first_not_of(" \t", line + 1) == start) start = line;
  text.erase(start, end + 2 - start);
  return true;
}

}  // namespace

std::string plate_picture_entry(int plate, bool small) {
  return "Metadata/plate_" + std::to_string(plate) + (small ? "_small.png" : ".png");
}

struct PlatePictureMaker::Plate {
  PlateContents contents;
  std::mutex mutex;
  std::unique_ptr<PlateCanvas> canvas;  // from the first part drawn to the picture
  std::size_t left = 0;                 // parts not yet drawn
  bool finished = false;
  PlatePicture picture;
};

PlatePictureMaker::PlatePictureMaker(std::vector<PlateContents> plates, const PlateBed& bed) : bed_(bed) {
  for (PlateContents& contents : plates) {
    for (std::size_t item = 0; item < contents.items.size(); ++item) {
      const int copy_class = class_of(contents, item);
      if (copy_class >= 0) ++parts_to_come_[copy_class];
    }
    auto plate = std::make_unique<Plate>();
    plate->left = contents.items.size();
    plate->contents = std::move(contents);
    plates_.push_back(std::move(plate));
  }
}

PlatePictureMaker::~PlatePictureMaker() = default;

int PlatePictureMaker::class_of(const PlateContents& contents, std::size_t item) {
  return contents.copy_class.empty() ? 0 : contents.copy_class.at(item);
}

void PlatePictureMaker::draw(std::size_t index, std::size_t item, const std::vector<Vertex>& vertices,
                             const std::vector<std::array<std::uint32_t, 3>>& faces) {
  Plate& plate = *plates_.at(index);
  if (faces.empty()) {
    // The part leaves the project (its STL gave nothing when read again), so
    // the picture shows nothing in its place; the plate still waits for it.
    one_less(class_of(plate.contents, item));
    {
      std::lock_guard lock(plate.mutex);
      if (plate.finished || --plate.left != 0) return;
      plate.finished = true;
    }
    finish_plate(plate);
    return;
  }
  PlacedMesh placed;
  placed.placement = plate.contents.items.at(item);
  placed.color = parse_hex_color(plate.contents.color_hex);
  placed.vertices = &vertices;
  placed.faces = &faces;
  PlateCanvas* canvas = nullptr;
  {
    std::lock_guard lock(plate.mutex);
    if (plate.finished) return;
    canvas = plate.canvas.get();  // stays until this plate's last part is merged
  }
  if (!canvas) {
    // The plate's first part: its canvas is made (or cleared) outside the
    // plate's lock, so the plate's other parts are drawn meanwhile; if
    // another thread was quicker, this one goes back to the spares.
    std::unique_ptr<PlateCanvas> fresh = take_canvas();
    {
      std::lock_guard lock(plate.mutex);
      if (!plate.finished && !plate.canvas) plate.canvas = std::move(fresh);
      canvas = plate.finished ? nullptr : plate.canvas.get();
    }
    if (fresh) give_back(std::move(fresh));
    if (!canvas) return;
  }
  // The drawing itself runs beside the plate's other parts; only putting the
  // part on the shared canvas waits for them.
  const std::shared_ptr<const PlateCanvas::Tile> alone =
      drawn_alone(*canvas, placed, class_of(plate.contents, item));
  PlateCanvas::Tile in_place;
  if (alone->too_large) in_place = canvas->draw_tile(placed);
  {
    std::lock_guard lock(plate.mutex);
    if (alone->too_large)
      canvas->merge(in_place, placed.color);
    else
      canvas->put(*alone, placed.placement, placed.color);
    if (--plate.left != 0) return;
    plate.finished = true;
  }
  // The last part: nobody else draws on this plate any more.
  finish_plate(plate);
}

namespace {

// Memory kept for parts drawn alone, across the plates of a project: a part of
// 20,000 triangles takes about 50 kB.
constexpr std::size_t TILE_BUDGET = std::size_t{64} << 20;

std::size_t bytes_of(const PlateCanvas::Tile& tile) {
  return tile.light.size() * sizeof(std::uint16_t) + tile.depth.size() * sizeof(float);
}

// A 64-bit digest of a mesh's corners and faces, to know the copies of a part
// (the set folder holds each copy as a file of its own). Not a cryptographic
// hash: two different meshes that met in it would share a picture, nothing
// more. Sixteen bytes at a time go through one 64×64→128-bit multiplication,
// folded (as wyhash does); two lanes keep the multiplier busy.
std::uint64_t fold(std::uint64_t a, std::uint64_t b) {
  const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(p) ^ static_cast<std::uint64_t>(p >> 64);
}

std::uint64_t mesh_digest(const std::vector<Vertex>& vertices,
                          const std::vector<std::array<std::uint32_t, 3>>& faces) {
  constexpr std::uint64_t K0 = 0xa0761d6478bd642full, K1 = 0xe7037ed1a0b428dbull;
  std::uint64_t lane[2] = {K0, K1};
  auto mix = [&](const unsigned char* bytes, std::size_t size) {
    std::size_t at = 0;
    for (; at + 32 <= size; at += 32)
      for (int i = 0; i < 2; ++i) {
        std::uint64_t w[2];
        std::memcpy(w, bytes + at + 16 * i, 16);
        lane[i] = fold(w[0] ^ K0 ^ lane[i], w[1] ^ K1);
      }
    for (; at < size; ++at) lane[0] = fold(lane[0] ^ bytes[at], K1);
  };
  mix(reinterpret_cast<const unsigned char*>(vertices.data()), vertices.size() * sizeof(Vertex));
  mix(reinterpret_cast<const unsigned char*>(faces.data()), faces.size() * sizeof(faces[0]));
  return fold(lane[0] ^ K1, lane[1] ^ K0);
}

}  // namespace

std::shared_ptr<const PlateCanvas::Tile> PlatePictureMaker::drawn_alone(const PlateCanvas& canvas,
                                                                        const PlacedMesh& part,
                                                                        int copy_class) {
  if (copy_class < 0) return std::make_shared<const PlateCanvas::Tile>(canvas.draw_alone(part));
  const MeshKey key{copy_class, mesh_digest(*part.vertices, *part.faces), part.vertices->size(),
                    part.faces->size(), part.placement.angle};
  std::shared_ptr<const PlateCanvas::Tile> tile;
  {
    std::lock_guard lock(tiles_mutex_);
    if (auto it = tiles_.find(key); it != tiles_.end()) tile = it->second;
  }
  if (!tile) {
    // Two threads may draw the same part at once; the first to finish is kept.
    tile = std::make_shared<const PlateCanvas::Tile>(canvas.draw_alone(part));
    const std::size_t bytes = bytes_of(*tile);
    std::lock_guard lock(tiles_mutex_);
    if (tile_bytes_ + bytes <= TILE_BUDGET) {
      const auto [it, fresh] = tiles_.emplace(key, tile);
      if (fresh) tile_bytes_ += bytes;
      tile = it->second;
    }
  }
  one_less(copy_class);
  return tile;
}

std::size_t PlatePictureMaker::kept_tile_bytes() {
  std::lock_guard lock(tiles_mutex_);
  return tile_bytes_;
}

void PlatePictureMaker::one_less(int copy_class) {
  if (copy_class < 0) return;
  std::lock_guard lock(tiles_mutex_);
  auto left = parts_to_come_.find(copy_class);
  if (left == parts_to_come_.end() || --left->second != 0) return;
  const auto first = tiles_.lower_bound(MeshKey{copy_class});
  const auto last = tiles_.lower_bound(MeshKey{copy_class + 1});
  for (auto it = first; it != last; ++it) tile_bytes_ -= bytes_of(*it->second);
  tiles_.erase(first, last);
}

std::unique_ptr<PlateCanvas> PlatePictureMaker::take_canvas() {
  {
    std::lock_guard lock(spare_mutex_);
    if (!spare_canvases_.empty()) {
      std::unique_ptr<PlateCanvas> canvas = std::move(spare_canvases_.back());
      spare_canvases_.pop_back();
      canvas->clear();
      return canvas;
    }
  }
  return std::make_unique<PlateCanvas>(bed_);
}

void PlatePictureMaker::give_back(std::unique_ptr<PlateCanvas> canvas) {
  std::lock_guard lock(spare_mutex_);
  spare_canvases_.push_back(std::move(canvas));
}

void PlatePictureMaker::finish_plate(Plate& plate) {
  if (!plate.canvas) plate.canvas = take_canvas();
  const Image large = plate.canvas->picture();
  give_back(std::move(plate.canvas));
  plate.picture.plate = plate.contents.plate;
  plate.picture.color_name = plate.contents.color_name;
  plate.picture.color_hex = plate.contents.color_hex;
  plate.picture.part_count = plate.contents.items.size();
  plate.picture.png = encode_png(large);
  // The small picture is the large one scaled down, not drawn again.
  plate.picture.small_png = encode_png(downscale(large, PLATE_PICTURE_SMALL_SIZE));
}

std::vector<PlatePicture> PlatePictureMaker::finish() {
  std::vector<PlatePicture> out;
  for (auto& plate : plates_) {
    if (!plate->finished) {
      plate->finished = true;
      finish_plate(*plate);
    }
    out.push_back(std::move(plate->picture));
  }
  return out;
}

}  // namespace tessaloom::core::detail

namespace tessaloom::core {

using namespace detail;

std::vector<PlatePicture> read_plate_pictures(const std::filesystem::path& project) {
  std::map<int, PlatePicture> found;
  std::string settings, project_settings;
  for (auto& [name, data] : read_zip_entries(project)) {
    if (name == "Metadata/model_settings.config")
      settings = std::move(data);
    else if (name == "Metadata/project_settings.config")
      project_settings = std::move(data);
    else if (name.starts_with("Metadata/plate_") && name.ends_with(".png")) {
      const bool small = name.ends_with("_small.png");
      const int plate = std::atoi(name.c_str() + std::string_view("Metadata/plate_").size());
      if (plate <= 0 || name != plate_picture_entry(plate, small)) continue;
      PlatePicture& picture = found[plate];
      picture.plate = plate;
      (small ? picture.small_png : picture.png) = std::move(data);
    }
  }
  // Each plate prints in the filament of its objects, and carries the
  // colour's name as its own.
  const nlohmann::json json = nlohmann::json::parse(project_settings, nullptr, false);
  const nlohmann::json* filaments = nullptr;
  if (json.is_object() && json.contains("filament_colour") && json["filament_colour"].is_array())
    filaments = &json["filament_colour"];
  pugi::xml_document doc;
  if (doc.load_string(settings.c_str())) {
    std::map<std::string, int> extruder;  // by object id
    for (auto node : doc.select_nodes("/config/object")) {
      extruder[node.node().attribute("id").value()] =
          node.node().select_node("metadata[@key='extruder']").node().attribute("value").as_int();
    }
    for (auto node : doc.select_nodes("/config/plate")) {
      const pugi::xml_node plate_node = node.node();
      const int plate =
          plate_node.select_node("metadata[@key='plater_id']").node().attribute("value").as_int();
      auto it = found.find(plate);
      if (it == found.end()) continue;
      PlatePicture& picture = it->second;
      picture.part_count = plate_node.select_nodes("model_instance").size();
      picture.color_name =
          plate_node.select_node("metadata[@key='plater_name']").node().attribute("value").value();
      const std::string first_object = plate_node.select_node("model_instance/metadata[@key='object_id']")
                                           .node()
                                           .attribute("value")
                                           .value();
      const int filament = extruder.count(first_object) ? extruder[first_object] : 0;
      if (filaments && filament >= 1 && filament <= static_cast<int>(filaments->size()) &&
          (*filaments)[filament - 1].is_string()) {
        std::string hex = (*filaments)[filament - 1].get<std::string>();
        if (hex.starts_with('#')) hex.erase(0, 1);
        picture.color_hex = hex;
      }
    }
  }
  std::vector<PlatePicture> out;
  for (auto& [plate, picture] : found) out.push_back(std::move(picture));
  return out;
}

}  // namespace tessaloom::core

namespace tessaloom::core::detail {

std::string add_thumbnail_files(std::string_view settings, const std::vector<int>& plates) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t open = settings.find("<plate>", pos);
    const std::size_t close = open == std::string_view::npos ? open : settings.find("</plate>", open);
    if (close == std::string_view::npos) break;
    std::string block(settings.substr(open, close - open));
    out.append(settings.substr(pos, open - pos));
    pos = close;
    // Which plate: its plater_id.
    const std::size_t key = block.find("\"plater_id\"");
    if (key == std::string::npos) {
      out += block;
      continue;
    }
    const std::size_t value = block.find("value=\"", key);
    if (value == std::string::npos) {
      out += block;
      continue;
    }
    const int plate = std::atoi(block.c_str() + value + 7);
    // Any thumbnail_file the template had goes; the plate's own picture takes its place.
    for (std::size_t at = block.find("<metadata key=\"thumbnail_file\""); at != std::string::npos;
         at = block.find("<metadata key=\"thumbnail_file\"")) {
      if (!erase_element(block, at)) break;
    }
    if (std::find(plates.begin(), plates.end(), plate) != plates.end()) {
      // After the plate's first metadata lines, in the indentation they use.
      std::size_t after = block.find("/>", value);
      after = after == std::string::npos ? block.size() : after + 2;
      const std::size_t line = block.rfind('\n', value);
      std::string indent = "\n    ";
      if (line != std::string::npos) {
        const std::size_t first = block.find_first_not_of(" \t", line + 1);
        indent = block.substr(line, first - line);
      }
      // (The entry name is letters, digits and "/_.": nothing to escape.)
      block.insert(after, indent + "<metadata key=\"thumbnail_file\" value=\"" +
                              plate_picture_entry(plate, false) + "\"/>");
    }
    out += block;
  }
  out.append(settings.substr(pos));
  return out;
}

std::string add_thumbnail_relationships(std::string_view rels, int plate) {
  std::string out(rels);
  // Earlier thumbnail relationships (a template's own) go.
  for (std::string_view type : {THUMBNAIL_REL_TYPE, COVER_MIDDLE_REL_TYPE, COVER_SMALL_REL_TYPE}) {
    const std::string needle = "Type=\"" + std::string(type) + "\"";
    for (std::size_t at = out.find(needle); at != std::string::npos; at = out.find(needle)) {
      const std::size_t start = out.rfind("<Relationship", at);
      if (start == std::string::npos || !erase_element(out, start)) break;
    }
  }
  const std::size_t close = out.rfind("</Relationships>");
  if (close == std::string::npos) throw Error("The template's package relationships have no end tag");
  const std::string large = "/" + plate_picture_entry(plate, false);
  const std::string small = "/" + plate_picture_entry(plate, true);
  std::string added;
  added += " <Relationship Target=\"" + large + "\" Id=\"rel-thumbnail\" Type=\"" +
           std::string(THUMBNAIL_REL_TYPE) + "\"/>\n";
  added += " <Relationship Target=\"" + large + "\" Id=\"rel-cover-middle\" Type=\"" +
           std::string(COVER_MIDDLE_REL_TYPE) + "\"/>\n";
  added += " <Relationship Target=\"" + small + "\" Id=\"rel-cover-small\" Type=\"" +
           std::string(COVER_SMALL_REL_TYPE) + "\"/>\n";
  std::size_t at = close;
  if (at > 0 && out[at - 1] != '\n') added.insert(0, "\n");
  out.insert(at, added);
  return out;
}

std::string with_png_content_type(std::string_view content_types) {
  std::string out(content_types);
  if (out.find("Extension=\"png\"") != std::string::npos) return out;
  const std::size_t close = out.rfind("</Types>");
  if (close == std::string::npos) throw Error("The template's content types have no end tag");
  out.insert(close, " <Default Extension=\"png\" ContentType=\"image/png\"/>\n");
  return out;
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
      const std::string name = plate_picture_entry(picture.plate, small);
      zip.add(name, stored_entry(small ? picture.small_png : picture.png));
      package.set(name, std::string());  // its place in the package order
      streamed.insert(name);
    }
  }
  if (std::string* settings = package.find(MODEL_SETTINGS_ENTRY)) {
    *settings = add_thumbnail_files(*settings, numbers);
  }
  std::string* rels = package.find(PACKAGE_RELS_ENTRY);
  if (rels && !numbers.empty()) *rels = add_thumbnail_relationships(*rels, numbers.front());
  if (std::string* types = package.find(CONTENT_TYPES_ENTRY)) *types = with_png_content_type(*types);
  pictures = std::move(drawn);
}

}  // namespace tessaloom::core::detail
