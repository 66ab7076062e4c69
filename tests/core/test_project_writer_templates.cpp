// The shipped template projects: structure, reproducible generation, and a
// read-back with lib3mf.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include <set>
#include <sstream>

#include "core/project3mf/project_writer.h"
#include "core/project3mf/project_writer_internal.h"
#include "project_writer_test_util.h"

namespace tessaloom::test {
namespace {

using core::SlicerVariant;

// Each case runs once for the Orca and once for the Bambu template, and template_file picks that
// variant's committed package.
class TemplateTest : public ::testing::TestWithParam<SlicerVariant> {};

// Reads whitespace-separated doubles until the first token that is not a number. A build transform
// "1 0 0 0 1 0 0 0 1 128 128 0" gives 12 values, while a malformed one stops early and then fails
// the size check below.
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
    // This entry is JSON, parsed further down, so it is the only one kept out of the XML parse.
    if (name == "Metadata/project_settings.config") continue;
    pugi::xml_document doc;
    EXPECT_TRUE(doc.load_buffer(data.data(), data.size())) << name;
  }

  // Content types cover the model and relationship parts.
  pugi::xml_document types;
  ASSERT_TRUE(types.load_string(entries.at("[Content_Types].xml").c_str()));
  std::set<std::string> extensions;
  for (auto d : types.child("Types").children("Default")) extensions.insert(d.attribute("Extension").value());
  for (const auto& [name, data] : entries) {
    // A name without a dot gives npos here, and npos + 1 wraps to 0, so ext becomes the whole
    // name. For example, "empty" is then neither "model" nor "rels" and is skipped.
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
  // Only the first root relationship is checked; any later ones are not looked at here.
  auto root_rel = root_rels.child("Relationships").child("Relationship");
  EXPECT_STREQ(root_rel.attribute("Target").value(), "/3D/3dmodel.model");
  EXPECT_STREQ(root_rel.attribute("Type").value(),
               "http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel");

  pugi::xml_document rels;
  ASSERT_TRUE(rels.load_string(entries.at("3D/_rels/3dmodel.model.rels").c_str()));
  std::set<std::string> rel_targets, rel_ids;
  for (auto r : rels.child("Relationships").children("Relationship")) {
    rel_targets.insert(r.attribute("Target").value());
    // insert().second is false for a repeated Id, so every relationship Id must be unique.
    EXPECT_TRUE(rel_ids.insert(r.attribute("Id").value()).second);
  }

  pugi::xml_document model;
  ASSERT_TRUE(model.load_string(entries.at("3D/3dmodel.model").c_str()));
  auto m = model.child("model");
  // rfind with position 0 returns 0 only when the text starts with the prefix, so both variants
  // must name a "BambuStudio-" application.
  EXPECT_EQ(std::string(m.find_child_by_attribute("metadata", "name", "Application").text().get())
                .rfind("BambuStudio-", 0),
            0u);
  std::set<std::string> object_ids, component_paths;
  for (auto obj : m.child("resources").children("object")) {
    EXPECT_TRUE(object_ids.insert(obj.attribute("id").value()).second) << obj.attribute("id").value();
    for (auto c : obj.child("components").children("component")) {
      std::string path = c.attribute("p:path").value();
      component_paths.insert(path);
      // Component paths begin with "/" while ZIP entry names do not, so substr(1) maps a path such
      // as "/3D/Objects/a.model" to "3D/Objects/a.model".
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
  // Comparing the two sets catches both a relationship that no component uses and a component path
  // that has no relationship.
  EXPECT_EQ(rel_targets, component_paths);

  // One prepared object on one plate: its own build item at the bed's
  // centre, standing on the bed, printing with filament 1; the writer reads it.
  int items = 0;
  for (auto item : m.child("build").children("item")) {
    EXPECT_STREQ(item.attribute("objectid").value(), "2");
    auto t = numbers(item.attribute("transform").value());
    // A 3MF transform holds twelve numbers: nine for the 3x3 matrix, then the x, y, z translation
    // at indices 9 to 11. The value 128 is half of the 256 mm bed that printable_area gives below.
    ASSERT_EQ(t.size(), 12u);
    EXPECT_EQ(t[9], 128.0);
    EXPECT_EQ(t[10], 128.0);
    EXPECT_EQ(t[11], 0.0);
    ++items;
  }
  EXPECT_EQ(items, 1);
  EXPECT_EQ(object_ids, std::set<std::string>{"2"});

  pugi::xml_document settings;
  ASSERT_TRUE(settings.load_string(entries.at("Metadata/model_settings.config").c_str()));
  auto plates = settings.child("config").children("plate");
  // pugixml ranges have no size, so the plates are counted by distance; there must be exactly one.
  ASSERT_EQ(std::distance(plates.begin(), plates.end()), 1);
  EXPECT_EQ(plates.begin()->find_child_by_attribute("metadata", "key", "plater_id").attribute("value").as_int(), 1);
  auto obj = settings.child("config").child("object");
  EXPECT_STREQ(obj.attribute("id").value(), "2");
  EXPECT_EQ(obj.find_child_by_attribute("metadata", "key", "extruder").attribute("value").as_int(), 1);
  EXPECT_STREQ(obj.child("part").attribute("id").value(), "1");
  // The writer's own template check must accept the committed file as it is.
  EXPECT_NO_THROW(core::detail::check_template(template_file(GetParam())));

  // 9 filaments, alike but for their colour; the per-filament arrays agree in
  // length, and no other list is as long (the writer tells them by it).
  auto project = nlohmann::json::parse(entries.at("Metadata/project_settings.config"));
  for (const char* key : {"filament_colour", "filament_settings_id", "filament_type", "filament_ids"}) {
    EXPECT_EQ(project.at(key).size(), 9u) << key;
  }
  EXPECT_EQ(project.at("inherits_group").size(), 11u);
  // The writer tells per-filament arrays apart by their length of 9, so every array of that length
  // must hold strings, like the filament lists.
  for (const auto& [key, value] : project.items()) {
    if (value.is_array() && value.size() == 9u) {
      EXPECT_TRUE(value.front().is_string()) << key;
    }
  }
  EXPECT_EQ(project.at("wipe_tower_x").size(), 1u);
  EXPECT_EQ(project.at("printable_area"), nlohmann::json({"0x0", "256x0", "256x256", "0x256"}));
}

TEST_P(TemplateTest, Lib3mfReadsEveryObject) {
  // An empty error string means lib3mf opened the package. The counts say that the one components
  // object resolves to the one non-empty mesh object and is placed by one build item.
  auto view = read_with_lib3mf(template_file(GetParam()));
  ASSERT_EQ(view.error, "");
  EXPECT_EQ(view.components_objects, 1);
  EXPECT_EQ(view.mesh_objects, 1);
  EXPECT_EQ(view.empty_meshes, 0);
  EXPECT_EQ(view.unresolved_components, 0);
  EXPECT_EQ(view.build_items, 1);
}

INSTANTIATE_TEST_SUITE_P(Variants, TemplateTest, ::testing::Values(SlicerVariant::ORCA, SlicerVariant::BAMBU),
                         [](const auto& info) {
                           return info.param == SlicerVariant::ORCA ? "Orca" : "Bambu";
                         });

TEST(TemplateGenerator, RegeneratesTheCommittedTemplates) {
  TempDir dir;
  // Regenerates both templates into a temporary folder with the generator script, so python3 must
  // be on the path.
  run_command("python3 " + shell_quote((source_dir() / "templates/src/make_templates.py").string()) +
              " --out " + shell_quote(dir.path().string()));
  for (auto v : {SlicerVariant::ORCA, SlicerVariant::BAMBU}) {
    auto fresh = core::detail::read_zip_entries(dir / template_file(v).filename().string());
    auto committed = core::detail::read_zip_entries(template_file(v));
    // read_zip_entries gives the entries as name and data pairs in directory order. Equality
    // therefore also requires the same order and byte-identical contents.
    EXPECT_TRUE(fresh == committed) << template_file(v)
                                    << " is out of date: run templates/src/make_templates.py";
  }
}

}  // namespace
}  // namespace tessaloom::test
