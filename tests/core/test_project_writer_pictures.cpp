// Plate pictures in the projects: every used plate names its picture, the
// package's cover relationships point at plate 1, each picture decodes at its
// size and shows the plate's colour; unused plates get none.
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <map>
#include <set>

#include "core/geometry/plate_render.h"
#include "core/project3mf/project_writer.h"
#include "core/project3mf/project_writer_internal.h"
#include "core/project3mf/project_writer_internal.h"
#include "project_writer_test_util.h"

namespace tessaloom::test {
namespace {

using core::SlicerVariant;

// Opaque pixels whose colour is nearer `c` than the plate's (any shade of it).
long pixels_like(const core::Image& image, core::Rgb c) {
  long n = 0;
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x) {
      const auto p = image.pixel(x, y);
      if (p[3] != 255) continue;
      // Shades keep the ratio of the channels: compare the colour's direction.
      const double len_p = std::sqrt(double(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]));
      const double len_c = std::sqrt(double(c.r * c.r + c.g * c.g + c.b * c.b));
      if (len_p == 0) continue;
      const double cos = (p[0] * c.r + p[1] * c.g + p[2] * c.b) / (len_p * len_c);
      if (cos > 0.995) ++n;
    }
  return n;
}

class Pictures : public ::testing::TestWithParam<SlicerVariant> {
 protected:
};

TEST_P(Pictures, EveryUsedPlateCarriesItsPicture) {
  TempDir dir;
  write_file(dir / "red.stl", tetrahedron_stl(10.0f));
  write_file(dir / "blue.stl", tetrahedron_stl(20.0f));
  write_file(dir / "broken.stl", "solid x\nendsolid x\n");  // left out of the project and its picture
  // 41 red parts on plate 1; two readable blue ones on plate 2.
  std::vector<core::ThreeMfPart> parts;
  for (int i = 0; i < 41; ++i)
    parts.push_back({"red " + std::to_string(i), (dir / "red.stl").string(), "C91A09", "Red", 1});
  for (int i = 0; i < 3; ++i)
    parts.push_back(
        {"blue " + std::to_string(i), (dir / (i ? "blue.stl" : "broken.stl")).string(), "0055BF", "Blue", 1});
  fs::path out = dir / "out.3mf";
  core::PatchResult written = GetParam() == SlicerVariant::ORCA ? core::patch_3mf_orca(parts, out.string())
                                                                : core::patch_3mf_bambu(parts, out.string());
  ASSERT_TRUE(written);
  std::vector<core::PlatePicture> pictures = std::move(written.pictures);
  const auto entries = entry_map(out);

  // The pictures handed back: one per used plate, its colour and part count.
  ASSERT_EQ(pictures.size(), 2u);
  const std::tuple<int, std::string, std::size_t> expected[] = {{1, "Red", 41}, {2, "Blue", 2}};
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(pictures[i].plate, std::get<0>(expected[i]));
    EXPECT_EQ(pictures[i].color_name, std::get<1>(expected[i]));
    EXPECT_EQ(pictures[i].part_count, std::get<2>(expected[i]));
  }
  // Read back from the project: the same plates, colours, counts and pictures.
  const std::vector<core::PlatePicture> read = core::read_plate_pictures(out);
  ASSERT_EQ(read.size(), pictures.size());
  for (std::size_t i = 0; i < read.size(); ++i) {
    EXPECT_EQ(read[i].plate, pictures[i].plate);
    EXPECT_EQ(read[i].color_name, pictures[i].color_name);
    EXPECT_EQ(read[i].color_hex, pictures[i].color_hex);
    EXPECT_EQ(read[i].part_count, pictures[i].part_count);
    EXPECT_EQ(read[i].png, pictures[i].png);
  }

  // Each used plate names its picture; the name resolves to a PNG of the right size.
  pugi::xml_document settings;
  ASSERT_TRUE(settings.load_string(entries.at("Metadata/model_settings.config").c_str()));
  std::map<int, std::string> named;
  for (auto plate : settings.select_nodes("/config/plate")) {
    const int id = plate.node().select_node("metadata[@key='plater_id']").node().attribute("value").as_int();
    auto file = plate.node().select_nodes("metadata[@key='thumbnail_file']");
    if (file.empty()) continue;
    EXPECT_EQ(file.size(), 1u);
    named[id] = file.first().node().attribute("value").value();
  }
  EXPECT_EQ(named, (std::map<int, std::string>{{1, "Metadata/plate_1.png"}, {2, "Metadata/plate_2.png"}}));
  std::set<std::string> pngs;
  for (const auto& [name, data] : entries)
    if (name.ends_with(".png")) pngs.insert(name);
  EXPECT_EQ(pngs, (std::set<std::string>{"Metadata/plate_1.png", "Metadata/plate_1_small.png",
                                         "Metadata/plate_2.png", "Metadata/plate_2_small.png"}));
  const core::Rgb red{0xC9, 0x1A, 0x09}, blue{0x00, 0x55, 0xBF};
  for (const auto& [plate, name] : named) {
    SCOPED_TRACE(name);
    const core::Image large = core::decode_png(entries.at(name));
    EXPECT_EQ(std::pair(large.width, large.height), std::pair(512, 512));
    const core::Image small = core::decode_png(entries.at(core::detail::plate_picture_entry(plate, true)));
    EXPECT_EQ(std::pair(small.width, small.height), std::pair(128, 128));
    EXPECT_EQ(entries.at(name), pictures[plate - 1].png);
    // The plate's own colour shows, the other colour does not.
    const bool is_red = plate == 1;
    EXPECT_GT(pixels_like(large, is_red ? red : blue), 20);
    EXPECT_EQ(pixels_like(large, is_red ? blue : red), 0);
  }

  // The package's cover: plate 1's pictures, each target an entry.
  pugi::xml_document rels;
  ASSERT_TRUE(rels.load_string(entries.at("_rels/.rels").c_str()));
  std::map<std::string, std::string> targets;
  for (auto r : rels.select_nodes("/Relationships/Relationship"))
    targets[r.node().attribute("Type").value()] = r.node().attribute("Target").value();
  EXPECT_EQ(targets.at("http://schemas.openxmlformats.org/package/2006/relationships/metadata/thumbnail"),
            "/Metadata/plate_1.png");
  EXPECT_EQ(targets.at("http://schemas.bambulab.com/package/2021/cover-thumbnail-middle"),
            "/Metadata/plate_1.png");
  EXPECT_EQ(targets.at("http://schemas.bambulab.com/package/2021/cover-thumbnail-small"),
            "/Metadata/plate_1_small.png");
  EXPECT_EQ(targets.at("http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel"), "/3D/3dmodel.model");
  EXPECT_NE(entries.at("[Content_Types].xml").find("Extension=\"png\" ContentType=\"image/png\""),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Variants, Pictures, ::testing::Values(SlicerVariant::ORCA, SlicerVariant::BAMBU),
                         [](const auto& info) {
                           return info.param == SlicerVariant::ORCA ? "Orca" : "Bambu";
                         });

// A box's twelve triangles as shared corners (none shared here) and faces.
struct IndexedMesh {
  std::vector<core::Vertex> vertices;
  std::vector<std::array<std::uint32_t, 3>> faces;
  core::TriangleList triangles;
};
IndexedMesh box(double dx, double dy, double dz) {
  IndexedMesh m;
  const core::Vertex c[8] = {{-dx, -dy, 0},  {dx, -dy, 0},  {dx, dy, 0},  {-dx, dy, 0},
                             {-dx, -dy, dz}, {dx, -dy, dz}, {dx, dy, dz}, {-dx, dy, dz}};
  const int quads[6][4] = {{0, 3, 2, 1}, {4, 5, 6, 7}, {0, 1, 5, 4},
                           {1, 2, 6, 5}, {2, 3, 7, 6}, {3, 0, 4, 7}};
  for (const auto& q : quads)
    for (const auto& t : {std::array{q[0], q[1], q[2]}, std::array{q[0], q[2], q[3]}}) {
      const auto first = static_cast<std::uint32_t>(m.vertices.size());
      m.triangles.push_back({c[t[0]], c[t[1]], c[t[2]]});
      for (int k : t) m.vertices.push_back(c[k]);
      m.faces.push_back({first, first + 1, first + 2});
    }
  return m;
}

// Copies of a part are drawn once for all plates and put down where each
// stands: the pictures are those of each part drawn on its own. A part turned
// is not its copy at another angle, nor is another mesh with as many corners and
// faces, nor does a copy on another plate keep the first plate's colour. The
// parts drawn once are let go when the last part has been drawn.
TEST(PictureMaker, CopiesLookAsEachDrawnOnItsOwn) {
  const core::PlateBed bed{{{0, 0}, {256, 0}, {256, 256}, {0, 256}}, {}};
  const IndexedMesh long_box = box(10, 20, 6), wide_box = box(20, 10, 6);
  struct Item {
    const IndexedMesh* mesh;
    core::Placement placement;
  };
  const std::vector<Item> plate1 = {{&long_box, {0, 60.3, 60.1, 0}},
                                    {&long_box, {1, 180.7, 60.2, 90}},
                                    {&wide_box, {2, 120.2, 180.9, 0}},
                                    {&long_box, {3, 60.05, 190.45, 0}},
                                    {&long_box, {4, 200.3, 180.2, 30}}};
  const std::vector<Item> plate2 = {{&wide_box, {0, 128.4, 100.6, 90}},
                                    {&long_box, {1, 40.5, 40.5, 0}},
                                    {&long_box, {2, 190.5, 190.5, 30}},
                                    {&long_box, {3, 80.5, 200.5, 45}}};
  const std::vector<std::pair<std::string, std::vector<Item>>> plates = {{"C91A09", plate1},
                                                                         {"0055BF", plate2}};
  std::vector<core::detail::PlateContents> contents;
  for (std::size_t p = 0; p < plates.size(); ++p) {
    core::detail::PlateContents c{static_cast<int>(p) + 1, "Colour", plates[p].first, {}, {}};
    for (const Item& item : plates[p].second) c.items.push_back(item.placement);
    contents.push_back(c);
  }
  core::detail::PlatePictureMaker maker(contents, bed);
  for (std::size_t p = 0; p < plates.size(); ++p)
    for (std::size_t i = 0; i < plates[p].second.size(); ++i) {
      maker.draw(p, i, plates[p].second[i].mesh->vertices, plates[p].second[i].mesh->faces);
      // Kept while copies may come, let go after the last part.
      if (p + 1 < plates.size()) {
        EXPECT_GT(maker.kept_tile_bytes(), 0u);
      }
    }
  EXPECT_EQ(maker.kept_tile_bytes(), 0u);
  const std::vector<core::PlatePicture> pictures = maker.finish();
  ASSERT_EQ(pictures.size(), plates.size());
  for (std::size_t p = 0; p < plates.size(); ++p) {
    SCOPED_TRACE("plate " + std::to_string(p + 1));
    std::vector<core::PlacedMesh> parts;
    for (const Item& item : plates[p].second)
      parts.push_back(
          {&item.mesh->triangles, item.placement, core::parse_hex_color(plates[p].first), {}, {}, {}});
    const core::Image alone = core::render_plate(parts, bed);
    const core::Image drawn = core::decode_png(pictures[p].png);
    EXPECT_EQ(drawn.rgba, alone.rgba);
    // Not the same picture for any arrangement: each part shows.
    EXPECT_GT(pixels_like(drawn, core::parse_hex_color(plates[p].first)), 0);
  }
  EXPECT_NE(core::decode_png(pictures[0].png).rgba, core::decode_png(pictures[1].png).rgba);
}

// A template's own picture names and cover relationships give way to the
// project's; plates without parts name none.
TEST(PicturesText, TemplateReferencesReplaced) {
  const std::string settings =
      "<config>\n  <plate>\n    <metadata key=\"plater_id\" value=\"1\"/>\n"
      "    <metadata key=\"thumbnail_file\" value=\"Metadata/old.png\"/>\n  </plate>\n"
      "  <plate>\n    <metadata key=\"plater_id\" value=\"2\"/>\n"
      "    <metadata key=\"thumbnail_file\" value=\"Metadata/plate_2.png\"/>\n  </plate>\n</config>";
  EXPECT_EQ(core::detail::add_thumbnail_files(settings, {1}),
            "<config>\n  <plate>\n    <metadata key=\"plater_id\" value=\"1\"/>\n"
            "    <metadata key=\"thumbnail_file\" value=\"Metadata/plate_1.png\"/>\n  </plate>\n"
            "  <plate>\n    <metadata key=\"plater_id\" value=\"2\"/>\n  </plate>\n</config>");
  const std::string rels =
      "<Relationships>\n <Relationship Target=\"/3D/3dmodel.model\" Id=\"rel-1\" Type=\"x/3dmodel\"/>\n"
      " <Relationship Target=\"/Metadata/plate_9.png\" Id=\"rel-2\" "
      "Type=\"http://schemas.openxmlformats.org/package/2006/relationships/metadata/thumbnail\"/>\n"
      "</Relationships>";
  const std::string patched = core::detail::add_thumbnail_relationships(rels, 1);
  EXPECT_EQ(patched.find("plate_9"), std::string::npos);
  EXPECT_NE(patched.find("Id=\"rel-1\""), std::string::npos);
  EXPECT_NE(patched.find("Target=\"/Metadata/plate_1_small.png\""), std::string::npos);
  EXPECT_EQ(core::detail::with_png_content_type("<Types>\n</Types>"),
            "<Types>\n <Default Extension=\"png\" ContentType=\"image/png\"/>\n</Types>");
}

}  // namespace
}  // namespace tessaloom::test
