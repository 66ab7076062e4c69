// The shipped template projects: structure, reproducible generation, and a
// read-back with lib3mf.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include <set>
#include <sstream>

#include "core/patch_3mf.h"
#include "core/patch_3mf_internal.h"
#include "patch_3mf_test_util.h"

namespace tessaloom::test {
namespace {

using core::SlicerVariant;

// Every test in this fixture runs once per slicer variant, so both shipped templates must pass
// each check.
class TemplateTest : public ::testing::TestWithParam<SlicerVariant> {
 protected:
};

// Reads whitespace-separated numbers until the first token that is not a number, so "1 0 x 2"
// gives {1, 0} and empty text gives an empty vector.
std::vector<double> numbers(const std::string& text) {
  std::istringstream in(text);
  std::vector<double> out;
  double v;
  while (in >> v) out.push_back(v);
  return out;
}

TEST_P(TemplateTest, PackageIsConsistent) {
  auto entries = entry_map(template_file(GetParam()));

  // Every XML entry parses; the project settings are JSON.
  for (const auto& [name, data] : entries) {
    // This entry is JSON rather than XML, so the XML parse check would fail on it.
    if (name == "Metadata/project_settings.config") continue;
    pugi::xml_document doc;
    EXPECT_TRUE(doc.load_buffer(data.data(), data.size())) << name;
  }

  // Content types cover the model and relationship parts.
  pugi::xml_document types;
  ASSERT_TRUE(types.load_string(entries.at("[Content_Types].xml").c_str()));
  std::set<std::string> extensions;
  // Only the Default entries are gathered; a part covered by an Override alone would not count
  // here.
  for (auto d : types.child("Types").children("Default")) extensions.insert(d.attribute("Extension").value());
  for (const auto& [name, data] : entries) {
    // A name without a dot gives npos, and npos + 1 wraps to 0, so the whole name is taken as its
    // extension.
    auto dot = name.rfind('.');
    std::string ext = name.substr(dot + 1);
    if (ext == "model" || ext == "rels") {
      EXPECT_TRUE(extensions.count(ext)) << name;
    }
  }

  // The root relationship names the main model; the model relationships name
  // exactly the part files that the components use.
  pugi::xml_document root_rels;
  ASSERT_TRUE(root_rels.load_string(entries.at("_rels/.rels").c_str()));
  auto root_rel = root_rels.child("Relationships").child("Relationship");
  EXPECT_STREQ(root_rel.attribute("Target").value(), "/3D/3dmodel.model");
  EXPECT_STREQ(root_rel.attribute("Type").value(),
               "http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel");

  pugi::xml_document rels;
  ASSERT_TRUE(rels.load_string(entries.at("3D/_rels/3dmodel.model.rels").c_str()));
  std::set<std::string> rel_targets, rel_ids;
  for (auto r : rels.child("Relationships").children("Relationship")) {
    rel_targets.insert(r.attribute("Target").value());
    // insert reports false on a repeated Id, so two relationships sharing an Id fail here.
    EXPECT_TRUE(rel_ids.insert(r.attribute("Id").value()).second);
  }

  pugi::xml_document model;
  ASSERT_TRUE(model.load_string(entries.at("3D/3dmodel.model").c_str()));
  auto m = model.child("model");
  // rfind with position 0 returns 0 only when the text starts with the prefix.
  EXPECT_EQ(std::string(m.find_child_by_attribute("metadata", "name", "Application").text().get())
                .rfind("BambuStudio-", 0),
            0u);
  std::set<std::string> object_ids, component_paths;
  for (auto obj : m.child("resources").children("object")) {
    EXPECT_TRUE(object_ids.insert(obj.attribute("id").value()).second) << obj.attribute("id").value();
    for (auto c : obj.child("components").children("component")) {
      std::string path = c.attribute("p:path").value();
      component_paths.insert(path);
      // Component paths are package-absolute ("/3D/Objects/…"), while ZIP entry names have no
      // leading slash, so the first character is dropped before the lookup.
      ASSERT_TRUE(entries.count(path.substr(1))) << path;
      // The part file holds the referenced mesh object with triangles.
      pugi::xml_document part;
      ASSERT_TRUE(part.load_string(entries.at(path.substr(1)).c_str()));
      auto mesh_obj = part.child("model")
                          .child("resources")
                          .find_child_by_attribute("object", "id", c.attribute("objectid").value());
      ASSERT_TRUE(mesh_obj) << path;
      EXPECT_TRUE(mesh_obj.child("mesh").child("triangles").child("triangle")) << path;
    }
  }
  // Set equality checks both directions: no relationship without a component using it, and no
  // component path without a relationship.
  EXPECT_EQ(rel_targets, component_paths);

  // 360 slots, slot k on plate k div 40 + 1, every slot its own object.
  auto slots = core::_load_slots(GetParam(), template_file(GetParam()).string());
  // 360 slots at 40 per plate fill plates 1 to 9.
  ASSERT_EQ(slots.size(), 360u);
  std::set<long long> slot_objects;
  for (std::size_t k = 0; k < slots.size(); ++k) {
    // Integer division groups the slots, e.g. slot 39 is on plate 1, slot 40 on plate 2 and slot
    // 359 on plate 9.
    EXPECT_EQ(slots[k].plate_num, static_cast<int>(k / 40 + 1)) << k;
    EXPECT_TRUE(slot_objects.insert(slots[k].outer_id).second);
  }

  // Each slot object stands inside its plate's rectangle (256 mm beds, 307.2 mm
  // apart, rows toward -Y) with its own build item, and prints with filament p.
  std::map<long long, int> plate_of;
  for (const auto& s : slots) plate_of[s.outer_id] = s.plate_num;
  int items = 0;
  for (auto item : m.child("build").children("item")) {
    long long id = item.attribute("objectid").as_llong();
    ASSERT_TRUE(plate_of.count(id)) << id;
    // A 3MF transform is twelve numbers; the last three (indices 9, 10, 11) are the x, y, z
    // translation.
    auto t = numbers(item.attribute("transform").value());
    ASSERT_EQ(t.size(), 12u);
    int p = plate_of[id] - 1;
    // Plates lie three to a row, 307.2 mm apart, each row further toward -Y; e.g. plate 5 (p = 4)
    // has column 1 and row 1, so its origin is (307.2, -307.2).
    double x0 = (p % 3) * 307.2, y0 = -(p / 3) * 307.2;
    // The 4 mm allowance requires each item's origin to sit more than 4 mm inside its bed on every
    // side.
    EXPECT_GT(t[9] - 4, x0);
    EXPECT_LT(t[9] + 4, x0 + 256);
    EXPECT_GT(t[10] - 4, y0);
    EXPECT_LT(t[10] + 4, y0 + 256);
    EXPECT_EQ(t[11], 0.0);
    ++items;
  }
  EXPECT_EQ(items, 360);

  pugi::xml_document settings;
  ASSERT_TRUE(settings.load_string(entries.at("Metadata/model_settings.config").c_str()));
  std::set<std::string> identify_ids;
  int plate_no = 0;
  for (auto plate : settings.child("config").children("plate")) {
    // plater_id must count 1, 2, 3… in document order, and the final count must equal MAX_PLATES.
    EXPECT_EQ(plate.find_child_by_attribute("metadata", "key", "plater_id").attribute("value").as_int(),
              ++plate_no);
    for (auto inst : plate.children("model_instance")) {
      auto id = inst.find_child_by_attribute("metadata", "key", "identify_id").attribute("value").value();
      EXPECT_TRUE(identify_ids.insert(id).second);
    }
  }
  EXPECT_EQ(plate_no, core::MAX_PLATES);
  for (auto obj : settings.child("config").children("object")) {
    long long id = obj.attribute("id").as_llong();
    ASSERT_TRUE(plate_of.count(id));
    // A slot's extruder equals its plate number, so the slots on plate n print with filament n.
    EXPECT_EQ(obj.find_child_by_attribute("metadata", "key", "extruder").attribute("value").as_int(),
              plate_of[id]);
    EXPECT_TRUE(obj.child("part")) << id;
  }

  // 9 filaments; the per-filament arrays agree in length.
  auto project = nlohmann::json::parse(entries.at("Metadata/project_settings.config"));
  for (const char* key : {"filament_colour", "filament_settings_id", "filament_type", "filament_ids"}) {
    EXPECT_EQ(project.at(key).size(), 9u) << key;
  }
  // This list holds two more entries than the nine filaments, which matches the writer test, where
  // three filaments give five entries.
  EXPECT_EQ(project.at("inherits_group").size(), 11u);
  EXPECT_EQ(project.at("printable_area"), nlohmann::json({"0x0", "256x0", "256x256", "0x256"}));
}

TEST_P(TemplateTest, Lib3mfReadsEveryObject) {
  auto view = read_with_lib3mf(template_file(GetParam()));
  // An empty error string means lib3mf read the package without complaint.
  ASSERT_EQ(view.error, "");
  EXPECT_EQ(view.components_objects, 360);
  EXPECT_EQ(view.mesh_objects, 360);
  EXPECT_EQ(view.empty_meshes, 0);
  EXPECT_EQ(view.unresolved_components, 0);
  EXPECT_EQ(view.build_items, 360);
}

// The name generator gives the instances readable names, "Orca" and "Bambu", instead of indices.
INSTANTIATE_TEST_SUITE_P(Variants, TemplateTest, ::testing::Values(SlicerVariant::ORCA, SlicerVariant::BAMBU),
                         [](const auto& info) {
                           return info.param == SlicerVariant::ORCA ? "Orca" : "Bambu";
                         });

TEST(TemplateGenerator, RegeneratesTheCommittedTemplates) {
  TempDir dir;
  // python3 must be on the PATH, and the script writes both templates into the temporary folder.
  run_command("python3 " + shell_quote((source_dir() / "templates/src/make_templates.py").string()) +
              " --out " + shell_quote(dir.path().string()));
  for (auto v : {SlicerVariant::ORCA, SlicerVariant::BAMBU}) {
    auto fresh = core::_read_zip_entries(dir / template_file(v).filename().string());
    auto committed = core::_read_zip_entries(template_file(v));
    // The fresh and committed files must give equal entry lists from _read_zip_entries; any
    // difference means the committed template was not regenerated.
    EXPECT_TRUE(fresh == committed) << template_file(v)
                                    << " is out of date: run templates/src/make_templates.py";
  }
}

}  // namespace
}  // namespace tessaloom::test
