// One full project: 361 parts of two colours written from each template, read
// back with Python's zipfile and xml modules and with lib3mf.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <iterator>
#include <sstream>

#include "core/project3mf/project_writer.h"
#include "core/project3mf/project_writer_internal.h"
#include "project_writer_test_util.h"

namespace tessaloom::test {
namespace {

using core::SlicerVariant;
using nlohmann::json;

class EndToEnd : public ::testing::TestWithParam<SlicerVariant> {};

TEST_P(EndToEnd, FullProjectReadsBack) {
  const SlicerVariant v = GetParam();
  const bool orca = v == SlicerVariant::ORCA;
  TempDir dir;
  LogCapture log;
  write_file(dir / "red.stl", tetrahedron_stl(10.0f));
  write_file(dir / "blue.stl", tetrahedron_stl(6.0f));
  write_file(dir / "broken.stl", "solid x\nvertex 1 2\nendsolid x\n");  // no triangles

  // 41 red parts on plate 1, then 320 blue ones on plate 2. Blue part 5 has
  // an STL without triangles: it is left out before the parts are arranged.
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
  EXPECT_EQ(log.matching("WARNING"),
            (std::vector<std::string>{
                std::string("WARNING root: ") + (orca ? "patch_3mf_orca" : "patch_3mf_bambu") +
                ": 3002 <Blue> #5 (Blue) left out, unreadable STL: file too short for an STL (30 bytes)"}));

  // What was expected: the k-th part placed is object 4 + 2k with mesh 3 + 2k
  // (the template's ids end at 2), red on plate 1, blue on plate 2.
  struct Used {
    int k;
    std::string name;
    bool red;
  };
  std::vector<Used> used;
  for (int k = 0; k < 41; ++k) used.push_back({k, "3001 Red #" + std::to_string(k), true});
  for (int b = 0; b < 319; ++b) used.push_back({41 + b, "3002 _Blue_ #" + std::to_string(b < 5 ? b : b + 1), false});
  auto object_id = [](int k) { return std::to_string(4 + 2 * k); };
  auto mesh_id = [](int k) { return std::to_string(3 + 2 * k); };

  json got =
      json::parse(run_command("python3 " + shell_quote((data_dir() / "patch_3mf/read_3mf.py").string()) +
                              " " + shell_quote(out.string())));
  EXPECT_TRUE(got["deflated"].get<bool>());
  EXPECT_TRUE(got["stored_pictures"].get<bool>());
  EXPECT_EQ(got["application"], "BambuStudio-01.10.01.50");

  // Entries: the template's in order (its prepared mesh gone), then the part
  // files in plate order, then the pictures.
  std::vector<std::string> entries = {"[Content_Types].xml",
                                      "_rels/.rels",
                                      "3D/3dmodel.model",
                                      "3D/_rels/3dmodel.model.rels",
                                      "Metadata/model_settings.config",
                                      "Metadata/project_settings.config"};
  json rels = json::array();
  const std::string model_type = "http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel";
  for (const Used& u : used) {
    entries.push_back("3D/Objects/part_" + object_id(u.k) + ".model");
    rels.push_back({"/3D/Objects/part_" + object_id(u.k) + ".model", "rel-" + object_id(u.k), model_type});
  }
  for (int plate = 1; plate <= 2; ++plate) {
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
    const std::string id = object_id(u.k);
    const std::string identity = "1 0 0 0 1 0 0 0 1 0 0 0";
    objects[id] = json{{"/3D/Objects/part_" + id + ".model", mesh_id(u.k), identity}};
    // The part in the plate settings names the mesh that the component uses.
    part_ids[id] = mesh_id(u.k);
    item_ids.push_back(id);
  }
  EXPECT_EQ(got["objects"], objects);
  EXPECT_EQ(got["part_ids"], part_ids);

  // Every item placed on its colour's plate (turned about Z at most); the
  // arrangement itself is checked in full by the plate tests. Two plates lie
  // side by side.
  ASSERT_EQ(got["items"].size(), item_ids.size());
  for (std::size_t i = 0; i < item_ids.size(); ++i) {
    const std::string& id = item_ids[i];
    EXPECT_EQ(got["items"][i][0], id);
    std::istringstream t(got["items"][i][1].get<std::string>());
    std::vector<double> m{std::istream_iterator<double>(t), std::istream_iterator<double>()};
    ASSERT_EQ(m.size(), 12u) << id;
    EXPECT_NEAR(m[0] * m[0] + m[1] * m[1], 1.0, 1e-6) << id;  // a turn about Z
    EXPECT_EQ(m[0], m[4]) << id;
    EXPECT_EQ(m[1], -m[3]) << id;
    EXPECT_EQ(m[2], 0.0) << id;
    EXPECT_EQ(m[8], 1.0) << id;
    const double x0 = used[i].red ? 0.0 : 307.2;
    EXPECT_GT(m[9], x0 + 3) << id;
    EXPECT_LT(m[9], x0 + 253) << id;
    EXPECT_GT(m[10], 3) << id;
    EXPECT_LT(m[10], 253) << id;
    EXPECT_EQ(m[11], 0.0) << id;
  }

  // Part files: the part's own triangles, in its winding, moved so the mesh is
  // centred on X and Y and stands on Z = 0; its id the mesh id. The corners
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
    const std::string name = "3D/Objects/part_" + object_id(u.k) + ".model";
    const json& part = got["part_files"][name];
    EXPECT_EQ(part["ids"], json::array({std::stoll(mesh_id(u.k))})) << name;
    EXPECT_EQ(part["triangles"], 4);
    EXPECT_EQ(part["vertices"], 4);
    const double size = u.red ? 10.0 : 6.0;
    EXPECT_EQ(part["min"], json::array({-size / 2, -size / 2, 0.0})) << name;
    EXPECT_EQ(part["max"], json::array({size / 2, size / 2, size})) << name;
    EXPECT_EQ(part["faces"], u.red ? red_faces : blue_faces) << name;
  }

  // Names, extruders and plates of the remaining objects.
  json names = json::object();
  for (const Used& u : used) names[object_id(u.k)] = {u.name, u.name, u.red ? "1" : "2"};
  EXPECT_EQ(got["names"], names);
  json plates = json::array();
  for (int p = 1; p <= 2; ++p) {
    json ids = json::array();
    for (const Used& u : used) {
      if (u.red == (p == 1)) ids.push_back(object_id(u.k));
    }
    plates.push_back({std::to_string(p), ids});
  }
  EXPECT_EQ(got["plates"], plates);

  EXPECT_EQ(got["filament_colour"], json({"#C91A09", "#0055BF"}));

  // An independent 3MF reader resolves every component to a mesh with triangles.
  auto view = read_with_lib3mf(out);
  EXPECT_EQ(view.error, "");
  EXPECT_EQ(view.components_objects, 360);
  EXPECT_EQ(view.mesh_objects, 360);
  EXPECT_EQ(view.empty_meshes, 0);
  EXPECT_EQ(view.unresolved_components, 0);
  EXPECT_EQ(view.build_items, 360);
}

INSTANTIATE_TEST_SUITE_P(Variants, EndToEnd, ::testing::Values(SlicerVariant::ORCA, SlicerVariant::BAMBU),
                         [](const auto& info) {
                           return info.param == SlicerVariant::ORCA ? "Orca" : "Bambu";
                         });

}  // namespace
}  // namespace tessaloom::test
