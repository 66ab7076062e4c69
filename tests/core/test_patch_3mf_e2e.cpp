// One full project: 361 parts of two colours patched into each template, read
// back with Python's zipfile and xml modules and with lib3mf.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <iterator>
#include <sstream>

#include "core/patch_3mf.h"
#include "core/patch_3mf_internal.h"
#include "patch_3mf_test_util.h"

namespace tessaloom::test {
namespace {

using core::SlicerVariant;
using nlohmann::json;

class EndToEnd : public ::testing::TestWithParam<SlicerVariant> {
 protected:
};

TEST_P(EndToEnd, FullProjectReadsBack) {
  const SlicerVariant v = GetParam();
  const bool orca = v == SlicerVariant::ORCA;
  TempDir dir;
  LogCapture log;
  write_file(dir / "red.stl", tetrahedron_stl(10.0f));
  write_file(dir / "blue.stl", tetrahedron_stl(6.0f));
  write_file(dir / "broken.stl", "solid x\nvertex 1 2\nendsolid x\n");  // no triangles

  // 41 red parts (slots 0-40), then 320 blue ones: slots 80-359 take 280 of
  // them, the rest find none. Blue part 5 has an STL without triangles: it
  // is left out before the parts are arranged, so blue parts 0-4 take slots
  // 80-84 and the parts after it follow from slot 85.
  std::vector<core::ThreeMfPart> parts;
  for (int i = 0; i < 41; ++i) {
    parts.push_back({"3001 Red #" + std::to_string(i), (dir / "red.stl").string(), "c91a09", "Red", 1});
  }
  for (int i = 0; i < 320; ++i) {
    parts.push_back({"3002 <Blue> #" + std::to_string(i),
                     (dir / (i == 5 ? "broken.stl" : "blue.stl")).string(), "0055BF", "Blue", 1});
  }
  fs::path out = dir / "parts_colored_test.3mf";
  ASSERT_TRUE(v == SlicerVariant::ORCA ? core::patch_3mf_orca(parts, out.string())
                                       : core::patch_3mf_bambu(parts, out.string()));
  EXPECT_EQ(
      log.matching("WARNING"),
      (std::vector<std::string>{
          std::string("WARNING root: ") + (orca ? "patch_3mf_orca" : "patch_3mf_bambu") +
              ": 3002 <Blue> #5 (Blue) left out, unreadable STL: file too short for an STL (30 bytes)",
          orca ? "WARNING root: Ran out of slots at 360" : "WARNING root: Ran out of slots at part 360"}));

  // What was expected: slot k is object 2(k+1) with template mesh 2k+1, on plate k/40+1.
  struct Used {
    int slot;
    std::string name;
    bool has_mesh;
    bool red;
  };
  std::vector<Used> used;
  for (int k = 0; k <= 40; ++k) used.push_back({k, "3001 Red #" + std::to_string(k), true, true});
  for (int k = 80; k < 360; ++k) {
    const int blue = k <= 84 ? k - 80 : k - 79;
    used.push_back({k, "3002 _Blue_ #" + std::to_string(blue), true, false});
  }
  auto object_id = [](int slot) { return std::to_string(2 * (slot + 1)); };
  auto mesh_id = [](int slot) { return std::to_string(2 * slot + 1); };

  json got =
      json::parse(run_command("python3 " + shell_quote((data_dir() / "patch_3mf/read_3mf.py").string()) +
                              " " + shell_quote(out.string())));
  EXPECT_TRUE(got["deflated"].get<bool>());
  EXPECT_TRUE(got["stored_pictures"].get<bool>());
  EXPECT_EQ(got["application"], "BambuStudio-01.10.01.50");

  // Entries: the template's in order (unused slot meshes gone; no template
  // mesh is kept), then the part files in assignment order.
  std::vector<std::string> entries = {"[Content_Types].xml",
                                      "_rels/.rels",
                                      "3D/3dmodel.model",
                                      "3D/_rels/3dmodel.model.rels",
                                      "Metadata/model_settings.config",
                                      "Metadata/project_settings.config"};
  json rels = json::array();
  const std::string model_type = "http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel";
  for (const Used& u : used) {
    if (!u.has_mesh) continue;
    entries.push_back("3D/Objects/part_" + object_id(u.slot) + ".model");
    rels.push_back(
        {"/3D/Objects/part_" + object_id(u.slot) + ".model", "rel-" + object_id(u.slot), model_type});
  }
  for (int plate = 1; plate <= 9; ++plate) {  // every plate took parts
    entries.push_back("Metadata/plate_" + std::to_string(plate) + ".png");
    entries.push_back("Metadata/plate_" + std::to_string(plate) + "_small.png");
  }
  EXPECT_EQ(got["entries"], json(entries));
  EXPECT_EQ(got["rels"], rels);
  EXPECT_EQ(
      got["root_rels"],
      json::parse(R"([["/3D/3dmodel.model", "rel-1", ")" + model_type +
                  R"("], ["/Metadata/plate_1.png", "rel-thumbnail", )"
                  R"("http://schemas.openxmlformats.org/package/2006/relationships/metadata/thumbnail"], )"
                  R"(["/Metadata/plate_1.png", "rel-cover-middle", )"
                  R"("http://schemas.bambulab.com/package/2021/cover-thumbnail-middle"], )"
                  R"(["/Metadata/plate_1_small.png", "rel-cover-small", )"
                  R"("http://schemas.bambulab.com/package/2021/cover-thumbnail-small"]])"));

  // Objects, components, build items.
  json objects = json::object();
  json part_ids = json::object();
  std::vector<std::string> item_ids;
  for (const Used& u : used) {
    const std::string id = object_id(u.slot);
    const std::string identity = "1 0 0 0 1 0 0 0 1 0 0 0";
    objects[id] = u.has_mesh
                      ? json{{"/3D/Objects/part_" + id + ".model", id + "0000", identity}}
                      : json{{"/3D/Objects/object_" + mesh_id(u.slot) + ".model", mesh_id(u.slot), identity}};
    // The part in the plate settings names the mesh that the component uses.
    part_ids[id] = u.has_mesh ? id + "0000" : mesh_id(u.slot);
    item_ids.push_back(id);
  }
  EXPECT_EQ(got["objects"], objects);
  EXPECT_EQ(got["part_ids"], part_ids);

  // Every item placed on its slot's plate (a quarter turn at most); the
  // arrangement itself is checked in full by the plate tests.
  ASSERT_EQ(got["items"].size(), item_ids.size());
  for (std::size_t i = 0; i < item_ids.size(); ++i) {
    const std::string& id = item_ids[i];
    EXPECT_EQ(got["items"][i][0], id);
    std::istringstream t(got["items"][i][1].get<std::string>());
    std::vector<double> m{std::istream_iterator<double>(t), std::istream_iterator<double>()};
    ASSERT_EQ(m.size(), 12u) << id;
    const bool straight = m[0] == 1 && m[1] == 0 && m[3] == 0 && m[4] == 1;
    const bool turned = m[0] == 0 && m[1] == 1 && m[3] == -1 && m[4] == 0;
    EXPECT_TRUE(straight || turned) << id;
    const int p = (std::stoi(id) / 2 - 1) / 40;  // the slot's plate, from 0
    EXPECT_GT(m[9], (p % 3) * 307.2 + 3) << id;
    EXPECT_LT(m[9], (p % 3) * 307.2 + 253) << id;
    EXPECT_GT(m[10], -(p / 3) * 307.2 + 3) << id;
    EXPECT_LT(m[10], -(p / 3) * 307.2 + 253) << id;
    EXPECT_EQ(m[11], 0.0) << id;
  }

  // Part files: the part's own triangles, in its winding, moved so the mesh is
  // centred on X and Y and stands on Z = 0; id = object id x 10000. The corners
  // are worked out here from the tetrahedron (corner 3 + {0, size} on each
  // axis), not by the code that writes them.
  auto expected_faces = [](double size) {
    const double o = 3.0, h = size / 2;
    auto at = [&](double x, double y, double z) { return json::array({x - o - h, y - o - h, z - o}); };
    const double s = size;
    return json::array({
        json::array({at(o, o, o), at(o + s, o, o), at(o, o + s, o)}),
        json::array({at(o, o, o), at(o, o, o + s), at(o + s, o, o)}),
        json::array({at(o, o, o), at(o, o + s, o), at(o, o, o + s)}),
        json::array({at(o + s, o, o), at(o, o, o + s), at(o, o + s, o)}),
    });
  };
  const json red_faces = expected_faces(10.0), blue_faces = expected_faces(6.0);
  for (const Used& u : used) {
    if (!u.has_mesh) continue;
    const std::string name = "3D/Objects/part_" + object_id(u.slot) + ".model";
    const json& part = got["part_files"][name];
    EXPECT_EQ(part["ids"], json::array({std::stoll(object_id(u.slot)) * 10000})) << name;
    EXPECT_EQ(part["triangles"], 4);
    EXPECT_EQ(part["vertices"], 4);
    const double size = u.red ? 10.0 : 6.0;
    EXPECT_EQ(part["min"], json::array({-size / 2, -size / 2, 0.0})) << name;
    EXPECT_EQ(part["max"], json::array({size / 2, size / 2, size})) << name;
    EXPECT_EQ(part["faces"], u.red ? red_faces : blue_faces) << name;
  }

  // Names, extruders and plates of the remaining objects.
  json names = json::object();
  for (const Used& u : used) names[object_id(u.slot)] = {u.name, u.name, std::to_string(u.slot / 40 + 1)};
  EXPECT_EQ(got["names"], names);
  json plates = json::array();
  for (int p = 1; p <= 9; ++p) {
    json ids = json::array();
    for (const Used& u : used) {
      if (u.slot / 40 + 1 == p) ids.push_back(object_id(u.slot));
    }
    plates.push_back({std::to_string(p), ids});
  }
  EXPECT_EQ(got["plates"], plates);

  EXPECT_EQ(got["filament_colour"], json({"#C91A09", "#C91A09", "#0055BF", "#0055BF", "#0055BF", "#0055BF",
                                          "#0055BF", "#0055BF", "#0055BF"}));

  // An independent 3MF reader resolves every component to a mesh with triangles.
  auto view = read_with_lib3mf(out);
  EXPECT_EQ(view.error, "");
  EXPECT_EQ(view.components_objects, 321);
  EXPECT_EQ(view.mesh_objects, 321);
  EXPECT_EQ(view.empty_meshes, 0);
  EXPECT_EQ(view.unresolved_components, 0);
  EXPECT_EQ(view.build_items, 321);
}

INSTANTIATE_TEST_SUITE_P(Variants, EndToEnd, ::testing::Values(SlicerVariant::ORCA, SlicerVariant::BAMBU),
                         [](const auto& info) {
                           return info.param == SlicerVariant::ORCA ? "Orca" : "Bambu";
                         });

}  // namespace
}  // namespace tessaloom::test
