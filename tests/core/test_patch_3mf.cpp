// The template patcher: slot assignment, names, colours, messages, the slot
// cache, failures and the removal of unused slots.
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

#include "core/error.h"
#include "core/patch_3mf.h"
#include "core/patch_3mf_internal.h"
#include "patch_3mf_test_util.h"

namespace tessaloom::test {
namespace {

using core::SlicerVariant;
using core::ThreeMfPart;
using Entries = std::vector<std::pair<std::string, std::string>>;

// Runs the variant's patcher. Without a template path it passes nullopt and leaves the choice of
// template to the patcher.
bool patch(SlicerVariant v, const std::vector<ThreeMfPart>& parts, const fs::path& out,
           const std::optional<fs::path>& tpl = std::nullopt) {
  std::optional<std::string> t;
  if (tpl) t = tpl->string();
  return v == SlicerVariant::ORCA ? core::patch_3mf_orca(parts, out.string(), t)
                                  : core::patch_3mf_bambu(parts, out.string(), t);
}

// Object id of slot k in the shipped templates.
long long slot_object(int k) {
  // Slot 0 is object 2, slot 40 is object 82 (hence part_82.model below), and slot 120 is object
  // 242.
  return 2LL * (k + 1);
}

class PatchTest : public ::testing::Test {
 protected:
  // Under umask 027 a new file gets 0666 & ~027 = 0640, owner read-write and group read. Both slot
  // caches are cleared because a cache lasts the whole process. empty.stl is 83 bytes, one short
  // of the 84 that a binary STL's 80-byte header and 4-byte triangle count need.
  void SetUp() override {
    // Files are made under umask 027, so that a new file's mode shows whether
    // it follows the umask or a fixed mode.
    previous_umask = ::umask(027);
    core::_clear_slot_cache(SlicerVariant::ORCA);
    core::_clear_slot_cache(SlicerVariant::BAMBU);
    write_file(dir / "part.stl", tetrahedron_stl(10.0f));
    write_file(dir / "empty.stl", std::string(83, 'x'));  // too short: no triangles
  }
  void TearDown() override {
    core::_clear_slot_cache(SlicerVariant::ORCA);
    core::_clear_slot_cache(SlicerVariant::BAMBU);
    ::umask(previous_umask);
  }
  mode_t previous_umask = 0;

  // Builds a ThreeMfPart in field order: name, STL path under the test folder, hex, colour name,
  // then 1.
  ThreeMfPart part(const std::string& name, const std::string& colour, const std::string& hex,
                   const std::string& stl = "part.stl") {
    return ThreeMfPart{name, (dir / stl).string(), hex, colour, 1};
  }

  // The shipped template with some entries replaced, added (at the end) or removed (empty optional).
  fs::path make_template(SlicerVariant v,
                         const std::vector<std::pair<std::string, std::optional<std::string>>>& edits,
                         const std::string& file = "custom.3mf") {
    // Only the first entry with a matching name is replaced or erased. A name not found is
    // appended at the end, or ignored when the edit removes it.
    Entries entries = core::_read_zip_entries(template_file(v));
    for (const auto& edit : edits) {
      // Not a structured binding: Clang 14 cannot capture one in a lambda.
      const std::string& name = edit.first;
      const std::optional<std::string>& data = edit.second;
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
    core::_write_zip_entries(entries, path);
    return path;
  }

  // Files in the test folder other than the fixtures: what a call left behind.
  std::vector<std::string> leftovers() {
    // Any file whose name contains ".tmp" counts, so a temporary file left by a failed or stopped
    // write shows up here.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      std::string name = e.path().filename().string();
      if (name.find(".tmp") != std::string::npos) out.push_back(name);
    }
    return out;
  }

  TempDir dir;
  LogCapture log;
};

// Returns text from the first `from` through the first `to` after it, both included. A missing
// `from` gives a marker string so comparisons fail readably, and a missing `to` gives the rest of
// the text.
std::string between(const std::string& text, const std::string& from, const std::string& to) {
  auto a = text.find(from);
  if (a == std::string::npos) return "<missing " + from + ">";
  auto b = text.find(to, a);
  return text.substr(a, b == std::string::npos ? std::string::npos : b + to.size() - a);
}

// The translation (x, y) of the build item of object `id`.
std::pair<double, double> item_translation(const std::string& model, long long id) {
  // A 3MF transform holds twelve numbers, a 3x4 matrix whose last three are the translation, so
  // m[9] and m[10] are x and y. The -1e9 fallback lies outside every plate bound the tests check.
  std::string tag = between(model, "<item objectid=\"" + std::to_string(id) + "\"", ">");
  auto t0 = tag.find("transform=\"");
  if (t0 == std::string::npos) return {-1e9, -1e9};
  t0 += 11;
  std::istringstream in(tag.substr(t0, tag.find('"', t0) - t0));
  std::vector<double> m{std::istream_iterator<double>(in), std::istream_iterator<double>()};
  return m.size() == 12 ? std::pair{m[9], m[10]} : std::pair{-1e9, -1e9};
}

// ---------------------------------------------------------------------------

class VariantTest : public PatchTest, public ::testing::WithParamInterface<SlicerVariant> {};

// 41 parts of one colour, then one each of two others: whole plates per colour,
// the first entry fixes a colour's hex, and the filament list is written one a line.
TEST_P(VariantTest, ColoursStartOnFreshPlates) {
  // Slots 0..39 make plate 1, so 41 Red parts fill plate 1 and slot 40 on plate 2. Blue starts
  // fresh on plate 3 (slot 80), and Yellow on plate 4 (slot 120). The first Red hex "#c91a09" is
  // written "#C91A09" and the later "FF0000" is ignored, while "##f2cd37" still reads as F2CD37.
  // The filament list has one entry per plate: Red twice, Blue, Yellow, then white up to nine.
  const SlicerVariant v = GetParam();
  const bool orca = v == SlicerVariant::ORCA;
  std::vector<ThreeMfPart> parts;
  for (int i = 0; i < 41; ++i) parts.push_back(part("3001", "Red", i == 0 ? "#c91a09" : "FF0000"));
  parts.push_back(part("3002", "Blue", "0055BF"));
  parts.push_back(part("3003", "Yellow", "##f2cd37"));
  fs::path out = dir / "out.3mf";
  ASSERT_TRUE(patch(v, parts, out));

  auto entries = entry_map(out);
  std::set<long long> expected_slots;
  for (int k = 0; k <= 40; ++k) expected_slots.insert(slot_object(k));
  expected_slots.insert(slot_object(80));
  expected_slots.insert(slot_object(120));
  std::set<long long> written;
  for (const auto& [name, data] : entries) {
    // "3D/Objects/part_" is 16 characters, and stoll stops at ".model", leaving the object id.
    if (name.rfind("3D/Objects/part_", 0) == 0) written.insert(std::stoll(name.substr(16)));
  }
  EXPECT_EQ(written, expected_slots);

  const std::string& project = entries.at("Metadata/project_settings.config");
  EXPECT_EQ(between(project, "\"filament_colour\"", "]"),
            "\"filament_colour\": [\n"
            "        \"#C91A09\",\n        \"#C91A09\",\n        \"#0055BF\",\n        \"#F2CD37\",\n"
            "        \"#FFFFFF\",\n        \"#FFFFFF\",\n        \"#FFFFFF\",\n        \"#FFFFFF\",\n"
            "        \"#FFFFFF\"\n    ]");
  // The template's indentation before the key stays.
  EXPECT_NE(project.find("\n    \"filament_colour\": [\n"), std::string::npos);

  // Both variants place each used item on its own plate (the 8.7 mm
  // tetrahedra together in the middle of it): plate 2 begins at x = 307.2,
  // plate 4 at y = -307.2.
  const std::string& model = entries.at("3D/3dmodel.model");
  auto translation = [&](long long id) { return item_translation(model, id); };
  struct Where {
    int slot;
    double x0, y0;  // the plate's origin
  };
  // The bounds are 3 mm and 253 mm from the plate origin: a 3 mm margin on the 256 mm bed. Plates
  // run three to a row, 307.2 mm apart.
  for (const Where& w :
       {Where{0, 0, 0}, Where{39, 0, 0}, Where{40, 307.2, 0}, Where{80, 614.4, 0}, Where{120, 0, -307.2}}) {
    auto [x, y] = translation(slot_object(w.slot));
    EXPECT_GT(x, w.x0 + 3) << w.slot;
    EXPECT_LT(x, w.x0 + 253) << w.slot;
    EXPECT_GT(y, w.y0 + 3) << w.slot;
    EXPECT_LT(y, w.y0 + 253) << w.slot;
  }
  EXPECT_NE(model.find("<component p:path=\"/3D/Objects/part_82.model\" objectid=\"820000\" p:UUID="),
            std::string::npos);

  const std::string name = orca ? "patch_3mf_orca" : "patch_3mf_bambu";
  // The Orca log counts the template's slots: nine plates of 40 give 360.
  std::vector<std::string> expected_log = {
      orca ? "INFO root: patch_3mf_orca: 43 parts, 3 colors, 360 slots"
           : "INFO root: patch_3mf_bambu: 43 parts, 3 colors",
      orca ? "INFO root: Orca 3MF saved: " + out.string() + " (43 parts, 3 colors)"
           : "INFO root: Bambu 3MF saved: " + out.string() + " (43 parts assigned)"};
  EXPECT_EQ(log.lines(), expected_log);
  EXPECT_TRUE(leftovers().empty());
}

// Ten colours: nine plates, the tenth colour finds no slot.
TEST_P(VariantTest, TenthColourRunsOutOfSlots) {
  // Each colour takes its own plate, so colours 0..8 use slots 0, 40, ..., 320, and colour 9 would
  // need slot 360, past the last slot (359). The filament list therefore ends with the ninth
  // colour, "#000008".
  const SlicerVariant v = GetParam();
  std::vector<ThreeMfPart> parts;
  for (int c = 0; c < 10; ++c)
    parts.push_back(part("p" + std::to_string(c), "C" + std::to_string(c), "00000" + std::to_string(c)));
  fs::path out = dir / "ten.3mf";
  ASSERT_TRUE(patch(v, parts, out));
  EXPECT_EQ(
      log.matching("WARNING"),
      std::vector<std::string>{v == SlicerVariant::ORCA ? "WARNING root: Ran out of slots at 360"
                                                        : "WARNING root: Ran out of slots at part 360"});
  auto entries = entry_map(out);
  for (int plate = 0; plate < 9; ++plate) {
    EXPECT_TRUE(entries.count("3D/Objects/part_" + std::to_string(slot_object(plate * 40)) + ".model"))
        << plate;
  }
  EXPECT_NE(entries.at("Metadata/project_settings.config").find("\"#000008\"\n    ]"), std::string::npos);
  EXPECT_EQ(log.matching("saved").size(), 1u);
  EXPECT_NE(
      log.matching("saved")[0].find(v == SlicerVariant::ORCA ? "(9 parts, 10 colors)" : "(9 parts assigned)"),
      std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Variants, VariantTest, ::testing::Values(SlicerVariant::ORCA, SlicerVariant::BAMBU),
                         [](const auto& info) {
                           return info.param == SlicerVariant::ORCA ? "Orca" : "Bambu";
                         });

// ---------------------------------------------------------------------------

TEST_F(PatchTest, NamesAreWrittenLiterally) {
  // Each of < > & ' " and backslash becomes "_", while "$" and non-ASCII text stay. The fifth part
  // has no name, so it takes the object id of slot 4, which is 10. All parts share one colour, so
  // part k lands in slot k.
  struct Case {
    std::string given;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"Tile <1x2> & 'Grille'", "Tile _1x2_ _ _Grille_"},
      {"back\\slash \"quoted\"", "back_slash _quoted_"},
      {"$1 and \\1 and $&", "$1 and _1 and $_"},
      {"Brique 2×4 — é", "Brique 2×4 — é"},
      {"", "10"},  // no name: the slot's object id
  };
  std::vector<ThreeMfPart> parts;
  for (const auto& c : cases) parts.push_back(part(c.given, "Red", "C91A09"));
  fs::path out = dir / "names.3mf";
  ASSERT_TRUE(core::patch_3mf_bambu(parts, out.string()));
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(entry_map(out).at("Metadata/model_settings.config").c_str()));
  for (std::size_t k = 0; k < cases.size(); ++k) {
    auto obj =
        doc.child("config").find_child_by_attribute("object", "id", std::to_string(slot_object(k)).c_str());
    ASSERT_TRUE(obj) << k;
    // The name must appear both on the object's metadata and on its part's metadata.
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
  // Four triangles spanning 300 x 20 x 5 mm; unturned, 300 mm cannot fit the bed.
  write_file(dir / "long.stl", binary_stl({{0, 0, 0, 300, 0, 0, 0, 20, 0},
                                           {0, 0, 0, 0, 0, 5, 300, 0, 0},
                                           {300, 0, 0, 0, 0, 5, 0, 20, 0},
                                           {0, 0, 0, 0, 20, 0, 0, 0, 5}}));
  fs::path out = dir / "long.3mf";
  ASSERT_TRUE(patch(SlicerVariant::ORCA, {part("long", "Red", "C91A09", "long.stl")}, out));
  const std::string tag = between(entry_map(out).at("3D/3dmodel.model"),
                                  "<item objectid=\"" + std::to_string(slot_object(0)) + "\"", ">");
  const auto t0 = tag.find("transform=\"") + 11;
  const std::string transform = tag.substr(t0, tag.find('"', t0) - t0);
  // cos 40° = 0.7660 and sin 40° = 0.6428, written without the trailing zero. Turned, the 300 x 20
  // footprint measures 2 x 121.33 by 2 x 104.08 mm. That is within 250 mm, the bed less both
  // margins.
  const std::string turn = "0.766 0.6428 0 -0.6428 0.766 0 0 0 1 ";
  ASSERT_EQ(transform.substr(0, turn.size()), turn);
  std::istringstream in(transform.substr(turn.size()));
  // z starts at 1, so a translation that fails to parse cannot pass the check for 0.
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

// A part whose STL gives no triangles leaves the project with its slot, as an
// unused slot does: no template placeholder mesh may stand in under its name.
TEST_F(PatchTest, UnreadableStlIsLeftOutWithItsSlot) {
  for (const auto v : {SlicerVariant::ORCA, SlicerVariant::BAMBU}) {
    SCOPED_TRACE(v == SlicerVariant::ORCA ? "orca" : "bambu");
    const std::vector<ThreeMfPart> parts = {part("first", "Red", "C91A09"),
                                            part("second", "Red", "C91A09", "empty.stl"),
                                            part("third", "Red", "C91A09")};
    const fs::path out = dir / "left_out.3mf";
    std::vector<core::LeftOutPart> left_out;
    log.clear();
    // The last argument collects the parts left out; the call still succeeds because two parts are
    // readable.
    ASSERT_TRUE(v == SlicerVariant::ORCA
                    ? core::patch_3mf_orca(parts, out.string(), std::nullopt, nullptr, nullptr, &left_out)
                    : core::patch_3mf_bambu(parts, out.string(), std::nullopt, nullptr, nullptr, &left_out));
    EXPECT_EQ(left_out,
              (std::vector<core::LeftOutPart>{{"second", "Red", "file too short for an STL (83 bytes)"}}));
    EXPECT_EQ(log.matching("left out").size(), 1u);

    auto entries = entry_map(out);
    const std::string& model = entries.at("3D/3dmodel.model");
    const std::string& settings = entries.at("Metadata/model_settings.config");
    // The readable parts take slots 0 and 1 (objects 2 and 4); slot 2 (object
    // 6) stays unused and no template placeholder mesh is left.
    EXPECT_TRUE(entries.count("3D/Objects/part_2.model"));
    EXPECT_TRUE(entries.count("3D/Objects/part_4.model"));
    EXPECT_FALSE(entries.count("3D/Objects/part_6.model"));
    // The shipped template's placeholder meshes are entries named 3D/Objects/object_*. None may
    // survive, either as a mesh or under the left-out part's name.
    for (const auto& [name, text] : entries) EXPECT_FALSE(name.starts_with("3D/Objects/object_")) << name;
    EXPECT_EQ(model.find("<object id=\"6\""), std::string::npos);
    EXPECT_EQ(model.find("<item objectid=\"6\""), std::string::npos);
    EXPECT_EQ(settings.find("<object id=\"6\""), std::string::npos);
    EXPECT_EQ(settings.find("value=\"second\""), std::string::npos);
    EXPECT_NE(settings.find("value=\"first\""), std::string::npos);
    EXPECT_NE(settings.find("value=\"third\""), std::string::npos);

    // The package must load in lib3mf with two component objects, no unresolved component and two
    // build items.
    auto view = read_with_lib3mf(out);
    EXPECT_EQ(view.error, "");
    EXPECT_EQ(view.components_objects, 2);
    EXPECT_EQ(view.unresolved_components, 0);
    EXPECT_EQ(view.build_items, 2);
  }
}

// One STL is too short and the other is missing; the missing one reports the system's error text.
// With nothing readable the call returns false, fills the failure text and writes no file.
TEST_F(PatchTest, NoReadableStlWritesNothing) {
  const fs::path out = dir / "none.3mf";
  std::vector<core::LeftOutPart> left_out;
  std::string failure;
  EXPECT_FALSE(
      core::patch_3mf_orca({part("a", "Red", "C91A09", "empty.stl"), part("b", "Blue", "0055BF", "gone.stl")},
                           out.string(), std::nullopt, nullptr, &failure, &left_out));
  EXPECT_EQ(failure, "No part has a readable STL");
  EXPECT_EQ(left_out, (std::vector<core::LeftOutPart>{{"a", "Red", "file too short for an STL (83 bytes)"},
                                                      {"b", "Blue", "No such file or directory"}}));
  EXPECT_EQ(log.matching("ERROR"),
            std::vector<std::string>{"ERROR root: patch_3mf_orca: no part has a readable STL"});
  EXPECT_FALSE(fs::exists(out));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(PatchTest, NothingToAssignWritesNothing) {
  fs::path out = dir / "none.3mf";
  // An empty parts list fails before any template is read.
  EXPECT_FALSE(core::patch_3mf_orca({}, out.string()));
  EXPECT_EQ(log.matching("ERROR"), std::vector<std::string>{"ERROR root: No assignments made"});
  EXPECT_FALSE(fs::exists(out));

  // A template without slots: the empty list is cached like any other.
  fs::path no_slots =
      make_template(SlicerVariant::BAMBU, {{"Metadata/model_settings.config", "<config>\n</config>\n"}});
  // The custom template has no plate blocks, so it gives an empty slot list. That empty list is
  // cached for Bambu, which makes the next call fail too, without a template path. Three "No
  // assignments made" lines in all.
  EXPECT_FALSE(core::patch_3mf_bambu({part("a", "Red", "C91A09")}, out.string(), no_slots.string()));
  EXPECT_FALSE(core::patch_3mf_bambu({part("a", "Red", "C91A09")}, out.string()));
  EXPECT_EQ(log.matching("No assignments made").size(), 3u);
  EXPECT_FALSE(fs::exists(out));
}

// The slot list comes from the first template that loads, for the rest of the
// process and per variant; the entries always come from the template given.
TEST_F(PatchTest, SlotCacheIsPerVariantAndOutlivesTheTemplate) {
  // One plate, plater 5, with a single instance of object 2.
  const std::string one_slot =
      "<config>\n<plate>\n<metadata key=\"plater_id\" value=\"5\"/>\n<model_instance>\n"
      "<metadata key=\"object_id\" value=\"2\"/>\n<metadata key=\"identify_id\" value=\"7\"/>\n"
      "</model_instance>\n</plate>\n</config>\n";
  fs::path missing = dir / "missing.3mf";
  fs::path out = dir / "out.3mf";

  // A missing template leaves the cache alone.
  EXPECT_FALSE(core::patch_3mf_orca({part("a", "Red", "C91A09")}, out.string(), missing.string()));
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"ERROR root: Orca template not found: " + missing.string()});

  fs::path small =
      make_template(SlicerVariant::ORCA, {{"Metadata/model_settings.config", one_slot}}, "small.3mf");
  ASSERT_TRUE(core::patch_3mf_orca({part("a", "Red", "C91A09")}, out.string(), small.string()));
  // Once the cache is filled, the path passed in is ignored: "anything" still returns the cached
  // slot.
  EXPECT_EQ(core::_load_slots(SlicerVariant::ORCA, "anything"), (std::vector<core::Slot>{{5, 2}}));

  // The shipped template now gives its entries but not its slots.
  log.clear();
  // tagged.3mf keeps all 360 slots, but the cached list holds one. The second part therefore runs
  // out "at 1", and the marker entry shows the entries still come from tagged.3mf.
  fs::path tagged = make_template(SlicerVariant::ORCA, {{"Metadata/marker.txt", "second"}}, "tagged.3mf");
  ASSERT_TRUE(core::patch_3mf_orca({part("a", "Red", "C91A09"), part("b", "Red", "C91A09")}, out.string(),
                                   tagged.string()));
  EXPECT_EQ(log.matching("WARNING"), std::vector<std::string>{"WARNING root: Ran out of slots at 1"});
  EXPECT_EQ(log.matching("INFO")[0], "INFO root: patch_3mf_orca: 2 parts, 1 colors, 1 slots");
  auto entries = entry_map(out);
  EXPECT_EQ(entries.at("Metadata/marker.txt"), "second");
  // Placed on plate 5, which begins at (307.2, -307.2).
  auto [x, y] = item_translation(entries.at("3D/3dmodel.model"), 2);
  EXPECT_GT(x, 307.2 + 3);
  EXPECT_LT(x, 307.2 + 253);
  EXPECT_GT(y, -307.2 + 3);
  EXPECT_LT(y, -307.2 + 253);

  // The other variant has a cache of its own.
  EXPECT_EQ(core::_load_slots(SlicerVariant::BAMBU, template_file(SlicerVariant::BAMBU).string()).size(),
            360u);
}

// How slots are read from the plate settings.
TEST_F(PatchTest, SlotShapes) {
  // The cases show the rules for reading slots. The plater_id key and value must share a line. The
  // plate tag must have no attributes. An instance needs an identify_id. Only the first object_id
  // in an instance counts. Plates and instances keep their order.
  struct Case {
    const char* what;
    std::string settings;
    std::vector<core::Slot> slots;
  };
  auto inst = [](const std::string& body) { return "<model_instance>" + body + "</model_instance>"; };
  const std::string ok =
      inst("<metadata key=\"object_id\" value=\"12\"/><metadata key=\"identify_id\" value=\"1\"/>");
  const std::vector<Case> cases = {
      {"plain", "<plate><metadata key=\"plater_id\" value=\"2\"/>" + ok + "</plate>", {{2, 12}}},
      {"blocks span lines; text between key and value",
       "<plate>\n  <metadata key=\"plater_id\" x=\"y\" value=\"3\"/>\n  " + ok + "\n</plate>",
       {{3, 12}}},
      {"plate number on the next line does not count",
       "<plate><metadata key=\"plater_id\"\n value=\"4\"/>" + ok + "</plate>",
       {}},
      {"attributes on the plate tag",
       "<plate id=\"1\"><metadata key=\"plater_id\" value=\"2\"/>" + ok + "</plate>",
       {}},
      {"no identify id",
       "<plate><metadata key=\"plater_id\" value=\"2\"/>" +
           inst("<metadata key=\"object_id\" value=\"12\"/>") + "</plate>",
       {}},
      {"first object id wins, order kept",
       "<plate><metadata key=\"plater_id\" value=\"1\"/>" +
           inst("<metadata key=\"object_id\" value=\"8\"/><metadata key=\"object_id\" value=\"9\"/>"
                "<metadata key=\"identify_id\" value=\"1\"/>") +
           ok + "</plate><plate><metadata key=\"plater_id\" value=\"7\"/>" + ok + "</plate>",
       {{1, 8}, {1, 12}, {7, 12}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared each time, since otherwise the first case's slots would be returned for every later
    // one.
    core::_clear_slot_cache(SlicerVariant::BAMBU);
    fs::path tpl = make_template(SlicerVariant::BAMBU, {{"Metadata/model_settings.config", c.settings}});
    EXPECT_EQ(core::_load_slots(SlicerVariant::BAMBU, tpl.string()), c.slots);
  }
}

// Entries copied, left out and rewritten: the template's pictures, the filament key in its
// several shapes, a byte-order mark.
TEST_F(PatchTest, TemplateEntriesPassThrough) {
  // A UTF-8 byte-order mark comes first. A top-level key has a newline and tab before its list, a
  // nested object holds the key again, an empty list follows it, and a similar key's value is a
  // string. In the output, both non-empty lists become nine entries with the same layout, while
  // the empty list, the string and the byte-order mark stay as they were.
  const std::string settings =
      "\xEF\xBB\xBF{\n"
      "  \"filament_colour\":\n\t[\"#000000\", \"#111111\"],\n"
      "    \"nested\": { \"filament_colour\": [ \"x\" ] },\n"
      "    \"other\": { \"filament_colour\": [] },\n"
      "    \"default_filament_colour\": \"\"\n}";
  fs::path tpl = make_template(SlicerVariant::BAMBU, {{"Metadata/project_settings.config", settings},
                                                      {"Metadata/plate_1.png", "png"},
                                                      {"Metadata/plate_1.PNG", "PNG"},
                                                      {"Metadata/notes.txt", "kept"}});
  fs::path out = dir / "out.3mf";
  ASSERT_TRUE(core::patch_3mf_bambu({part("a", "Red", "C91A09")}, out.string(), tpl.string()));
  auto entries = entry_map(out);
  // The template's picture gives way to the project's own.
  EXPECT_TRUE(entries.at("Metadata/plate_1.png").starts_with("\x89PNG"));
  EXPECT_EQ(entries.at("Metadata/plate_1.PNG"), "PNG");
  EXPECT_EQ(entries.at("Metadata/notes.txt"), "kept");
  const std::string list =
      "\"filament_colour\": [\n        \"#C91A09\",\n        \"#FFFFFF\",\n        \"#FFFFFF\",\n        "
      "\"#FFFFFF\",\n"
      "        \"#FFFFFF\",\n        \"#FFFFFF\",\n        \"#FFFFFF\",\n        \"#FFFFFF\",\n        "
      "\"#FFFFFF\"\n    ]";
  EXPECT_EQ(entries.at("Metadata/project_settings.config"),
            "\xEF\xBB\xBF{\n  " + list + ",\n    \"nested\": { " + list +
                " },\n    \"other\": { \"filament_colour\": [] },\n    \"default_filament_colour\": \"\"\n}");

  // Entry order: the template's, then the new part file and the plate's pictures.
  auto names = entry_names(out);
  auto tpl_names = entry_names(tpl);
  tpl_names.erase(std::remove(tpl_names.begin(), tpl_names.end(), "Metadata/plate_1.png"), tpl_names.end());
  std::vector<std::string> kept;  // every slot mesh goes: slot 0 took a part, the rest are unused
  for (const auto& n : tpl_names) {
    if (n.rfind("3D/Objects/object_", 0) != 0) kept.push_back(n);
  }
  kept.push_back("3D/Objects/part_2.model");
  kept.push_back("Metadata/plate_1.png");
  kept.push_back("Metadata/plate_1_small.png");
  EXPECT_EQ(names, kept);
}

// Failures: false, one error line, the previous output left as it was, no
// temporary file left behind, and the slot cache still empty after a failed load.
TEST_F(PatchTest, FailuresLeaveTheOutputAlone) {
  struct Case {
    const char* what;
    std::function<fs::path()> make_template;
    std::string output;
    std::string cause;
  };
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
         return make_template(SlicerVariant::ORCA, {{"3D/3dmodel.model", "<model>\xFF</model>"}});
       },
       "out.3mf", "The template entry '3D/3dmodel.model' is not valid UTF-8"},
      {"output folder missing", [&] { return template_file(SlicerVariant::ORCA); }, "no/such/folder/out.3mf",
       ""},
      {"damaged bed",
       [&] {
         // "256x0" and "infx0" are both 7 characters, so the replacement leaves the rest of the
         // settings text where it was.
         std::string settings =
             entry_map(template_file(SlicerVariant::ORCA)).at("Metadata/project_settings.config");
         const std::size_t at = settings.find("\"256x0\"", settings.find("\"printable_area\""));
         settings.replace(at, 7, "\"infx0\"");
         return make_template(SlicerVariant::ORCA, {{"Metadata/project_settings.config", settings}});
       },
       "out.3mf", "The template custom.3mf has a damaged printable_area: \"infx0\" is not a finite number"},
  };
  // Each case starts with an empty Orca cache, an empty log and "previous" in out.3mf, so any
  // overwrite shows. The missing-folder case writes elsewhere and checks only the message prefix.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    core::_clear_slot_cache(SlicerVariant::ORCA);
    log.clear();
    write_file(dir / "out.3mf", "previous");
    fs::path tpl = c.make_template();
    EXPECT_FALSE(core::patch_3mf_orca({part("a", "Red", "C91A09")}, (dir / c.output).string(), tpl.string()));
    auto errors = log.matching("ERROR");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("ERROR root: patch_3mf_orca failed: ", 0), 0u) << errors[0];
    if (!c.cause.empty()) {
      EXPECT_EQ(errors[0], "ERROR root: patch_3mf_orca failed: " + c.cause);
    }
    EXPECT_EQ(read_file(dir / "out.3mf"), "previous");
    EXPECT_TRUE(leftovers().empty());
  }
  // Nothing was cached by the failed loads.
  EXPECT_EQ(core::_load_slots(SlicerVariant::ORCA, template_file(SlicerVariant::ORCA).string()).size(), 360u);
}

TEST_F(PatchTest, ReplacesAnExistingOutput) {
  fs::path out = dir / "out.3mf";
  write_file(out, "previous");
  // 0640 is set explicitly and must survive replacement, so the output keeps the existing file's
  // mode.
  fs::permissions(out, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(core::create_3mf_orca({part("a", "Red", "C91A09")}, out.string()));
  EXPECT_TRUE(entry_map(out).count("3D/Objects/part_2.model"));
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
  // The stop is requested before the call, so the first check made during the run throws Stopped.
  core::StopFlag stop;
  stop.request();
  EXPECT_THROW(
      core::create_3mf_orca({part("a", "Red", "C91A09"), part("b", "Red", "C91A09")}, out.string(), &stop),
      core::Stopped);
  EXPECT_EQ(read_file(out), "previous");
  EXPECT_TRUE(leftovers().empty());
  // The package writer itself, asked to stop, leaves no file.
  EXPECT_THROW(core::_write_zip_entries({{"a.txt", "a"}}, dir / "z.zip", &stop), core::Stopped);
  EXPECT_FALSE(fs::exists(dir / "z.zip"));
}

// The sizes in a package's headers are claims: the reader streams and stops
// at what the package can really hold, with a message that says what is wrong.
TEST(ZipReader, ClaimedSizesAreNotTrusted) {
  TempDir dir;
  const fs::path path = dir / "claims.3mf";
  const std::string entry = "Metadata/model_settings.config";
  auto with_claim = [&](std::uint32_t claimed) {
    // The entry holds 1000 bytes; only the claimed uncompressed size differs between cases.
    core::_write_zip_entries({{entry, std::string(1000, 'x')}}, path);
    std::string bytes = read_file(path);
    auto put = [&](std::size_t at) {
      for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((claimed >> (8 * i)) & 0xFF);
    };
    // By the ZIP format, the uncompressed size sits 22 bytes into a local header and 24 bytes into
    // a central directory entry. Only 'x' bytes follow the name, so find hits the real headers.
    put(bytes.find("PK\x03\x04") + 22);  // local header: uncompressed size
    put(bytes.find("PK\x01\x02") + 24);  // central directory: uncompressed size
    write_file(path, bytes);
  };
  struct Case {
    std::uint32_t claimed;
    std::string message;
  };
  // A claim near 2^32 is refused outright. Claims of 2000 (above the real 1000) and 10 (below)
  // fail while reading. Each message must name the entry, and both the whole-package reader and
  // the single-entry reader are checked.
  const Case cases[] = {
      {4294967285u,
       "Cannot read entry '" + entry + "': it claims 4294967285 bytes, more than the package can hold"},
      {2000, "Cannot read entry '" + entry + "': "},
      {10, "Cannot read entry '" + entry + "': "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.claimed);
    with_claim(c.claimed);
    for (const auto& read : std::vector<std::function<void()>>{[&] { core::_read_zip_entries(path); },
                                                               [&] { core::_read_zip_entry(path, entry); }}) {
      try {
        read();
        ADD_FAILURE() << "read";
      } catch (const core::Error& e) {
        const std::string text = e.what();
        EXPECT_EQ(text.rfind(c.message, 0), 0u) << text;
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
  // The expected origins fit a grid of ceil(sqrt(plates)) columns: 9 plates give 3, 4 give 2, 5
  // give 3 and 1 gives 1. For a 256 mm bed the step is 307.2, and plate 0 gives the origin.
  const std::vector<Case> cases = {
      {1, 9, 256, {0, 0}},          {2, 9, 256, {307.2, 0}},  {5, 9, 256, {307.2, -307.2}},
      {9, 9, 256, {614.4, -614.4}}, {3, 4, 256, {0, -307.2}}, {4, 5, 256, {0, -307.2}},
      {4, 5, 350.5, {0, -420}},     {2, 1, 256, {0, -307.2}}, {0, 9, 256, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("plate " + std::to_string(c.plate) + " of " + std::to_string(c.plates));
    // A square printable area with no excluded areas.
    core::PlateBed bed{{{0, 0}, {c.bed, 0}, {c.bed, c.bed}, {0, c.bed}}, {}};
    auto o = core::_plate_origin(c.plate, c.plates, bed);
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
  // The result is checked through bounding rectangles. A missing printable_area or text that is
  // not JSON falls back to the 0..256 square. A corner without "x" throws.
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
    core::PlateBed bed = core::_bed_from_project_settings(c.settings);
    EXPECT_EQ(core::bounding_rect(bed.printable_area), c.area);
    std::vector<core::Rect2> excluded;
    for (const auto& e : bed.excluded_areas) excluded.push_back(core::bounding_rect(e));
    EXPECT_EQ(excluded, c.excluded);
  }
  EXPECT_THROW(core::_bed_from_project_settings(R"({"printable_area": ["0x0", "256"]})"), core::Error);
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
  // In "1e300" the corner's distance is reported. In "a line" the size is reported, not the lack
  // of area. Accepted: clockwise order, a closing corner that repeats the first, a one-point
  // excluded area and an octagon.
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
    const std::string settings =
        R"({"printable_area": )" + c.printable + R"(, "bed_exclude_area": )" + c.excluded + "}";
    try {
      // The second argument is the template name that the message quotes.
      core::_bed_from_project_settings(settings, "orca.3mf");
      EXPECT_EQ(c.message, "") << "accepted";
    } catch (const core::Error& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace tessaloom::test
