// The project writer: objects and plates made from the template's prepared
// object, names, colours and filaments, messages, template shapes and failures.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

#include "core/base/error.h"
#include "core/project3mf/project_writer.h"
#include "core/project3mf/project_writer_internal.h"
#include "project_writer_test_util.h"

namespace tessaloom::test {
namespace {

using core::SlicerVariant;
using core::ThreeMfPart;
using Entries = std::vector<std::pair<std::string, std::string>>;

// Runs the writer for the variant and keeps only the written flag. With no template path given,
// nullopt is passed on, and the writer uses its shipped template.
bool patch(SlicerVariant v, const std::vector<ThreeMfPart>& parts, const fs::path& out,
           const std::optional<fs::path>& tpl = std::nullopt) {
  std::optional<std::string> t;
  if (tpl) t = tpl->string();
  return (v == SlicerVariant::ORCA ? core::patch_3mf_orca(parts, out.string(), t)
                                   : core::patch_3mf_bambu(parts, out.string(), t))
      .written;
}

// Object id of the k-th part placed (in plate order) with the shipped
// templates: their ids end at 2, so the copies count on from mesh 3, object 4.
long long object_of(int k) {
  // Each part takes two ids, its mesh then its object, counting on from 3, so k = 0 gives 4, k = 1
  // gives 6, and k = 42 gives 88.
  return 4 + 2LL * k;
}

class PatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Files are made under umask 027, so that a new file's mode shows whether
    // it follows the umask or a fixed mode.
    previous_umask = ::umask(027);
    write_file(dir / "part.stl", tetrahedron_stl(10.0f));
    // A binary STL needs at least an 80-byte header and a 4-byte triangle count, so 83 bytes is
    // one short.
    write_file(dir / "empty.stl", std::string(83, 'x'));  // too short: no triangles
  }
  // Restoring the umask keeps this fixture's setting from reaching later tests.
  void TearDown() override { ::umask(previous_umask); }
  mode_t previous_umask = 0;

  ThreeMfPart part(const std::string& name, const std::string& color, const std::string& hex,
                   const std::string& stl = "part.stl") {
    // The hex code comes before the colour name in ThreeMfPart, the reverse of this helper's
    // argument order.
    return ThreeMfPart{name, (dir / stl).string(), hex, color, 1};
  }

  // The shipped template with some entries replaced, added (at the end) or removed (empty optional).
  fs::path make_template(SlicerVariant v,
                         const std::vector<std::pair<std::string, std::optional<std::string>>>& edits,
                         const std::string& file = "custom.3mf") {
    // Entries are kept in package order; the edits apply in the order given, so a later edit to
    // the same name wins.
    Entries entries = core::detail::read_zip_entries(template_file(v));
    for (const auto& edit : edits) {
      // Not a structured binding: Clang 14 cannot capture one in a lambda.
      const std::string& name = edit.first;
      const std::optional<std::string>& data = edit.second;
      // Only the first entry with the name is replaced or removed.
      auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == name; });
      if (!data) {
        if (it != entries.end()) entries.erase(it);
      } else if (it != entries.end()) {
        it->second = *data;
      } else {
        entries.emplace_back(name, *data);
      }
    }
    fs::path path = dir / file;
    // Every call with the default file name overwrites the same custom.3mf.
    core::detail::write_zip_entries(entries, path);
    return path;
  }

  // Files in the test folder other than the fixtures: what a call left behind.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      std::string name = e.path().filename().string();
      // Any name containing ".tmp" counts, which covers the temporary file the writer saves before
      // renaming.
      if (name.find(".tmp") != std::string::npos) out.push_back(name);
    }
    return out;
  }

  TempDir dir;
  LogCapture log;
};

// Returns the text from the first `from` through the first `to` after it, both included; e.g.
// between("a[1,2]b", "[", "]") gives "[1,2]". A missing `from` gives a marker that fails any
// comparison readably, and a missing `to` gives the rest of the text.
std::string between(const std::string& text, const std::string& from, const std::string& to) {
  auto a = text.find(from);
  if (a == std::string::npos) return "<missing " + from + ">";
  auto b = text.find(to, a);
  return text.substr(a, b == std::string::npos ? std::string::npos : b + to.size() - a);
}

// The translation (x, y) of the build item of object `id`.
std::pair<double, double> item_translation(const std::string& model, long long id) {
  // The search text ends with the closing quote, so object 4 cannot match an item for object 40.
  std::string tag = between(model, "<item objectid=\"" + std::to_string(id) + "\"", ">");
  auto t0 = tag.find("transform=\"");
  if (t0 == std::string::npos) return {-1e9, -1e9};
  // 11 is the length of `transform="`, so the parse starts at the first number.
  t0 += 11;
  std::istringstream in(tag.substr(t0, tag.find('"', t0) - t0));
  std::vector<double> m{std::istream_iterator<double>(in), std::istream_iterator<double>()};
  // The -1e9 fallback fails every range check that follows, so a missing or short transform
  // reports as a misplaced item.
  return m.size() == 12 ? std::pair{m[9], m[10]} : std::pair{-1e9, -1e9};
}

// ---------------------------------------------------------------------------

class VariantTest : public PatchTest, public ::testing::WithParamInterface<SlicerVariant> {};

// 41 parts of one colour, then one each of two others: a plate per colour,
// a filament per colour (the first entry fixes a colour's hex), each object
// printing with its colour's filament.
TEST_P(VariantTest, ColoursStartOnFreshPlates) {
  const SlicerVariant v = GetParam();
  const bool orca = v == SlicerVariant::ORCA;
  std::vector<ThreeMfPart> parts;
  // Only the first Red part's hex counts: "#c91a09" fixes Red as C91A09, and the later "FF0000"
  // entries are ignored.
  for (int i = 0; i < 41; ++i) parts.push_back(part("3001", "Red", i == 0 ? "#c91a09" : "FF0000"));
  parts.push_back(part("3002", "Blue", "0055BF"));
  // The doubled '#' still gives "#F2CD37", as the filament list checked below shows.
  parts.push_back(part("3003", "Yellow", "##f2cd37"));
  fs::path out = dir / "out.3mf";
  ASSERT_TRUE(patch(v, parts, out));

  auto entries = entry_map(out);
  std::set<long long> expected_objects;
  // 43 parts give objects 4, 6, …, 88.
  for (int k = 0; k < 43; ++k) expected_objects.insert(object_of(k));
  std::set<long long> written;
  for (const auto& [name, data] : entries) {
    // 16 is the length of "3D/Objects/part_"; stoll stops at ".model".
    if (name.rfind("3D/Objects/part_", 0) == 0) written.insert(std::stoll(name.substr(16)));
  }
  EXPECT_EQ(written, expected_objects);

  const std::string& project = entries.at("Metadata/project_settings.config");
  EXPECT_EQ(between(project, "\"filament_colour\"", "]"),
            "\"filament_colour\": [\n        \"#C91A09\",\n        \"#0055BF\",\n        \"#F2CD37\"\n    ]");

  // Plates by position: plate 1 at the origin, plate 2 one stride right, plate 3 one stride down.
  const std::string& model = entries.at("3D/3dmodel.model");
  struct Where {
    int part;
    double x0, y0;  // its plate's origin
    int filament;
  };
  pugi::xml_document settings;
  ASSERT_TRUE(settings.load_string(entries.at("Metadata/model_settings.config").c_str()));
  // Part 40, the 41st red one, still shares plate 1. Blue starts plate 2 one stride right, and
  // yellow starts plate 3 one stride down, as in a grid two plates wide.
  for (const Where& w :
       {Where{0, 0, 0, 1}, Where{40, 0, 0, 1}, Where{41, 307.2, 0, 2}, Where{42, 0, -307.2, 3}}) {
    auto [x, y] = item_translation(model, object_of(w.part));
    // A 3 mm margin: each item's origin must be more than 3 mm inside its 256 mm plate.
    EXPECT_GT(x, w.x0 + 3) << w.part;
    EXPECT_LT(x, w.x0 + 253) << w.part;
    EXPECT_GT(y, w.y0 + 3) << w.part;
    EXPECT_LT(y, w.y0 + 253) << w.part;
    auto object = settings.child("config").find_child_by_attribute("object", "id",
                                                                   std::to_string(object_of(w.part)).c_str());
    EXPECT_EQ(object.find_child_by_attribute("metadata", "key", "extruder").attribute("value").as_int(),
              w.filament)
        << w.part;
  }
  // Each plate named for its colour, listing its objects.
  std::vector<std::pair<std::string, std::size_t>> plates;
  for (auto plate : settings.child("config").children("plate"))
    plates.emplace_back(
        plate.find_child_by_attribute("metadata", "key", "plater_name").attribute("value").value(),
        std::distance(plate.children("model_instance").begin(), plate.children("model_instance").end()));
  EXPECT_EQ(plates,
            (std::vector<std::pair<std::string, std::size_t>>{{"Red", 41}, {"Blue", 1}, {"Yellow", 1}}));
  // Part 41 is object 86, and its mesh is object 85 in part_86.model; 85 in hex is 55, the start
  // of the UUID.
  EXPECT_NE(model.find("<component p:path=\"/3D/Objects/part_86.model\" objectid=\"85\" p:UUID=\"00000055-"),
            std::string::npos);

  // The log must match line for line: Orca reports the plate count, Bambu does not, and their save
  // messages differ.
  std::vector<std::string> expected_log = {
      orca ? "INFO root: patch_3mf_orca: 43 parts, 3 colors, 3 plates"
           : "INFO root: patch_3mf_bambu: 43 parts, 3 colors",
      orca ? "INFO root: Orca 3MF saved: " + out.string() + " (43 parts, 3 colors)"
           : "INFO root: Bambu 3MF saved: " + out.string() + " (43 parts assigned)"};
  EXPECT_EQ(log.lines(), expected_log);
  EXPECT_TRUE(leftovers().empty());

  // Reading the package back with lib3mf checks that all 43 component objects resolve to their
  // part files.
  auto view = read_with_lib3mf(out);
  EXPECT_EQ(view.error, "");
  EXPECT_EQ(view.components_objects, 43);
  EXPECT_EQ(view.unresolved_components, 0);
  EXPECT_EQ(view.build_items, 43);
}

// What a project may hold: 16 filaments, 36 plates; the parts past either
// are not placed, and a warning says where the project ran out.
TEST_P(VariantTest, ProjectLimits) {
  const SlicerVariant v = GetParam();
  // Bambu's warning puts "part " before the number; Orca's does not.
  const std::string ran_out = v == SlicerVariant::ORCA ? "WARNING root: Ran out of plates at "
                                                       : "WARNING root: Ran out of plates at part ";
  // A flat part too large to share a plate with another.
  write_file(dir / "large.stl", binary_stl({{0, 0, 0, 200, 0, 0, 0, 200, 1}}));
  struct Case {
    const char* what;
    int colors, per_colour;
    std::string stl;
    std::size_t plates, filaments;
    std::string warning;
  };
  // Seventeen colours hit the 16-filament limit, which ends at 16 plates. Thirty-seven large parts
  // of one colour need one plate each and stop at 36.
  for (const Case& c : {Case{"17 colours", 17, 1, "part.stl", 16, 16, ran_out + "16"},
                        Case{"37 large parts", 1, 37, "large.stl", 36, 1, ran_out + "36"}}) {
    SCOPED_TRACE(c.what);
    log.clear();
    std::vector<ThreeMfPart> parts;
    for (int k = 0; k < c.colors; ++k)
      for (int i = 0; i < c.per_colour; ++i)
        parts.push_back(
            part("p" + std::to_string(k), "C" + std::to_string(k), fmt::format("{:06X}", k), c.stl));
    fs::path out = dir / "limits.3mf";
    ASSERT_TRUE(patch(v, parts, out));
    // Exactly one warning is expected, not one per part left unplaced.
    EXPECT_EQ(log.matching("WARNING"), std::vector<std::string>{c.warning});
    auto entries = entry_map(out);
    pugi::xml_document settings;
    ASSERT_TRUE(settings.load_string(entries.at("Metadata/model_settings.config").c_str()));
    auto plates = settings.child("config").children("plate");
    EXPECT_EQ(static_cast<std::size_t>(std::distance(plates.begin(), plates.end())), c.plates);
    const auto project = nlohmann::json::parse(entries.at("Metadata/project_settings.config"));
    EXPECT_EQ(project["filament_colour"].size(), c.filaments);
    EXPECT_EQ(project["filament_settings_id"].size(), c.filaments);
    // wipe_tower_x holds one place per plate.
    EXPECT_EQ(project["wipe_tower_x"].size(), c.plates);
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, VariantTest, ::testing::Values(SlicerVariant::ORCA, SlicerVariant::BAMBU),
                         [](const auto& info) {
                           return info.param == SlicerVariant::ORCA ? "Orca" : "Bambu";
                         });

// ---------------------------------------------------------------------------

TEST_F(PatchTest, NamesAreWrittenLiterally) {
  struct Case {
    std::string given;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"Tile <1x2> & 'Grille'", "Tile _1x2_ _ _Grille_"},
      {"back\\slash \"quoted\"", "back_slash _quoted_"},
      {"$1 and \\1 and $&", "$1 and _1 and $_"},
      {"Brique 2×4 — é", "Brique 2×4 — é"},
      {"", "12"},  // no name: its object's id
  };
  std::vector<ThreeMfPart> parts;
  for (const auto& c : cases) parts.push_back(part(c.given, "Red", "C91A09"));
  fs::path out = dir / "names.3mf";
  ASSERT_TRUE(core::patch_3mf_bambu(parts, out.string()));
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(entry_map(out).at("Metadata/model_settings.config").c_str()));
  for (std::size_t k = 0; k < cases.size(); ++k) {
    auto obj = doc.child("config").find_child_by_attribute(
        "object", "id", std::to_string(object_of(static_cast<int>(k))).c_str());
    ASSERT_TRUE(obj) << k;
    // The name appears twice, on the object and on its part, and both must carry the same
    // rewritten text.
    EXPECT_EQ(std::string(obj.find_child_by_attribute("metadata", "key", "name").attribute("value").value()),
              cases[k].written);
    EXPECT_EQ(
        std::string(
            obj.child("part").find_child_by_attribute("metadata", "key", "name").attribute("value").value()),
        cases[k].written);
  }
}

// A part 300 mm long fits the 256 mm bed only turned by 40 degrees: its item
// turns it so (the sine and cosine to 4 decimals), and the turned part keeps
// the margin inside its plate.
TEST_F(PatchTest, ALongPartIsWrittenTurned) {
  // A wedge 300 mm along X, 20 mm along Y and 5 mm high, longer than the 256 mm bed in either axis
  // direction.
  write_file(dir / "long.stl", binary_stl({{0, 0, 0, 300, 0, 0, 0, 20, 0},
                                           {0, 0, 0, 0, 0, 5, 300, 0, 0},
                                           {300, 0, 0, 0, 0, 5, 0, 20, 0},
                                           {0, 0, 0, 0, 20, 0, 0, 0, 5}}));
  fs::path out = dir / "long.3mf";
  ASSERT_TRUE(patch(SlicerVariant::ORCA, {part("long", "Red", "C91A09", "long.stl")}, out));
  const std::string tag = between(entry_map(out).at("3D/3dmodel.model"),
                                  "<item objectid=\"" + std::to_string(object_of(0)) + "\"", ">");
  const auto t0 = tag.find("transform=\"") + 11;
  const std::string transform = tag.substr(t0, tag.find('"', t0) - t0);
  // 0.766 and 0.6428 are cos 40° and sin 40° to four decimals; the nine numbers are the rotation,
  // and the translation follows.
  const std::string turn = "0.766 0.6428 0 -0.6428 0.766 0 0 0 1 ";
  ASSERT_EQ(transform.substr(0, turn.size()), turn);
  std::istringstream in(transform.substr(turn.size()));
  double x = 0, y = 0, z = 1;
  in >> x >> y >> z;
  // The mesh is written centred: 300 x 20 mm about the item's origin.
  const double half_x = 0.766 * 150 + 0.6428 * 10, half_y = 0.6428 * 150 + 0.766 * 10;
  EXPECT_GE(x - half_x, 3.0);
  EXPECT_LE(x + half_x, 253.0);
  EXPECT_GE(y - half_y, 3.0);
  EXPECT_LE(y + half_y, 253.0);
  EXPECT_EQ(z, 0.0);
}

// A part whose STL gives no triangles leaves the project: no template
// placeholder mesh may stand in under its name.
TEST_F(PatchTest, UnreadableStlIsLeftOut) {
  for (const auto v : {SlicerVariant::ORCA, SlicerVariant::BAMBU}) {
    SCOPED_TRACE(v == SlicerVariant::ORCA ? "orca" : "bambu");
    // The unreadable middle part gets no id: the third part takes object 6, so part_8 must not
    // exist.
    const std::vector<ThreeMfPart> parts = {part("first", "Red", "C91A09"),
                                            part("second", "Red", "C91A09", "empty.stl"),
                                            part("third", "Red", "C91A09")};
    const fs::path out = dir / "left_out.3mf";
    log.clear();
    const core::PatchResult written = v == SlicerVariant::ORCA ? core::patch_3mf_orca(parts, out.string())
                                                               : core::patch_3mf_bambu(parts, out.string());
    ASSERT_TRUE(written);
    EXPECT_EQ(written.left_out,
              (std::vector<core::LeftOutPart>{{"second", "Red", "file too short for an STL (83 bytes)"}}));
    EXPECT_EQ(log.matching("left out").size(), 1u);

    auto entries = entry_map(out);
    const std::string& model = entries.at("3D/3dmodel.model");
    const std::string& settings = entries.at("Metadata/model_settings.config");
    // The readable parts are objects 4 and 6; neither the template's object
    // (2) nor its placeholder mesh is left.
    EXPECT_TRUE(entries.count("3D/Objects/part_4.model"));
    EXPECT_TRUE(entries.count("3D/Objects/part_6.model"));
    EXPECT_FALSE(entries.count("3D/Objects/part_8.model"));
    for (const auto& [name, text] : entries) EXPECT_FALSE(name.starts_with("3D/Objects/object_")) << name;
    // The template's own object 2 is gone from the model, the build and the settings, so nothing
    // stands in for the missing part.
    EXPECT_EQ(model.find("<object id=\"2\""), std::string::npos);
    EXPECT_EQ(model.find("<item objectid=\"2\""), std::string::npos);
    EXPECT_EQ(settings.find("<object id=\"2\""), std::string::npos);
    EXPECT_EQ(settings.find("value=\"second\""), std::string::npos);
    EXPECT_NE(settings.find("value=\"first\""), std::string::npos);
    EXPECT_NE(settings.find("value=\"third\""), std::string::npos);

    auto view = read_with_lib3mf(out);
    EXPECT_EQ(view.error, "");
    // Two component objects and two build items remain, one for each readable part.
    EXPECT_EQ(view.components_objects, 2);
    EXPECT_EQ(view.unresolved_components, 0);
    EXPECT_EQ(view.build_items, 2);
  }
}

// The writer takes a part's mesh from the read that measured its footprint
// where that read kept it, and reads the STL again where not (memory did not
// allow it): the package is the same either way, pictures and all. Parts
// of one file share one read.
TEST_F(PatchTest, KeptMeshesWriteWhatAnotherReadWrites) {
  write_file(dir / "ascii.stl",
             "solid s\n facet normal 0 0 1\n  outer loop\n   vertex 1.23456 0 0\n   vertex 20 0.00005 0\n"
             "   vertex 0 12.5 3.33333\n  endloop\n endfacet\nendsolid s\n");
  const std::vector<ThreeMfPart> parts{part("a", "Red", "C91A09"), part("b", "Red", "C91A09", "ascii.stl"),
                                       part("c", "Blue", "0055BF")};
  // Parts a and c name the same STL and so share one mesh pointer; b names another file and gets
  // its own.
  const std::vector<core::PartFootprint> read = core::part_footprints(parts);
  ASSERT_EQ(read.size(), 3u);
  for (const core::PartFootprint& r : read) ASSERT_TRUE(r.footprint && r.mesh);
  EXPECT_EQ(read[0].mesh, read[2].mesh);
  EXPECT_NE(read[0].mesh, read[1].mesh);

  core::ProjectPlan plan;
  plan.parts = parts;
  // Colours pair a name with its hex, in filament order.
  plan.colors = {{"Red", "C91A09"}, {"Blue", "0055BF"}};
  for (const core::PartFootprint& r : read) {
    plan.footprints.push_back(*r.footprint);
    plan.meshes.push_back(r.mesh);
  }
  // Plate 0 holds parts a and b, with b turned 90 degrees; plate 1 holds c alone at the bed's
  // centre.
  plan.plates = {{0, {{0, 100, 100, 0}, {1, 140, 100, 90}}, false}, {1, {{2, 128, 128, 0}}, false}};
  const fs::path kept = dir / "kept.3mf", again = dir / "again.3mf";
  ASSERT_TRUE(core::write_3mf_project(SlicerVariant::ORCA, plan, kept.string()));
  // A null entry and an index past the end both make the writer read that part's STL again.
  plan.meshes = {nullptr, read[1].mesh};  // a and c (past the end) read again
  ASSERT_TRUE(core::write_3mf_project(SlicerVariant::ORCA, plan, again.string()));
  // Every entry, pictures included, must be byte for byte the same whichever way the meshes were
  // obtained.
  EXPECT_EQ(core::detail::read_zip_entries(kept), core::detail::read_zip_entries(again));
}

TEST_F(PatchTest, NoReadableStlWritesNothing) {
  const fs::path out = dir / "none.3mf";
  // Every part is refused: empty.stl is too short, and gone.stl does not exist, so its reason is
  // the system's message.
  const core::PatchResult written = core::patch_3mf_orca(
      {part("a", "Red", "C91A09", "empty.stl"), part("b", "Blue", "0055BF", "gone.stl")}, out.string());
  EXPECT_FALSE(written);
  EXPECT_EQ(written.failure, "No part has a readable STL");
  EXPECT_EQ(written.left_out,
            (std::vector<core::LeftOutPart>{{"a", "Red", "file too short for an STL (83 bytes)"},
                                            {"b", "Blue", "No such file or directory"}}));
  EXPECT_EQ(log.matching("ERROR"),
            std::vector<std::string>{"ERROR root: patch_3mf_orca: no part has a readable STL"});
  // Nothing is written, and no temporary file is left.
  EXPECT_FALSE(fs::exists(out));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(PatchTest, NothingToAssignWritesNothing) {
  fs::path out = dir / "none.3mf";
  // An empty part list fails before any template is read.
  EXPECT_FALSE(core::patch_3mf_orca({}, out.string()));
  EXPECT_EQ(log.matching("ERROR"), std::vector<std::string>{"ERROR root: No assignments made"});
  EXPECT_FALSE(fs::exists(out));
}

// What the writer takes from a template: the first object on its first plate
// is copied for every part; the template's other objects and plates go.
TEST_F(PatchTest, TemplateShapes) {
  const auto shipped = entry_map(template_file(SlicerVariant::BAMBU));
  const std::string& model = shipped.at("3D/3dmodel.model");
  const std::string& settings = shipped.at("Metadata/model_settings.config");
  // Returns a copy with the first occurrence replaced. A missing anchor is reported as a test
  // failure, so a change to the shipped template shows up here rather than as a silent no-op.
  auto replaced = [](std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    if (at == std::string::npos) {
      ADD_FAILURE() << "no " << from;
    } else {
      text.replace(at, from.size(), to);
    }
    return text;
  };
  // A second object on a second plate, as an older template had many.
  const std::string two_model = replaced(
      replaced(
          model, " </resources>",
          "  <object id=\"20\" type=\"model\"><components><component p:path=\"/3D/Objects/object_1.model\" "
          "objectid=\"1\"/></components></object>\n </resources>"),
      " </build>", "  <item objectid=\"20\" transform=\"1 0 0 0 1 0 0 0 1 400 100 0\"/>\n </build>");
  // Plate 2, listing object 20, goes before </config>, and object 20's own settings go before the
  // first plate.
  const std::string two_settings =
      replaced(replaced(settings, "</config>",
                        "  <plate>\n    <metadata key=\"plater_id\" value=\"2\"/>\n    <model_instance>\n"
                        "      <metadata key=\"object_id\" value=\"20\"/>\n      <metadata "
                        "key=\"identify_id\" value=\"9\"/>\n"
                        "    </model_instance>\n  </plate>\n</config>"),
               "  <plate>",
               "  <object id=\"20\">\n    <metadata key=\"name\" value=\"old slot\"/>\n    <part id=\"1\">\n"
               "      <metadata key=\"name\" value=\"old slot\"/>\n    </part>\n  </object>\n  <plate>");
  struct Case {
    const char* what;
    std::string model, settings;
    std::string error;  // empty: written
  };
  // Each failing case removes one thing the writer needs from the first plate's object. The
  // expected message names that thing.
  const std::vector<Case> cases = {
      {"two objects on two plates", two_model, two_settings, ""},
      {"no plate", model, "<config>\n</config>\n",
       "The template holds no object to copy: its plate settings list no plate"},
      {"an empty plate", model, replaced(settings, "<metadata key=\"object_id\" value=\"2\"/>", ""),
       "The template holds no object to copy: its first plate lists no object"},
      {"no object in the model", replaced(model, "<object id=\"2\"", "<object id=\"3\""), settings,
       "The template holds no object to copy: its model has no object 2"},
      {"an item without a transform", replaced(model, "transform=\"1 0 0 0 1 0 0 0 1 128 128 0\"", ""),
       settings, "The template holds no object to copy: its object's build item has no transform"},
      {"a component without a part file", replaced(model, "p:path=", "path="), settings,
       "The template holds no object to copy: its object's component names no part file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log.clear();
    fs::path tpl = make_template(SlicerVariant::BAMBU, {{"3D/3dmodel.model", c.model},
                                                        {"Metadata/model_settings.config", c.settings}});
    fs::path out = dir / "shape.3mf";
    // The output is removed first, so the check that no file exists after a failure means
    // something.
    fs::remove(out);
    const core::PatchResult written = core::patch_3mf_bambu(
        {part("a", "Red", "C91A09"), part("b", "Blue", "0055BF")}, out.string(), tpl.string());
    if (!c.error.empty()) {
      EXPECT_FALSE(written);
      EXPECT_EQ(written.failure, c.error);
      EXPECT_FALSE(fs::exists(out));
      // check_template must refuse the same templates the writer refuses.
      EXPECT_THROW(core::detail::check_template(tpl), core::Error);
      continue;
    }
    ASSERT_TRUE(written) << written.failure;
    EXPECT_NO_THROW(core::detail::check_template(tpl));
    auto entries = entry_map(out);
    // Only the first plate's first object is copied; object 20 and its "old slot" name must not
    // reach the output.
    EXPECT_EQ(entries.at("3D/3dmodel.model").find("objectid=\"20\""), std::string::npos);
    EXPECT_EQ(entries.at("Metadata/model_settings.config").find("old slot"), std::string::npos);
    // Ids go on from the template's highest.
    EXPECT_TRUE(entries.count("3D/Objects/part_22.model"));
    EXPECT_TRUE(entries.count("3D/Objects/part_24.model"));
    auto view = read_with_lib3mf(out);
    EXPECT_EQ(view.error, "");
    EXPECT_EQ(view.components_objects, 2);
    EXPECT_EQ(view.unresolved_components, 0);
  }
}

// The project settings follow the project: every filament list as long as
// its colours, the lists of pairs and of process, filaments and printer to
// match, a wipe tower place per plate; the rest as the template has it.
TEST(ProjectSettings, FitTheFilamentsAndPlates) {
  const std::string shipped =
      entry_map(template_file(SlicerVariant::ORCA)).at("Metadata/project_settings.config");
  const nlohmann::json before = nlohmann::json::parse(shipped);
  ASSERT_EQ(before["filament_colour"].size(), 9u);
  const nlohmann::json after =
      nlohmann::json::parse(core::detail::fit_project_settings(shipped, {"C91A09", "0055BF", "F2CD37"}, 2));
  EXPECT_EQ(after["filament_colour"], nlohmann::json({"#C91A09", "#0055BF", "#F2CD37"}));
  for (const auto& [key, value] : before.items()) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(after.contains(key));
    if (key == "filament_colour") continue;
    // Scalars, one-element arrays and the bed geometry stay as the template has them; the wipe
    // tower lists are skipped here because they follow the plate count.
    if (!value.is_array() || value.size() == 1 || key == "printable_area" || key == "bed_exclude_area") {
      if (key != "wipe_tower_x" && key != "wipe_tower_y") {
        EXPECT_EQ(after[key], value);
      }
      continue;
    }
    if (key == "flush_volumes_matrix") {
      // A 3 × 3 matrix for three filaments, 0 on the diagonal and 280 elsewhere.
      EXPECT_EQ(after[key], nlohmann::json({"0", "280", "280", "280", "0", "280", "280", "280", "0"}));
    } else if (key == "flush_volumes_vector") {
      // Two entries per filament: 6 for three.
      EXPECT_EQ(after[key].size(), 6u);
    } else if (key == "inherits_group" || key == "different_settings_to_system") {
      // These lists hold two more entries than the filaments: 5 for three.
      EXPECT_EQ(after[key].size(), 5u);
    } else {
      // Other per-filament lists keep the template's first three entries.
      EXPECT_EQ(after[key], nlohmann::json({value[0], value[1], value[2]}));
    }
  }
  EXPECT_EQ(after["wipe_tower_x"].size(), 2u);

  // A byte-order mark stays; settings without filament colours stay as they are; not JSON is an error.
  const std::string bom = "\xEF\xBB\xBF";
  // The byte-order mark survives at the start of the rewritten text.
  EXPECT_TRUE(core::detail::fit_project_settings(bom + shipped, {"FFFFFF"}, 1).starts_with(bom + "{"));
  const std::string plain = "{ \"layer_height\": \"0.2\", \"filament_colour\": [] }";
  // An empty filament_colour list leaves the text unchanged, byte for byte.
  EXPECT_EQ(core::detail::fit_project_settings(plain, {"FFFFFF"}, 1), plain);
  // A top-level array and truncated JSON both raise Error.
  EXPECT_THROW(core::detail::fit_project_settings("[1, 2]", {"FFFFFF"}, 1), core::Error);
  EXPECT_THROW(core::detail::fit_project_settings("{ \"a\": ", {"FFFFFF"}, 1), core::Error);
}

// Entries copied, left out and rewritten: the template's pictures give way
// to the project's own, its prepared mesh goes, its other entries stay.
TEST_F(PatchTest, TemplateEntriesPassThrough) {
  fs::path tpl = make_template(
      SlicerVariant::BAMBU,
      {{"Metadata/plate_1.png", "png"}, {"Metadata/plate_1.PNG", "PNG"}, {"Metadata/notes.txt", "kept"}});
  fs::path out = dir / "out.3mf";
  ASSERT_TRUE(core::patch_3mf_bambu({part("a", "Red", "C91A09")}, out.string(), tpl.string()));
  auto entries = entry_map(out);
  EXPECT_TRUE(entries.at("Metadata/plate_1.png").starts_with("\x89PNG"));
  EXPECT_EQ(entries.at("Metadata/plate_1.PNG"), "PNG");
  EXPECT_EQ(entries.at("Metadata/notes.txt"), "kept");

  // Entry order: the template's, then the new part file and the plate's pictures.
  auto names = entry_names(out);
  auto tpl_names = entry_names(tpl);
  // The template's plate_1.png and its object_ part files drop out of the order; the new part file
  // and both plate pictures follow at the end.
  tpl_names.erase(std::remove(tpl_names.begin(), tpl_names.end(), "Metadata/plate_1.png"), tpl_names.end());
  std::vector<std::string> kept;
  for (const auto& n : tpl_names) {
    if (n.rfind("3D/Objects/object_", 0) != 0) kept.push_back(n);
  }
  kept.push_back("3D/Objects/part_4.model");
  kept.push_back("Metadata/plate_1.png");
  kept.push_back("Metadata/plate_1_small.png");
  EXPECT_EQ(names, kept);
}

// Failures: false, one error line, the previous output left as it was, no
// temporary file left behind.
TEST_F(PatchTest, FailuresLeaveTheOutputAlone) {
  struct Case {
    const char* what;
    std::function<fs::path()> make_template;
    std::string output;
    std::string cause;
  };
  // Each case makes the template, or the output path, fail at a different stage: opening the ZIP,
  // finding entries, decoding text, writing the file and reading the bed.
  const std::vector<Case> cases = {
      {"not a ZIP package",
       [&] {
         write_file(dir / "bad.3mf", "not a zip");
         return dir / "bad.3mf";
       },
       "out.3mf", "Cannot open '" + (dir / "bad.3mf").string() + "' as a ZIP package: Not a zip archive"},
      {"no plate settings",
       [&] {
         return make_template(SlicerVariant::ORCA, {{"Metadata/model_settings.config", std::nullopt}});
       },
       "out.3mf", "The template has no entry 'Metadata/model_settings.config'"},
      {"no main model",
       [&] {
         return make_template(SlicerVariant::ORCA, {{"3D/3dmodel.model", std::nullopt}});
       },
       "out.3mf", "The template has no entry '3D/3dmodel.model'"},
      {"main model not UTF-8",
       [&] {
         // 0xFF never appears in UTF-8 text.
         return make_template(SlicerVariant::ORCA, {{"3D/3dmodel.model", "<model>\xFF</model>"}});
       },
       "out.3mf", "The template entry '3D/3dmodel.model' is not valid UTF-8"},
      {"output folder missing", [&] { return template_file(SlicerVariant::ORCA); }, "no/such/folder/out.3mf",
       ""},
      {"damaged bed",
       [&] {
         std::string settings =
             entry_map(template_file(SlicerVariant::ORCA)).at("Metadata/project_settings.config");
         // The search for "256x0" starts after the printable_area key. The 7 replaced characters
         // include the quotes.
         const std::size_t at = settings.find("\"256x0\"", settings.find("\"printable_area\""));
         settings.replace(at, 7, "\"infx0\"");
         return make_template(SlicerVariant::ORCA, {{"Metadata/project_settings.config", settings}});
       },
       "out.3mf", "The template custom.3mf has a damaged printable_area: \"infx0\" is not a finite number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log.clear();
    // Each case starts from the same previous output, so the check below sees whether this case
    // touched it.
    write_file(dir / "out.3mf", "previous");
    fs::path tpl = c.make_template();
    EXPECT_FALSE(core::patch_3mf_orca({part("a", "Red", "C91A09")}, (dir / c.output).string(), tpl.string()));
    auto errors = log.matching("ERROR");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("ERROR root: patch_3mf_orca failed: ", 0), 0u) << errors[0];
    if (!c.cause.empty()) {
      EXPECT_EQ(errors[0], "ERROR root: patch_3mf_orca failed: " + c.cause);
    }
    // The old output must survive every failure unchanged.
    EXPECT_EQ(read_file(dir / "out.3mf"), "previous");
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(PatchTest, ReplacesAnExistingOutput) {
  fs::path out = dir / "out.3mf";
  write_file(out, "previous");
  // The mode is set explicitly so the check below shows whether replacing the file kept it.
  fs::permissions(out, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(core::create_3mf_orca({part("a", "Red", "C91A09")}, out.string()));
  EXPECT_TRUE(entry_map(out).count("3D/Objects/part_4.model"));
  EXPECT_EQ(fs::status(out).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  fs::path fresh = dir / "fresh.3mf";
  ASSERT_TRUE(core::create_3mf_bambu({part("a", "Red", "C91A09")}, fresh.string()));
  // A new file gets the mode of any new file: 0666 less the umask.
  EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(PatchTest, AStopLeavesTheOldFileAndNoTemporaryFile) {
  fs::path out = dir / "out.3mf";
  write_file(out, "previous");
  core::StopFlag stop;
  // The stop is requested before the call, so the writer stops at its first check and throws
  // Stopped.
  stop.request();
  EXPECT_THROW(core::create_3mf_orca({part("a", "Red", "C91A09"), part("b", "Red", "C91A09")}, out.string(),
                                     {{}, &stop}),
               core::Stopped);
  EXPECT_EQ(read_file(out), "previous");
  EXPECT_TRUE(leftovers().empty());
  // The package writer itself, asked to stop, leaves no file.
  EXPECT_THROW(core::detail::write_zip_entries({{"a.txt", "a"}}, dir / "z.zip", &stop), core::Stopped);
  EXPECT_FALSE(fs::exists(dir / "z.zip"));
}

// The sizes in a package's headers are claims: the reader streams and stops
// at what the package can really hold, with a message that says what is wrong.
TEST(ZipReader, ClaimedSizesAreNotTrusted) {
  TempDir dir;
  const fs::path path = dir / "claims.3mf";
  const std::string entry = "Metadata/model_settings.config";
  // Writes a 1000-byte entry and then overwrites the uncompressed-size field in both of its ZIP
  // headers (offset 22 in the local header, 24 in the central directory) with the claimed size.
  auto with_claim = [&](std::uint32_t claimed) {
    core::detail::write_zip_entries({{entry, std::string(1000, 'x')}}, path);
    std::string bytes = read_file(path);
    auto put = [&](std::size_t at) {
      // ZIP sizes are little-endian, so the lowest byte goes first.
      for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((claimed >> (8 * i)) & 0xFF);
    };
    put(bytes.find("PK\x03\x04") + 22);  // local header: uncompressed size
    put(bytes.find("PK\x01\x02") + 24);  // central directory: uncompressed size
    write_file(path, bytes);
  };
  struct Case {
    std::uint32_t claimed;
    std::string message;
  };
  // 4294967285 is eleven short of 2^32 and gets a message of its own. A claim of 2000 (too large)
  // or 10 (too small) gets only the common prefix.
  const Case cases[] = {
      {4294967285u,
       "Cannot read entry '" + entry + "': it claims 4294967285 bytes, more than the package can hold"},
      {2000, "Cannot read entry '" + entry + "': "},
      {10, "Cannot read entry '" + entry + "': "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.claimed);
    with_claim(c.claimed);
    // Both the whole-package reader and the single-entry reader must refuse the claim.
    for (const auto& read : std::vector<std::function<void()>>{[&] { core::detail::read_zip_entries(path); },
                                                               [&] { core::detail::read_zip_entry(path, entry); }}) {
      try {
        read();
        ADD_FAILURE() << "read";
      } catch (const core::Error& e) {
        const std::string text = e.what();
        EXPECT_EQ(text.rfind(c.message, 0), 0u) << text;
        // The message must not end with an empty system error description.
        EXPECT_EQ(text.find("No error"), std::string::npos) << text;
      }
    }
  }
}

TEST(PlateOrigins, FollowTheSlicersGrid) {
  struct Case {
    int plate;
    int plates;
    double bed;
    core::Point2 origin;
  };
  // A 256 mm bed gives a stride of 307.2 mm, and a 350.5 mm bed gives 420. The cases fit a grid
  // ceil(√plates) columns wide, with rows toward -Y. Plate 0 maps to the origin.
  const std::vector<Case> cases = {
      {1, 9, 256, {0, 0}},          {2, 9, 256, {307.2, 0}},  {5, 9, 256, {307.2, -307.2}},
      {9, 9, 256, {614.4, -614.4}}, {3, 4, 256, {0, -307.2}}, {4, 5, 256, {0, -307.2}},
      {4, 5, 350.5, {0, -420}},     {2, 1, 256, {0, -307.2}}, {0, 9, 256, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("plate " + std::to_string(c.plate) + " of " + std::to_string(c.plates));
    core::PlateBed bed{{{0, 0}, {c.bed, 0}, {c.bed, c.bed}, {0, c.bed}}, {}};
    auto o = core::detail::plate_origin(c.plate, c.plates, bed);
    EXPECT_NEAR(o.x, c.origin.x, 1e-9);
    EXPECT_NEAR(o.y, c.origin.y, 1e-9);
  }
}

// The bed comes from the template's project settings; without a printable area, the 256 mm square.
TEST(TemplateBed, FromProjectSettings) {
  struct Case {
    const char* what;
    std::string settings;
    core::Rect2 area;
    std::vector<core::Rect2> excluded;
  };
  const std::vector<Case> cases = {
      {"X1 Carbon",
       R"({"printable_area": ["0x0", "256x0", "256x256", "0x256"], "bed_exclude_area": ["0x0", "18x0", "18x28", "0x28"]})",
       {0, 0, 256, 256},
       {{0, 0, 18, 28}}},
      {"another printer, no excluded area",
       R"({"printable_area": ["-5x-2.5", "345x-2.5", "345x317.5", "-5x317.5"], "bed_exclude_area": []})",
       {-5, -2.5, 345, 317.5},
       {}},
      {"no printable area", R"({"filament_colour": ["#FFFFFF"]})", {0, 0, 256, 256}, {}},
      {"not JSON", "not json", {0, 0, 256, 256}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A missing printable area, or text that is not JSON, falls back to the 256 mm square.
    core::PlateBed bed = core::bed_from_project_settings(c.settings);
    // Comparing bounding rectangles checks the corners read without depending on their order.
    EXPECT_EQ(core::bounding_rect(bed.printable_area), c.area);
    std::vector<core::Rect2> excluded;
    for (const auto& e : bed.excluded_areas) excluded.push_back(core::bounding_rect(e));
    EXPECT_EQ(excluded, c.excluded);
  }
  // A corner without an 'x' separator is an error even though the text is valid JSON.
  EXPECT_THROW(core::bed_from_project_settings(R"({"printable_area": ["0x0", "256"]})"), core::Error);
}

// A bed that no printer has stops the template, naming it and the setting.
TEST(TemplateBed, DamagedBedsAreRefusedNamingTheSetting) {
  struct Case {
    const char* what;
    std::string printable;  // the corners of printable_area, as JSON
    std::string excluded;   // of bed_exclude_area
    std::string message;    // empty: accepted
  };
  const std::string square = R"(["0x0", "256x0", "256x256", "0x256"])";
  const std::string area = "The template orca.3mf has a damaged printable_area: ";
  const std::string excluded = "The template orca.3mf has a damaged bed_exclude_area: ";
  // Corners must be finite and within 5000 mm of the origin, each side must measure 1 to 5000 mm,
  // and the outline must have 3 or more corners, a nonzero area and a convex shape. A clockwise
  // outline closed by repeating its first corner is accepted, as are a one-corner excluded area
  // and a round octagonal bed.
  const std::vector<Case> cases = {
      {"inf", R"(["0x0", "infx0", "256x256", "0x256"])", "[]", area + R"("infx0" is not a finite number)"},
      {"nan", R"(["0x0", "256x0", "256xnan", "0x256"])", "[]", area + R"("256xnan" is not a finite number)"},
      {"beyond a double", R"(["0x0", "1e400x0", "256x256", "0x256"])", "[]",
       area + R"("1e400x0" is not a finite number)"},
      {"not a point", R"(["0x0", "256", "256x256", "0x256"])", "[]", area + R"("256" is not a point)"},
      {"1e300", R"(["0x0", "1e300x0", "1e300x256", "0x256"])", "[]",
       area + "the corner 1e+300x0 lies more than 5000 mm from the origin"},
      {"6 m wide", R"(["-3000x0", "3000x0", "3000x256", "-3000x256"])", "[]",
       area + "it measures 6000 x 256 mm (each side must be 1 to 5000 mm)"},
      {"a line", R"(["0x0", "256x0", "0x0", "256x0"])", "[]",
       area + "it measures 256 x 0 mm (each side must be 1 to 5000 mm)"},
      {"too few corners", R"(["0x0", "256x256"])", "[]", area + "it has fewer than 3 corners"},
      {"no area", R"(["0x0", "128x128", "256x256"])", "[]", area + "it has no area"},
      {"not convex", R"(["0x0", "256x0", "256x256", "128x64", "0x256"])", "[]", area + "it is not convex"},
      {"a star", R"(["0x0", "200x100", "0x200", "100x0", "100x200"])", "[]", area + "it is not convex"},
      {"excluded inf", square, R"(["0x0", "18x0", "18xinf", "0x28"])",
       excluded + R"("18xinf" is not a finite number)"},
      {"excluded far away", square, R"(["0x0", "-1e19x0", "0x28"])",
       excluded + "the corner -1e+19x0 lies more than 5000 mm from the origin"},
      {"clockwise, closed, an excluded area of none", R"(["0x0", "0x256", "256x256", "256x0", "0x0"])",
       R"(["0x0"])", ""},
      {"round",
       R"(["150x0", "106.07x106.07", "0x150", "-106.07x106.07", "-150x0", "-106.07x-106.07", "0x-150", "106.07x-106.07"])",
       "[]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both settings go into one JSON object, and the template name "orca.3mf" appears in every
    // message.
    const std::string settings =
        R"({"printable_area": )" + c.printable + R"(, "bed_exclude_area": )" + c.excluded + "}";
    try {
      core::bed_from_project_settings(settings, "orca.3mf");
      EXPECT_EQ(c.message, "") << "accepted";
    } catch (const core::Error& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace tessaloom::test
