// Whole runs of tessaloom-cli against a fake Rebrickable API, a fake parts
// server and an LDraw library server on 127.0.0.1: set-number completion, the
// source modes, the LDraw library fetched, resumed and kept current, every
// answer to an existing set folder, 3MF projects of more than 360 parts, and
// failures. Outputs are read back with independent readers (openpyxl, Python's
// zipfile).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "fake_rebrickable.h"
#include "https_server.h"
#include "ldraw_archive.h"
#include "run_program.h"
#include "silent_server.h"
#include "stl_fixture.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace tessaloom::test;
using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const std::string CLI = TESSALOOM_CLI;
const std::string SOURCE_DIR = TESSALOOM_SOURCE_DIR_PATH;

// A valid binary STL of one facet, well above the parts server's 500-byte minimum.
std::string stl_bytes(float size) {
  std::vector<StlFacet> facets;
  for (int i = 0; i < 12; ++i) facets.push_back({0, 0, 0, size, 0, static_cast<float>(i), 0, size, 1});
  return binary_stl(facets);
}

Json part_record(const std::string& num, const std::string& name, int color_id, const std::string& color,
                 int quantity, bool spare = false) {
  return Json{{"part", {{"part_num", num}, {"name", name}}},
              {"color", {{"id", color_id}, {"name", color}}},
              {"quantity", quantity},
              {"is_spare", spare}};
}

std::string python_json(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  ProgramResult r = run_program(argv);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

// A certificate authority that the runs do not trust.
const TestPki& stranger_pki() {
  static const TestPki pki;
  return pki;
}

bool have_openpyxl() {
  if (!fs::exists("/usr/bin/python3")) return false;
  return run_program({"/usr/bin/python3", "-c", "import openpyxl"}).exit_code == 0;
}

class CliJob : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set 75344-1: three local parts, one served by the parts server, one that
    // nobody has, one spare (dropped); 361 + 10 pieces give two 3MF files.
    Json parts = Json::array({
        part_record("3001", "Brick 2 x 4", 4, "Red", 361),
        part_record("3020p01", "Plate 2 x 4 with print", 1, "Blue", 10),
        part_record("3003", "Brick 2 x 2", 4, "Red", 2),
        part_record("4073", "Plate Round 1 x 1", 0, "Black", 1),
        part_record("99999", "Nothing", 0, "Black", 1),
        part_record("3001", "Brick 2 x 4", 0, "Black", 1, true),
    });
    api_.add_set("75344-1", Json{{"set_num", "75344-1"}, {"name", "Boba Fett's Starship"}}, parts);
    api_.set_colors(Json::array({Json{{"id", 0}, {"name", "Black"}, {"rgb", "05131D"}},
                                 Json{{"id", 1}, {"name", "Blue"}, {"rgb", "0055BF"}},
                                 Json{{"id", 4}, {"name", "Red"}, {"rgb", "C91A09"}}}));
    api_.start();

    // The parts server knows 3020 (the base of 3020p01), 4073 and 3003.
    parts_server_.get("/api/parts/(.*)", [](const httplib::Request& req, httplib::Response& res) {
      std::string name = req.matches[1];
      if (name == "3020.stl" || name == "4073.stl" || name == "3003.stl") {
        res.set_content(stl_bytes(name == "3020.stl" ? 8.f : 4.f), "model/stl");
      } else {
        res.status = 404;
        res.set_content(R"({"error": "not found"})", "application/json");
      }
    });
    parts_server_.start();

    write_file(library_ / "bricks" / "3001_Brick_2x4.stl", stl_bytes(16.f));
    write_file(library_ / "3003.stl", stl_bytes(8.f));
    write_file(library_ / "3020.stl", stl_bytes(8.f));
    fs::create_directories(home_.path());
  }

  std::map<std::string, std::string> env(bool with_key = true) const {
    return {{"HOME", home_.path().string()},
            {"TESSALOOM_REBRICKABLE_API", api_.base_url()},
            {"TESSALOOM_PARTS_SERVER", parts_server_.url()},
            {"TESSALOOM_CA_BUNDLE", api_.ca_file().string()},
            {"TESSALOOM_API_KEY", with_key ? "test-key" : ""}};
  }

  ProgramResult cli(std::vector<std::string> args, const std::string& input = "", bool with_key = true) {
    args.insert(args.begin(), CLI);
    return run_program(args, env(with_key), input);
  }

  std::vector<std::string> set_args(const std::string& source, const std::string& mode = "stl") {
    return {"--set",       "75344",    "--library", library_.string(), "--output",
            out_.string(), "--source", source,      "--output-mode",   mode};
  }

  fs::path set_dir() const { return out_ / "75344-1_Boba_Fetts_Starship"; }

  FakeRebrickable api_{"test-key"};
  HttpsServer parts_server_;
  TempDir home_, work_;
  fs::path library_ = work_ / "library";
  fs::path out_ = work_ / "out";
};

TEST_F(CliJob, SetNumberRunWithServerFallbackExcelAndTwoOrcaFiles) {
  // At most 360 parts a project, so that the set needs two.
  std::vector<std::string> args = set_args("local_server", "orca");
  args.insert(args.end(), {"--max-objects", "360"});
  ProgramResult r = cli(args);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Set number: 75344-1\n"));
  EXPECT_THAT(r.out, HasSubstr("✅ Set 75344-1 — done!"));
  EXPECT_THAT(r.out, HasSubstr("   Parts found: 4 / 5\n"));
  EXPECT_THAT(r.out, HasSubstr("   Source: 📁 Local: 3 · 🌐 Server: 1\n"));
  EXPECT_THAT(r.out, HasSubstr("📦 3MF (Orca): 374 parts in 2 file(s)\n"));
  EXPECT_THAT(r.out, HasSubstr("Done — 4/5 parts found • 2 × orca 3MF"));

  // Copies: the local library first (3020p01 by its base number), the server for 4073.
  EXPECT_TRUE(fs::exists(set_dir() / "Red" / "3001_Brick_2x4_361.stl"));
  EXPECT_FALSE(fs::exists(set_dir() / "Red" / "3001_Brick_2x4_362.stl"));
  EXPECT_TRUE(fs::exists(set_dir() / "Blue" / "3020_10.stl"));
  EXPECT_TRUE(fs::exists(set_dir() / "Black" / "4073_1.stl"));
  EXPECT_TRUE(fs::exists(home_.path() / ".tessaloom" / "stl_cache" / "4073.stl"));
  EXPECT_EQ(read_file(set_dir() / "missing_parts.txt"),
            "Set: 75344-1\nMissing parts (1 of 5):\n\n99999 x1 (Black)");
  // Only numbers the library lacks were asked for (99999 once, 4073 once).
  EXPECT_EQ(parts_server_.count("/api/parts/3001.stl"), 0);
  EXPECT_EQ(parts_server_.count("/api/parts/4073.stl"), 1);

  // Colour folders in name order: Black (1 piece), Blue (10), Red (361 + 2).
  // Black and Blue share the first file; Red is too large for one file, so it
  // is cut between its plates: the second file takes the plates that fit,
  // and the rest joins the first, which has room for it.
  fs::path f1 = set_dir() / "parts_colored_orca_1.3mf", f2 = set_dir() / "parts_colored_orca_2.3mf";
  ASSERT_TRUE(fs::exists(f1));
  ASSERT_TRUE(fs::exists(f2));
  EXPECT_FALSE(fs::exists(set_dir() / "parts_colored_orca_3.3mf"));
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is absent: 3MF files not read back";
  // Count the objects that carry a part (name metadata of the parts) and read
  // the filament colours of the project settings.
  const char* script = R"PY(
import json, re, sys, zipfile
out = []
for path in sys.argv[1:]:
    z = zipfile.ZipFile(path)
    assert z.testzip() is None
    cfg = z.read('Metadata/model_settings.config').decode()
    names = re.findall(r'<part id="\d+" subtype="normal_part">\s*<metadata key="name" value="([^"]*)"', cfg)
    settings = json.loads(z.read('Metadata/project_settings.config'))
    out.append({'parts': len(names), 'first': names[0] if names else '',
                'colours': settings['filament_colour']})
print(json.dumps(out))
)PY";
  Json files = Json::parse(python_json(script, {f1.string(), f2.string()}));
  ASSERT_EQ(files.size(), 2u);
  EXPECT_GT(files[0]["parts"].get<int>(), 11);
  EXPECT_LE(files[0]["parts"].get<int>(), 360);
  EXPECT_LE(files[1]["parts"].get<int>(), 360);
  EXPECT_EQ(files[0]["parts"].get<int>() + files[1]["parts"].get<int>(), 374);
  EXPECT_EQ(files[0]["colours"], Json({"#05131D", "#0055BF", "#C91A09"}));  // Black, Blue, then Red's last plates
  EXPECT_EQ(files[1]["colours"], Json({"#C91A09"}));
}

TEST_F(CliJob, WorkbookReadBackWithOpenpyxl) {
  ProgramResult r = cli(set_args("local_server"));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, Not(HasSubstr("3MF")));
  fs::path book;
  for (const auto& e : fs::directory_iterator(set_dir()))
    if (e.path().extension() == ".xlsx") book = e.path();
  ASSERT_FALSE(book.empty());
  EXPECT_THAT(book.filename().string(), HasSubstr("parts_list_75344-1"));
  if (!have_openpyxl())
    GTEST_SKIP() << "openpyxl is not installed for /usr/bin/python3: workbook not read back";
  Json dump = Json::parse(python_json(
      R"PY(
import json, sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
ws = wb.worksheets[0]
rows = [[c.value for c in row] for row in ws.iter_rows()]
print(json.dumps({'sheets': wb.sheetnames, 'rows': rows}, default=str))
)PY",
      {book.string()}));
  EXPECT_EQ(dump["sheets"], Json::array({"Parts", "Unique Parts"}));
  // One row per line of the parts list (spare dropped), in list order.
  std::vector<std::string> parts_column;
  for (const auto& row : dump["rows"])
    if (!row.empty() && row[0].is_string()) parts_column.push_back(row[0]);
  EXPECT_THAT(parts_column, ::testing::IsSupersetOf({"3001", "3020p01", "3003", "4073", "99999"}));
}

TEST_F(CliJob, SourceModes) {
  // Local only: the parts server is never asked; 4073 is missing.
  ProgramResult local = cli(set_args("local"));
  ASSERT_EQ(local.exit_code, 0) << local.err;
  EXPECT_THAT(local.out, HasSubstr("   Parts found: 3 / 5\n"));
  EXPECT_THAT(local.out, HasSubstr("   Source: 📁 Local: 3\n"));
  EXPECT_EQ(parts_server_.count(), 0);

  // Server only: no library needed, every file from the server (3001 is absent there).
  fs::remove_all(out_);
  ProgramResult server = cli({"--set", "75344-1", "--output", out_.string(), "--source", "server"});
  ASSERT_EQ(server.exit_code, 0) << server.err;
  EXPECT_THAT(server.out, HasSubstr("Server only mode — skipping local library…"));
  EXPECT_THAT(server.out, HasSubstr("   Parts found: 3 / 5\n"));
  EXPECT_THAT(server.out, HasSubstr("   Source: 🌐 Server: 3\n"));
  EXPECT_TRUE(fs::exists(set_dir() / "Blue" / "3020_1.stl"));
  EXPECT_FALSE(fs::exists(set_dir() / "Red" / "3001_1.stl"));
}

TEST_F(CliJob, EveryAnswerToAnExistingSetFolder) {
  ASSERT_EQ(cli(set_args("local")).exit_code, 0);
  write_file(set_dir() / "marker.txt", "mine");

  // cancel (the default without a terminal): nothing written, exit 3.
  ProgramResult cancelled = cli(set_args("local"));
  EXPECT_EQ(cancelled.exit_code, 3);
  EXPECT_THAT(cancelled.err, HasSubstr("already exists"));
  EXPECT_TRUE(fs::exists(set_dir() / "marker.txt"));

  // rename: a new set name and folder; the workbook takes the new name.
  auto rename_args = set_args("local");
  rename_args.insert(rename_args.end(), {"--on-conflict", "rename: My Copy "});
  ProgramResult renamed = cli(rename_args);
  ASSERT_EQ(renamed.exit_code, 0) << renamed.err;
  EXPECT_TRUE(fs::exists(out_ / "75344-1_My_Copy" / "Red" / "3001_Brick_2x4_1.stl"));
  EXPECT_TRUE(fs::exists(out_ / "75344-1_My_Copy" / "parts_list_75344-1_My_Copy.xlsx"));

  // ask, answered on standard input: "n" and a name with blanks around it.
  auto ask_args = set_args("local");
  ask_args.insert(ask_args.end(), {"--on-conflict", "ask"});
  ProgramResult asked = cli(ask_args, "n\n  Second  \n");
  ASSERT_EQ(asked.exit_code, 0) << asked.err;
  EXPECT_THAT(asked.err, HasSubstr("Folder 75344-1_Boba_Fetts_Starship already exists."));
  EXPECT_TRUE(fs::exists(out_ / "75344-1_Second"));

  // overwrite: the old folder and everything in it are gone.
  auto over_args = set_args("local");
  over_args.insert(over_args.end(), {"--on-conflict", "overwrite"});
  ProgramResult overwritten = cli(over_args);
  ASSERT_EQ(overwritten.exit_code, 0) << overwritten.err;
  EXPECT_FALSE(fs::exists(set_dir() / "marker.txt"));
  EXPECT_TRUE(fs::exists(set_dir() / "Red" / "3001_Brick_2x4_1.stl"));
}

TEST_F(CliJob, MocFileWinsOverSetNumberAndNeedsNoKey) {
  write_file(work_ / "My Castle.csv", "Part,Color,Quantity\n3001,4,2\n3003,4,1\n");
  ProgramResult r = cli({"--set", "75344", "--moc", (work_ / "My Castle.csv").string(), "--library",
                         library_.string(), "--output", out_.string(), "--output-mode", "bambu",
                         "--plate-pictures", (work_ / "pictures").string()},
                        "", /*with_key=*/false);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, Not(HasSubstr("Set number:")));
  // One red plate: its two pictures beside each other, PNGs of 512 and 128 pixels (from the header).
  EXPECT_THAT(r.out, HasSubstr("Plate pictures: 2 written to"));
  for (const auto& [name, size] :
       {std::pair{"parts_colored_bambu_plate_1.png", 512}, {"parts_colored_bambu_plate_1_small.png", 128}}) {
    const std::string png = read_file(work_ / "pictures" / name);
    ASSERT_GT(png.size(), 24u) << name;
    EXPECT_EQ(png.substr(1, 3), "PNG");
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(png[i]); };
    EXPECT_EQ((byte(16) << 24) | (byte(17) << 16) | (byte(18) << 8) | byte(19), size) << name;
  }
  EXPECT_THAT(r.out, HasSubstr("✅ My Castle.csv — done!"));
  EXPECT_THAT(r.out, HasSubstr("📦 3MF (Bambu): 3 parts in 1 file(s)\n   • parts_colored_bambu.3mf"));
  EXPECT_EQ(api_.server().count(), 0);
  EXPECT_TRUE(fs::exists(out_ / "moc_My_Castle" / "parts_colored_bambu.3mf"));
}

// A library file that gives no triangles is no part: it is listed as missing
// with the reason and never copied. Facets that a file gives but that cannot
// be placed are left out of the 3MF and told. A binary STL of more than
// 500,000 facets is read as binary.
TEST_F(CliJob, UnreadableStlsAreMissingAndDroppedFacetsAreReported) {
  const fs::path lib = work_ / "odd-library";
  const float nan = std::numeric_limits<float>::quiet_NaN();
  write_file(lib / "3001.stl", std::string(600, 'x'));
  write_file(lib / "3020.stl", binary_stl(std::vector<StlFacet>(20, StlFacet{nan, 0, 0, 1, 0, 0, 0, 1, 0})));
  write_file(
      lib / "3004.stl",
      binary_stl({{0, 0, 0, 4, 0, 0, 0, 4, 4}, {nan, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 0, 0, 4, 0, 0, 0, 4, 0}}));
  std::string large = binary_stl({{0, 0, 0, 4, 0, 0, 0, 4, 4}}, 500001);
  large.resize(84 + 50 * std::size_t{500001}, '\0');
  write_file(lib / "3003.stl", large);
  const std::string place = " 0 0 0 1 0 0 0 1 0 0 0 1 ";
  write_file(work_ / "odd.ldr", "1 4" + place + "3001.dat\n1 4" + place + "3001.dat\n1 4" + place +
                                    "3003.dat\n1 1" + place + "3020.dat\n1 1" + place + "3004.dat\n");
  ProgramResult r = cli({"--moc", (work_ / "odd.ldr").string(), "--library", lib.string(), "--output",
                         out_.string(), "--output-mode", "orca"},
                        "", /*with_key=*/false);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("   Files copied: 2\n   Parts found: 2 / 4\n"));
  EXPECT_THAT(r.out, HasSubstr("📦 3MF (Orca): 2 parts in 1 file(s)\n"
                               "   • parts_colored_orca.3mf\n"
                               "   ⚠️ 3004: 1 of 3 facets unreadable, left out\n"));
  EXPECT_THAT(r.out, HasSubstr("Missing from library (2):\n"
                               "   ✗ 3001 x2 (Red) — 3001.stl gives no triangles (no facets: the size does "
                               "not fit a binary STL and the text holds no complete vertex triple)\n"
                               "   ✗ 3020 x1 (Blue) — 3020.stl gives no triangles (every facet has a "
                               "non-finite or out-of-range coordinate)"));
  EXPECT_THAT(r.out, Not(HasSubstr("Not in the 3MF")));
  EXPECT_FALSE(fs::exists(out_ / "moc_odd" / "Red" / "3001_1.stl"));
  const fs::path project = out_ / "moc_odd" / "parts_colored_orca.3mf";
  ASSERT_TRUE(fs::exists(project));
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is absent: 3MF file not read back";
  // The two parts, named after their copies; the large one's mesh read as binary.
  const char* script = R"PY(
import re, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
cfg = z.read('Metadata/model_settings.config').decode()
names = re.findall(r'<part id="\d+" subtype="normal_part">\s*<metadata key="name" value="([^"]*)"', cfg)
meshes = [n for n in z.namelist() if n.startswith('3D/Objects/')]
triangles = sum(z.read(n).decode().count('<triangle ') for n in meshes)
print(sorted(names), len(meshes), triangles)
)PY";
  EXPECT_EQ(python_json(script, {project.string()}), "['3003_1', '3004_1'] 2 500003\n");
}

// What a parts list holds but the run leaves out is told, and a list with a
// negative quantity is refused with its line.
TEST_F(CliJob, WhatTheListLeavesOutIsReportedAndNegativeQuantitiesAreRefused) {
  write_file(work_ / "bin.bsx",
             "<BrickStoreXML><Inventory>\n"
             "<Item><ItemID>3001</ItemID><ItemTypeID>P</ItemTypeID><ColorID>5</ColorID><Qty>2</Qty></Item>\n"
             "<Item><ItemID>3024</ItemID><ItemTypeID>P</ItemTypeID><ColorID>11</ColorID><Qty>0</Qty></Item>\n"
             "</Inventory></BrickStoreXML>\n");
  ProgramResult r =
      cli({"--moc", (work_ / "bin.bsx").string(), "--library", library_.string(), "--output", out_.string()},
          "", /*with_key=*/false);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("   Parts found: 1 / 1\n"));
  EXPECT_THAT(r.out, HasSubstr("Left out of the parts list (1):\n   – 1 item of quantity 0: 3024 (Black)"));
  EXPECT_FALSE(fs::exists(out_ / "moc_bin" / "Black"));

  write_file(work_ / "minus.csv", "Part,Color,Quantity\n3001,4,2\n3003,4,-5\n");
  r = cli(
      {"--moc", (work_ / "minus.csv").string(), "--library", library_.string(), "--output", out_.string()},
      "", /*with_key=*/false);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("Error: Negative quantity in CSV file, line 3: '-5'"));
  EXPECT_FALSE(fs::exists(out_ / "moc_minus"));
}

// A folder for the plate pictures that cannot take them stops the run before
// it starts; a picture that cannot be written after the run is an output that
// failed (status 4).
TEST_F(CliJob, PlatePicturesFolderCheckedFirstAndAFailedPictureExits4) {
  write_file(work_ / "list.csv", "Part,Color,Quantity\n3001,4,1\n");
  write_file(work_ / "a-file", "not a folder");
  const std::vector<std::string> run = {"--moc",         (work_ / "list.csv").string(),
                                        "--library",     library_.string(),
                                        "--output",      out_.string(),
                                        "--output-mode", "orca"};
  auto with_pictures = [&](const fs::path& dir) {
    std::vector<std::string> args = run;
    args.insert(args.end(), {"--plate-pictures", dir.string(), "--on-conflict", "overwrite"});
    return cli(args, "", /*with_key=*/false);
  };
  ProgramResult r = with_pictures(work_ / "a-file" / "pictures");
  EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("Cannot create the plate pictures folder '" +
                               (work_ / "a-file" / "pictures").string() + "': Not a directory"));
  EXPECT_FALSE(fs::exists(out_ / "moc_list"));

  // A folder where the first picture should go.
  fs::create_directories(work_ / "pictures" / "parts_colored_orca_plate_1.png");
  r = with_pictures(work_ / "pictures");
  EXPECT_EQ(r.exit_code, 4) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("Cannot write the plate picture"));
  EXPECT_TRUE(fs::exists(out_ / "moc_list" / "parts_colored_orca.3mf"));
}

TEST_F(CliJob, InvalidInputAndFailures) {
  struct Case {
    std::vector<std::string> args;
    bool key;
    int code;
    std::string err;
  };
  const std::string lib = library_.string(), out = out_.string();
  const Case cases[] = {
      {{"--set", "75344", "--output", out}, true, 2, "Please select your STL library folder."},
      {{"--set", "75344", "--library", lib}, true, 2, "Please select an output folder."},
      {{"--library", lib, "--output", out}, true, 2, "Please enter a set number or select a MOC file."},
      {{"--set", "75344", "--library", lib, "--output", out},
       false,
       2,
       "Please enter your Rebrickable API key."},
      {{"--set", "12345", "--library", lib, "--output", out}, true, 1, "Error: Rebrickable API error 404"},
      {{"--set", "75344", "--library", (work_ / "nowhere").string(), "--output", out},
       true,
       1,
       "Error: Directory not found: "},
  };
  for (const auto& c : cases) {
    ProgramResult r = cli(c.args, "", c.key);
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.err));
  }
  EXPECT_FALSE(fs::exists(out_ / "set_12345"));
}

// Files whose names hold ".tmp-" anywhere below `dir`.
std::vector<std::string> temporary_files(const fs::path& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->path().filename().string().find(".tmp-") != std::string::npos)
      found.push_back(it->path().string());
  return found;
}

TEST_F(CliJob, SigtermDuringADownloadStopsThereAndExits143) {
  // 4073 comes from the parts server, which holds its answer back; the run
  // must not wait for it once it is asked to stop. The server's parts are
  // fetched before any copy is made, so nothing is copied yet.
  HttpsServer slow;
  slow.get("/api/parts/(.*)", [&slow](const httplib::Request&, httplib::Response& res) {
    slow.wait_unless_stopped(std::chrono::seconds(30));
    res.set_content(stl_bytes(4.f), "model/stl");
  });
  slow.start();
  auto e = env();
  e["TESSALOOM_PARTS_SERVER"] = slow.url();
  std::vector<std::string> args = set_args("local_server", "orca");
  args.insert(args.begin(), CLI);
  const auto started = std::chrono::steady_clock::now();
  ProgramResult r = run_program(args, e, "", {SIGTERM, "Downloading parts… 0/"});
  EXPECT_EQ(r.exit_code, 143) << r.out << r.err;
  // Well before the server's 30 s hold ends.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(25));
  EXPECT_THAT(r.err, HasSubstr("Stopped before anything was written.\n"));
  EXPECT_FALSE(fs::exists(set_dir() / "missing_parts.txt"));
  EXPECT_FALSE(fs::exists(set_dir() / "Red" / "3003_2.stl"));
  EXPECT_THAT(temporary_files(set_dir()), ::testing::IsEmpty());
  EXPECT_THAT(temporary_files(home_.path()), ::testing::IsEmpty());
}

TEST_F(CliJob, CtrlCDuringThe3mfStageLeavesNoTemporaryFileAndExits130) {
  ProgramResult r = run_program({CLI, "--set", "75344", "--library", library_.string(), "--output",
                                 out_.string(), "--output-mode", "orca", "--max-objects", "360"},
                                env(), "", {SIGINT, "Building Orca 3MF 1/2"});
  EXPECT_EQ(r.exit_code, 130) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("Stopped: the set folder " + set_dir().string() +
                               " and the Excel parts list are complete; 3MF files written: "));
  EXPECT_THAT(r.err, HasSubstr("parts_colored_orca_2.3mf."));
  EXPECT_FALSE(fs::exists(set_dir() / "parts_colored_orca_2.3mf"));
  EXPECT_THAT(temporary_files(set_dir()), ::testing::IsEmpty());
}

TEST_F(CliJob, InvalidOptionValuesAndLogFilesExit2WithTheReason) {
  const fs::path missing_log = work_ / "no" / "such" / "run.log";
  struct Case {
    std::vector<std::string> extra;
    std::string err;
  };
  const Case cases[] = {
      {{"--naming", "foo"}, "--naming: foo not in {keep,standard}"},
      {{"--source", "foo"}, "--source: foo not in {local,local_server,server,ldraw}"},
      {{"--on-conflict", "rename:"}, "expected ask, overwrite, cancel or rename:NAME"},
      {{"--stud-allowance", "0.5"}, "--stud-allowance: expected mm from -0.20 to 0.20, not 0.5\n"},
      {{"--stud-allowance", "nan"}, "--stud-allowance: expected mm from -0.20 to 0.20, not nan\n"},
      {{"--bogus"}, "--bogus"},
      {{"--log-file", missing_log.string()},
       "Cannot open log file: " + missing_log.string() + ": No such file or directory\n"},
      {{"--log-file", work_.path().string()},
       "Cannot open log file: " + work_.path().string() + ": Is a directory\n"},
  };
  for (const auto& c : cases) {
    auto args = set_args("local");
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    ProgramResult r = cli(args);
    EXPECT_EQ(r.exit_code, 2) << c.extra[0] << ": " << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.err));
    if (c.extra[0] != "--log-file") {
      EXPECT_THAT(r.err, HasSubstr("Run tessaloom-cli --help to see the options."));
    }
  }
  EXPECT_FALSE(fs::exists(work_ / "no"));
  EXPECT_FALSE(fs::exists(out_));
}

TEST_F(CliJob, TheLogOfAFailedRunHoldsTheRunAndTheFailure) {
  const fs::path log = work_ / "run.log";
  ProgramResult r = cli({"--set", "12345", "--library", library_.string(), "--output", out_.string(),
                         "--log-file", log.string()});
  ASSERT_EQ(r.exit_code, 1) << r.err;
  const std::string text = read_file(log);
  EXPECT_THAT(text, HasSubstr("INFO     core.job: Scanning library…\n"));
  EXPECT_THAT(text, HasSubstr("INFO     core.job: Fetching parts list…\n"));
  EXPECT_THAT(text, HasSubstr("ERROR    cli: Run failed: Rebrickable API error 404"));
}

TEST_F(CliJob, AFolderGivenAsTheMocFileIsNotAFile) {
  for (const char* ext : {".csv", ".bsx", ".pbg", ".ldr", ".io"}) {
    const fs::path moc = work_ / (std::string("x") + ext);
    fs::create_directories(moc);
    ProgramResult r = cli({"--moc", moc.string(), "--library", library_.string(), "--output", out_.string()});
    EXPECT_EQ(r.exit_code, 1) << ext;
    EXPECT_EQ(r.err, "Error: Not a file: " + moc.string() + "\n");
  }
  EXPECT_FALSE(fs::exists(out_));
}

TEST_F(CliJob, ServerModeWithoutAConfiguredServerFailsAtTheStart) {
  auto e = env();
  e["TESSALOOM_PARTS_SERVER"] = "";
  ProgramResult r = run_program({CLI, "--set", "75344", "--output", out_.string(), "--source", "server"}, e);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("Error: "));
  EXPECT_THAT(r.err, HasSubstr("parts server"));
  EXPECT_EQ(api_.server().count(), 0);
}

TEST_F(CliJob, LdrawLibraryConvertsEveryPartItHasOfARealModel) {
  // car.ldr uses 3024 (Plate 1 x 1) in several colours; the test subset of the
  // LDraw library has it and none of the model's other parts.
  const fs::path ldraw = fs::path(SOURCE_DIR) / "tests" / "data" / "ldraw";
  fs::create_directories(work_ / "empty");
  ProgramResult r = cli({"--moc", (fs::path(SOURCE_DIR) / "tests/data/moc/car.ldr").string(), "--library",
                         (work_ / "empty").string(), "--output", out_.string(), "--ldraw", ldraw.string(),
                         "--log-file", (work_ / "run.log").string()},
                        "", /*with_key=*/false);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  int converted_lines = 0;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("   ✓ ", 0) == 0) {
      EXPECT_EQ(line.rfind("   ✓ 3024 ", 0), 0u) << line;
      ++converted_lines;
    }
    if (line.rfind("   ✗ ", 0) == 0) {
      EXPECT_NE(line.rfind("   ✗ 3024 ", 0), 0u) << line;
    }
  }
  EXPECT_GT(converted_lines, 1);
  EXPECT_THAT(r.out, HasSubstr("   Source: 🧱 LDraw: " + std::to_string(converted_lines) + "\n"));
  // Converted once; the other colours reuse the cached file.
  const std::string log = read_file(work_ / "run.log");
  EXPECT_THAT(log, HasSubstr("LDraw: converted 3024 ("));
  EXPECT_EQ(log.find("LDraw: converted 3024 ("), log.rfind("LDraw: converted 3024 ("));
  EXPECT_THAT(log, HasSubstr("; 48-sided primitives, stud allowance +0.000 mm)"));

  // Other options reach the conversion, which makes the part anew for them.
  ProgramResult other =
      cli({"--moc", (fs::path(SOURCE_DIR) / "tests/data/moc/car.ldr").string(), "--library",
           (work_ / "empty").string(), "--output", (work_ / "out3").string(), "--ldraw", ldraw.string(),
           "--ldraw-low-res", "--stud-allowance", "-0.05", "--log-file", (work_ / "other.log").string()},
          "", false);
  ASSERT_EQ(other.exit_code, 0) << other.out << other.err;
  const std::string other_log = read_file(work_ / "other.log");
  EXPECT_THAT(other_log, HasSubstr("; standard primitives, stud allowance -0.050 mm)"));
  EXPECT_THAT(other_log, HasSubstr("LDraw: converted 3024 ("));

  ProgramResult bad = cli({"--moc", (fs::path(SOURCE_DIR) / "tests/data/moc/car.ldr").string(), "--library",
                           (work_ / "empty").string(), "--output", (work_ / "out2").string(), "--ldraw",
                           (work_ / "empty").string()},
                          "", false);
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_THAT(bad.err, HasSubstr("does not hold an LDraw library"));
}

// A tmpfs of `bytes` mounted at `at` for one test (the volume that runs
// full), unmounted when the object goes; `more` adds mount options
// ("nr_inodes=40"). Mounting needs root.
class SmallVolume {
 public:
  SmallVolume(const fs::path& at, std::uintmax_t bytes, const std::string& more = "") : at_(at) {
    fs::create_directories(at);
    const std::string options = "size=" + std::to_string(bytes) + (more.empty() ? "" : "," + more);
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
    if (!mounted_) why_ = std::strerror(errno);
  }
  ~SmallVolume() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallVolume(const SmallVolume&) = delete;
  SmallVolume& operator=(const SmallVolume&) = delete;

  bool mounted() const { return mounted_; }
  std::string skip_reason() const {
    return "cannot mount a tmpfs here (" + why_ + "; needs root): the full-volume case is not run";
  }

 private:
  fs::path at_;
  bool mounted_ = false;
  std::string why_;
};

constexpr std::uintmax_t PAGE = 4096;  // a tmpfs file takes whole pages

std::uintmax_t in_pages(std::uintmax_t bytes) {
  return (bytes + PAGE - 1) / PAGE * PAGE;
}

// The fit test: a project of its own from the LDraw library, or the reason
// it cannot be made.
TEST_F(CliJob, FitTestWritesItsProjectFromTheLdrawLibrary) {
  const fs::path ldraw = fs::path(SOURCE_DIR) / "tests" / "data" / "ldraw";
  ProgramResult r = cli({"--fit-test", "--output", (work_ / "fit").string(), "--ldraw", ldraw.string(),
                         "--ldraw-low-res", "--output-mode", "bambu"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const fs::path project = work_ / "fit" / "fit_test_bambu.3mf";
  EXPECT_THAT(r.out, HasSubstr("✅ Fit test: " + project.string() + "\n"));
  EXPECT_THAT(r.out, HasSubstr("--stud-allowance MM"));
  EXPECT_TRUE(fs::exists(project));

  ProgramResult no_output = cli({"--fit-test", "--ldraw", ldraw.string()});
  EXPECT_EQ(no_output.exit_code, 2);
  EXPECT_THAT(no_output.err, HasSubstr("Please choose an output folder (--output) for the fit test."));
  // No --ldraw, and none of the usual places holds a library.
  ProgramResult no_library = cli({"--fit-test", "--output", (work_ / "fit2").string()});
  EXPECT_EQ(no_library.exit_code, 2);
  EXPECT_THAT(no_library.err, HasSubstr("The fit test converts its parts from an LDraw parts library"));
  EXPECT_FALSE(fs::exists(work_ / "fit2"));
}

TEST_F(CliJob, ARunThatDoesNotFitOnTheVolumeFailsBeforeItWritesAnything) {
  // 1 MiB; every copy of 3001 (684 bytes) takes a page.
  const fs::path vol = work_ / "vol";
  SmallVolume volume(vol, 256 * PAGE);
  if (!volume.mounted()) GTEST_SKIP() << volume.skip_reason();
  const fs::path out = vol / "out", set = out / "moc_Tower";
  struct Case {
    std::string name;
    int quantity;
    int old_pages;    // an existing set folder, replaced with --on-conflict overwrite
    std::string err;  // empty: done
  };
  // The old folder stays until the new set is complete, so its room does not count.
  const std::string both =
      " (the old set folder stays until the new one is complete, so both need room at once)";
  const Case cases[] = {
      {"300 pages", 300, 0,
       "Error: Not enough free space in " + out.string() + ": the set needs 0.0013 GB, 0.0010 GB free\n"},
      {"300 pages over an old folder", 300, 200,
       "Error: Not enough free space in " + out.string() + ": the set needs 0.0013 GB, 0.00022 GB free" +
           both + "\n"},
      {"200 pages over an old folder of 200", 200, 200,
       "Error: Not enough free space in " + out.string() + ": the set needs 0.00082 GB, 0.00022 GB free" +
           both + "\n"},
      {"50 pages over an old folder of 200", 50, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out);
    if (c.old_pages) write_file(set / "old.bin", std::string(c.old_pages * PAGE, 'o'));
    write_file(work_ / "Tower.csv", "Part,Color,Quantity\n3001,4," + std::to_string(c.quantity) + "\n");
    ProgramResult r = cli({"--moc", (work_ / "Tower.csv").string(), "--library", library_.string(),
                           "--output", out.string(), "--on-conflict", "overwrite"});
    if (c.err.empty()) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_TRUE(fs::exists(set / "Red" / ("3001_Brick_2x4_" + std::to_string(c.quantity) + ".stl")));
      EXPECT_FALSE(fs::exists(set / "old.bin"));
      continue;
    }
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
    if (c.old_pages) {
      EXPECT_EQ(fs::file_size(set / "old.bin"), c.old_pages * PAGE);
      EXPECT_EQ(std::distance(fs::directory_iterator(set), fs::directory_iterator()), 1);
    } else {
      EXPECT_FALSE(fs::exists(out));
    }
  }
}

TEST_F(CliJob, AVolumeThatRunsFullDuringThe3mfNamesTheFileAndExits4) {
  // Room for the copies and the workbook, not for the 3MF project (a fifth
  // of the copies' size for this part).
  const fs::path stl = fs::path(SOURCE_DIR) / "examples/library/3001_brick_2x4.stl";
  const int copies = 20;
  const fs::path vol = work_ / "vol";
  SmallVolume volume(vol, copies * in_pages(fs::file_size(stl)) + 64 * PAGE);
  if (!volume.mounted()) GTEST_SKIP() << volume.skip_reason();
  const fs::path lib = work_ / "big";
  fs::create_directories(lib);
  fs::copy_file(stl, lib / stl.filename());
  write_file(work_ / "Tower.csv", "Part,Color,Quantity\n3001,4," + std::to_string(copies) + "\n");
  ProgramResult r = cli({"--moc", (work_ / "Tower.csv").string(), "--library", lib.string(), "--output",
                         (vol / "out").string(), "--output-mode", "orca"});
  EXPECT_EQ(r.exit_code, 4) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("   Files copied: 20\n"));
  EXPECT_THAT(r.out, HasSubstr("⚠️ 3MF (Orca): 1 of 1 file(s) not written:\n"
                               "   ✗ parts_colored_orca.3mf — "));
  EXPECT_THAT(r.out, HasSubstr("No space left on device"));
  EXPECT_THAT(r.out, Not(HasSubstr("check that STL files were copied")));
  const fs::path set = vol / "out" / "moc_Tower";
  EXPECT_TRUE(fs::exists(set / "parts_list_moc_Tower.xlsx"));
  EXPECT_FALSE(fs::exists(set / "parts_colored_orca.3mf"));
  EXPECT_THAT(temporary_files(set), ::testing::IsEmpty());
}

// Files below `dir` with their bytes, by relative path.
std::map<std::string, std::string> files_below(const fs::path& dir) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file()) files[fs::relative(it->path(), dir).string()] = read_file(it->path());
  return files;
}

// The names in `dir`, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// An overwrite that runs out of inodes during the copies, or of room during
// the 3MF project, fails and keeps the old set folder byte for byte; the
// unfinished new one goes.
TEST_F(CliJob, AnOverwriteOnAVolumeThatRunsOutKeepsTheOldSet) {
  const fs::path stl = fs::path(SOURCE_DIR) / "examples/library/3001_brick_2x4.stl";
  const fs::path lib = work_ / "big";
  fs::create_directories(lib);
  fs::copy_file(stl, lib / stl.filename());
  const std::uintmax_t copy_pages = in_pages(fs::file_size(stl));
  struct Case {
    std::string name;
    std::uintmax_t bytes;
    std::string more;  // mount options
    int quantity;
    std::string mode;
    std::string err;  // how the message starts
  };
  const fs::path vol = work_ / "vol", out = vol / "out", set = out / "moc_Tower";
  const Case cases[] = {
      {"inodes run out during the copies", 80 * copy_pages + 64 * PAGE, "nr_inodes=40", 60, "stl",
       "Error: No space left on device: '" + out.string() + "/moc_Tower.tessaloom-new-"},
      // Room for both sets' copies and the workbook, not for the 3MF project.
      {"room runs out during the 3MF", 40 * copy_pages + 64 * PAGE, "", 20, "orca",
       "Error: The new set is not complete: 1 of 1 3MF file(s) not written (parts_colored_orca.3mf — "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SmallVolume volume(vol, c.bytes, c.more);
    if (!volume.mounted()) GTEST_SKIP() << volume.skip_reason();
    // The old set: 20 copies of the part's size, and a note of the user's.
    for (int i = 1; i <= 20; ++i)
      write_file(set / "Red" / ("3001_brick_2x4_" + std::to_string(i) + ".stl"),
                 std::string(fs::file_size(stl), 'o'));
    write_file(set / "notes.txt", "mine");
    const auto old = files_below(set);
    write_file(work_ / "Tower.csv", "Part,Color,Quantity\n3001,4," + std::to_string(c.quantity) + "\n");
    ProgramResult r = cli({"--moc", (work_ / "Tower.csv").string(), "--library", lib.string(), "--output",
                           out.string(), "--output-mode", c.mode, "--on-conflict", "overwrite"});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_THAT(r.err, ::testing::StartsWith(c.err));
    EXPECT_THAT(r.err, ::testing::EndsWith(" The old set folder " + set.string() +
                                           " is kept as it was; the unfinished new one was removed.\n"));
    EXPECT_EQ(files_below(set), old);
    EXPECT_THAT(names_in(out), ::testing::ElementsAre("moc_Tower"));
  }
}

// A whole ZIP package (workbook, 3MF project) ends with its end-of-central-
// directory record, within the last 64 KiB of comment room.
bool whole_zip(const std::string& bytes) {
  const std::size_t at = bytes.rfind(std::string("PK\x05\x06", 4));
  return at != std::string::npos && bytes.size() - at >= 22 && bytes.size() - at <= 22 + 65535;
}

// SIGKILL at points all through an overwrite of a complete earlier set: the
// earlier set stays byte for byte, or the new one is complete (no file under
// a final name is cut short); at most one temporary folder is left beside the
// set folder, and the next run removes it.
TEST_F(CliJob, AnOverwriteKilledAnywhereKeepsTheOldSetOrCompletesTheNewOne) {
  // 30 parts of 400 facets, each file its own bytes; the old set has 300
  // copies, the new one 600 and two 3MF projects.
  const fs::path lib = work_ / "kill-library", out = work_ / "kill-out", set = out / "moc_Tower";
  std::map<std::string, std::string> part_bytes;
  for (int i = 0; i < 30; ++i) {
    std::vector<StlFacet> facets;
    for (int f = 0; f < 400; ++f) facets.push_back({0, 0, 0, 4.f + i, 0, static_cast<float>(f % 8), 0, 4, 1});
    const std::string num = std::to_string(4001 + i);
    part_bytes[num] = binary_stl(facets);
    write_file(lib / (num + ".stl"), part_bytes[num]);
  }
  auto parts_list = [](int quantity) {
    std::string csv = "Part,Color,Quantity\n";
    for (int i = 0; i < 30; ++i)
      csv += std::to_string(4001 + i) + (i % 2 ? ",1," : ",4,") + std::to_string(quantity) + "\n";
    return csv;
  };
  // `before`: a program that runs the CLI (timeout).
  auto run = [&](const fs::path& to, bool overwrite, std::vector<std::string> before = {},
                 const SignalWhen& kill = {}) {
    std::vector<std::string> args = std::move(before);
    args.insert(args.end(), {CLI, "--moc", (work_ / "Tower.csv").string(), "--library", lib.string(),
                             "--output", to.string(), "--output-mode", "orca"});
    if (overwrite) args.insert(args.end(), {"--on-conflict", "overwrite"});
    return run_program(args, env(false), "", kill);
  };

  write_file(work_ / "Tower.csv", parts_list(10));
  ASSERT_EQ(run(out, false).exit_code, 0);
  const auto old = files_below(set);
  const fs::path old_copy = work_ / "old-set";
  fs::copy(set, old_copy, fs::copy_options::recursive);
  write_file(work_ / "Tower.csv", parts_list(20));
  ASSERT_EQ(run(work_ / "reference", false).exit_code, 0);
  std::vector<std::string> new_names;
  for (const auto& [name, bytes] : files_below(work_ / "reference" / "moc_Tower")) new_names.push_back(name);
  ASSERT_THAT(new_names, ::testing::Contains("parts_colored_orca_2.3mf"));

  // Complete: the files of an undisturbed run, every copy and package whole.
  auto new_complete = [&](const std::map<std::string, std::string>& files) {
    std::vector<std::string> names;
    for (const auto& [name, bytes] : files) {
      names.push_back(name);
      const fs::path file(name);
      if (file.extension() == ".stl" && bytes != part_bytes[file.stem().string().substr(0, 4)]) return false;
      if ((file.extension() == ".3mf" || file.extension() == ".xlsx") && !whole_zip(bytes)) return false;
    }
    return names == new_names;
  };

  struct Point {
    std::string name;
    std::string line;     // SIGKILL once the output holds this
    std::string seconds;  // else SIGKILL after this long (timeout -s KILL)
  };
  const Point points[] = {
      {"first copies", "Looking for 4001 (", ""},
      {"half the copies", "Looking for 4016 (", ""},
      {"workbook", "Exporting Excel…", ""},
      {"first 3MF project", "Building Orca 3MF 1/2", ""},
      {"second 3MF project", "Building Orca 3MF 2/2", ""},
      {"replacing the old set folder", "Replacing the old set folder…", ""},
      {"removing the old set folder", "Removing the old set folder…", ""},
      {"0.3 s", "", "0.3"},
      {"0.8 s", "", "0.8"},
  };
  std::vector<std::string> outcomes;
  for (const auto& p : points) {
    SCOPED_TRACE(p.name);
    if (p.line.empty())
      run(out, true, {"/usr/bin/timeout", "-s", "KILL", p.seconds});
    else
      run(out, true, {}, {SIGKILL, p.line});
    const auto now = files_below(set);
    const bool old_kept = now == old;
    EXPECT_TRUE(old_kept || new_complete(now)) << now.size() << " files";
    std::vector<std::string> left = names_in(out);
    left.erase(std::remove(left.begin(), left.end(), "moc_Tower"), left.end());
    EXPECT_LE(left.size(), 1u);
    for (const auto& name : left)
      EXPECT_TRUE(name.starts_with("moc_Tower.tessaloom-new-") ||
                  name.starts_with("moc_Tower.tessaloom-old-"))
          << name;
    outcomes.push_back(std::string(old_kept ? "old set kept" : "new set complete") +
                       (left.empty() ? "" : ", left " + left[0]));
    RecordProperty("kill at " + p.name, outcomes.back());

    // The next run, cancelled at the existing folder, still clears what was left.
    ProgramResult next = run(out, false);
    EXPECT_EQ(next.exit_code, 3) << next.err;
    EXPECT_THAT(next.err, HasSubstr("already exists; nothing was written"));
    EXPECT_THAT(names_in(out), ::testing::ElementsAre("moc_Tower"));
    EXPECT_EQ(files_below(set), now);
    if (!old_kept) {
      fs::remove_all(set);
      fs::copy(old_copy, set, fs::copy_options::recursive);
    }
  }
  // The first kill lands long before the new set could be complete.
  EXPECT_THAT(outcomes.front(), ::testing::StartsWith("old set kept, left moc_Tower.tessaloom-new-"));
}

TEST_F(CliJob, MoreThan100000PiecesAreRefusedUnlessAllowed) {
  write_file(work_ / "Huge.csv", "Part,Color,Quantity\n3001,4,2000000000\n3003,4,1\n");
  const std::vector<std::string> args = {
      "--moc", (work_ / "Huge.csv").string(), "--library", library_.string(), "--output", out_.string()};
  ProgramResult refused = cli(args);
  EXPECT_EQ(refused.exit_code, 3);
  EXPECT_EQ(
      refused.err,
      "Refused: the parts list makes 2,000,000,001 copies, more than 100,000; nothing was written. Give "
      "--allow-large to make them.\n");
  EXPECT_FALSE(fs::exists(out_));

  // Allowed, the run goes on to the check of the room it needs: 2 billion
  // copies fit on no test machine.
  auto allowed_args = args;
  allowed_args.push_back("--allow-large");
  ProgramResult allowed = cli(allowed_args);
  EXPECT_EQ(allowed.exit_code, 1);
  EXPECT_THAT(allowed.err,
              ::testing::StartsWith("Error: Not enough free space in " + out_.string() + ": the set needs "));
  EXPECT_FALSE(fs::exists(out_));

  ProgramResult help = cli({"--help"});
  EXPECT_THAT(help.out, HasSubstr("--allow-large"));
}

TEST_F(CliJob, AnUnreachablePartsServerIsAskedOnceAndItsPartsAreNotChecked) {
  HttpsServer untrusted(stranger_pki());  // its certificate is not signed by the trusted CA
  untrusted.get("/api/parts/(.*)", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(stl_bytes(4.f), "model/stl");
  });
  untrusted.start();
  struct Case {
    std::string name;
    std::string server;
    std::string source;
    std::vector<std::string> not_checked;
    std::string missing;  // the "Missing from library" block, or empty
  };
  const std::string refused = "https://127.0.0.1:" + std::to_string(closed_port());
  const std::vector<std::string> from_server = {"4073 x1 (Black)", "99999 x1 (Black)"};
  const Case cases[] = {
      {"refused, local + server", refused, "local_server", from_server, ""},
      {"certificate not trusted, local + server", untrusted.url(), "local_server", from_server, ""},
      {"refused, server only",
       refused,
       "server",
       {"3001 x361 (Red)", "3020p01 x10 (Blue)", "3003 x2 (Red)", "4073 x1 (Black)", "99999 x1 (Black)"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out_);
    auto e = env();
    e["TESSALOOM_PARTS_SERVER"] = c.server;
    const fs::path log = work_ / "run.log";
    std::vector<std::string> args = set_args(c.source);
    args.insert(args.begin(), CLI);
    args.insert(args.end(), {"--log-file", log.string()});
    ProgramResult r = run_program(args, e);
    EXPECT_EQ(r.exit_code, 4) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("\n⚠️ Parts server unreachable: "));
    std::string block = "Not checked on the server (" + std::to_string(c.not_checked.size()) + "):";
    for (const auto& p : c.not_checked) block += "\n   ✗ " + p;
    EXPECT_THAT(r.out, HasSubstr(block + "\n"));
    EXPECT_THAT(r.out, Not(HasSubstr("Missing from library")));
    // missing_parts.txt still lists every part that the set folder lacks.
    EXPECT_THAT(read_file(set_dir() / "missing_parts.txt"),
                HasSubstr("Missing parts (" + std::to_string(c.not_checked.size()) + " of 5)"));
    const std::string text = read_file(log);
    const std::string once = "core.remote_library: Parts server unreachable: ";
    ASSERT_NE(text.find(once), std::string::npos);
    EXPECT_EQ(text.find(once), text.rfind(once));
    EXPECT_THAT(text, Not(HasSubstr("(attempt 2)")));
  }
  EXPECT_EQ(untrusted.count(), 0);
  // A part the server does not have (404) is simply missing.
  fs::remove_all(out_);
  ProgramResult ok = cli(set_args("local_server"));
  EXPECT_EQ(ok.exit_code, 0) << ok.out;
  EXPECT_THAT(ok.out, HasSubstr("Missing from library (1):\n   ✗ 99999 x1 (Black)"));
  EXPECT_THAT(ok.out, Not(HasSubstr("unreachable")));
}

// A parts server that takes the connection and never answers costs one
// connect time-out and one retry for the whole run, whatever the number of
// parts; the run ends with problems (status 4) and says so at the top.
TEST_F(CliJob, ASilentPartsServerIsGivenUpWithinTwentySecondsAndTheHeadlineSaysSo) {
  SilentServer silent;
  auto e = env();
  e["TESSALOOM_PARTS_SERVER"] = silent.url();
  std::vector<std::string> args = set_args("server");
  args.insert(args.begin(), CLI);
  const auto start = std::chrono::steady_clock::now();
  ProgramResult r = run_program(args, e);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(r.exit_code, 4) << r.out << r.err;
  EXPECT_LT(seconds, 30.0);
  EXPECT_THAT(r.out, HasSubstr("\n⚠️ Set 75344-1 — finished with problems\n   Output: "));
  EXPECT_THAT(r.out, HasSubstr("   Source: 🌐 Server: 0\n"));
  EXPECT_THAT(r.out, HasSubstr("\n⚠️ Parts server unreachable: "));
  EXPECT_THAT(r.out, HasSubstr("Not checked on the server (5):"));
}

TEST_F(CliJob, PartsTheServerCouldNotDeliverAreNotDownloadedNotMissingAndExit4) {
  // What a hotel network answers to any address before sign-in.
  std::string portal = "<!DOCTYPE html><html><head><title>Sign in to the network</title></head><body>";
  portal.resize(1379 - 14, ' ');
  portal += "</body></html>";
  const std::string stl = stl_bytes(4.f);  // 684 bytes
  struct Case {
    std::string name;
    std::function<void(httplib::Response&)> answer;  // for 4073.stl
    std::string cached;                              // 4073.stl in the cache before the run
    int exit_code;
    std::string cause;  // empty: 4073 is found
  };
  const Case cases[] = {
      {"a captive portal's page", [&](httplib::Response& res) { res.set_content(portal, "text/html"); }, "",
       4,
       "the server's answer is not an STL (text/html): no facets: the size does not fit a binary STL and the "
       "text holds no complete vertex triple"},
      {"a body that breaks off",
       [&](httplib::Response& res) {
         res.set_content_provider(stl.size(), "model/stl", [&](size_t, size_t, httplib::DataSink& sink) {
           sink.write(stl.data(), 300);
           return false;
         });
       },
       "", 4, "the server's answer broke off after 300 of 684 bytes"},
      {"the portal's page cached by an older version",
       [&](httplib::Response& res) { res.set_content(stl, "model/stl"); }, portal, 0, ""},
  };
  const fs::path cache = home_.path() / ".tessaloom" / "stl_cache";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsServer server;
    server.get("/api/parts/(.*)", [&](const httplib::Request& req, httplib::Response& res) {
      if (req.matches[1] == "4073.stl") return c.answer(res);
      res.status = 404;
    });
    server.start();
    fs::remove_all(out_);
    fs::remove_all(cache);
    if (!c.cached.empty()) write_file(cache / "4073.stl", c.cached);
    auto e = env();
    e["TESSALOOM_PARTS_SERVER"] = server.url();
    const fs::path log = work_ / "run.log";
    std::vector<std::string> args = set_args("local_server");
    args.insert(args.begin(), CLI);
    args.insert(args.end(), {"--log-file", log.string()});
    ProgramResult r = run_program(args, e);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("Missing from library (1):\n   ✗ 99999 x1 (Black)\n"));
    EXPECT_THAT(r.out, Not(HasSubstr("unreachable")));
    EXPECT_EQ(server.count("/api/parts/4073.stl"), 1);
    if (c.cause.empty()) {
      EXPECT_THAT(r.out, Not(HasSubstr("Not downloaded")));
      EXPECT_TRUE(fs::exists(set_dir() / "Black" / "4073_1.stl"));
      EXPECT_EQ(read_file(cache / "4073.stl"), stl);
      continue;
    }
    const std::string entry = "4073 x1 (Black) — " + c.cause;
    EXPECT_THAT(r.out, HasSubstr("\n\nNot downloaded (1):\n   ✗ not downloaded: " + entry + "\n"));
    // The set folder lacks it all the same.
    EXPECT_EQ(read_file(set_dir() / "missing_parts.txt"),
              "Set: 75344-1\nMissing parts (2 of 5):\n\n" + entry + "\n99999 x1 (Black)");
    EXPECT_THAT(read_file(log), HasSubstr("1 line(s) not downloaded from the parts server"));
    // Nothing of the answer stays in the cache, not even a temporary file.
    EXPECT_FALSE(fs::exists(cache) && !fs::is_empty(cache));
  }
}

}  // namespace

TEST(CliInterrupted, CtrlCDuringDownloadsLeavesNoPartialCacheFile) {
  // Four parts come at once, four send part of their file and then nothing.
  HttpsServer server;
  const std::string full = stl_bytes(4.f);
  server.get("/api/parts/(.*)", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.matches[1].str().starts_with("1")) return res.set_content(full, "model/stl");
    res.set_content_provider(full.size(), "model/stl", [&](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset > 0) return false;
      sink.write(full.data(), full.size() / 2);
      server.wait_unless_stopped(std::chrono::seconds(20));
      return false;
    });
  });
  server.start();
  TempDir home, work;
  write_file(work / "Tower.csv",
             "Part,Color,Quantity\n1001,4,1\n1002,4,1\n1003,4,1\n1004,4,1\n2001,4,1\n2002,4,1\n2003,4,"
             "1\n2004,4,1\n");
  // Ctrl-C after 4 s, while the stalled transfers wait.
  ProgramResult r =
      run_program({"/usr/bin/timeout", "-s", "INT", "4", CLI, "--moc", (work / "Tower.csv").string(),
                   "--output", (work / "out").string(), "--source", "server"},
                  {{"HOME", home.path().string()},
                   {"TESSALOOM_PARTS_SERVER", server.url()},
                   {"TESSALOOM_CA_BUNDLE", server.pki().ca_file().string()}});
  EXPECT_NE(r.exit_code, 0) << r.out;
  std::vector<std::string> cached;
  for (const auto& e : fs::directory_iterator(home / ".tessaloom" / "stl_cache")) {
    cached.push_back(e.path().filename().string());
    EXPECT_EQ(read_file(e.path()), full) << e.path();
  }
  std::sort(cached.begin(), cached.end());
  EXPECT_EQ(cached, (std::vector<std::string>{"1001.stl", "1002.stl", "1003.stl", "1004.stl"}));
}

namespace {

// The LDraw library's archive at /library/complete.zip with its ETag and
// Last-Modified; 304 to a matching If-None-Match; a part to a Range
// (cpp-httplib answers it with 206); while `break_after` is set, at most that
// many bytes of a body before the connection is closed.
class LdrawServer {
 public:
  LdrawServer() {
    server_.get("/library/complete.zip", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      res.set_header("ETag", etag_);
      res.set_header("Last-Modified", "Wed, 01 May 2024 10:00:00 GMT");
      if (req.get_header_value("If-None-Match") == etag_) {
        res.status = 304;
        return;
      }
      if (break_after_ == 0) return res.set_content(archive_, "application/zip");
      res.set_content_provider(
          archive_.size(), "application/zip",
          [body = archive_, cut = break_after_](size_t offset, size_t length, httplib::DataSink& sink) {
            sink.write(body.data() + offset, std::min(length, cut));
            return false;
          });
    });
    server_.start();
  }

  void serve(std::string archive, std::string etag, size_t break_after = 0) {
    std::lock_guard lock(mutex_);
    archive_ = std::move(archive);
    etag_ = std::move(etag);
    break_after_ = break_after;
  }
  std::string url() const { return server_.url("/library/complete.zip"); }
  HttpsServer& server() { return server_; }

 private:
  HttpsServer server_;
  std::mutex mutex_;
  std::string archive_, etag_;
  size_t break_after_ = 0;
};

class CliLdraw : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env() const {
    return {{"HOME", home_.path().string()},
            {"XDG_DATA_HOME", (work_ / "data").string()},
            {"LDRAWDIR", ""},
            {"TESSALOOM_LDRAW_URL", ldraw_.url()},
            {"TESSALOOM_CA_BUNDLE", TestPki::shared().ca_file().string()}};
  }
  ProgramResult cli(std::vector<std::string> args) {
    args.insert(args.begin(), CLI);
    return run_program(args, env());
  }
  // The library as tests/data/ldraw has it, without the files `leave_out` starts.
  static std::string archive(const std::string& leave_out = "") {
    std::vector<ZipEntry> entries;
    for (auto& e : ldraw_entries(data_dir() / "ldraw"))
      if (leave_out.empty() || !e.name.starts_with(leave_out)) entries.push_back(e);
    return zip_bytes(entries);
  }
  // A header of the server's request `index`; "(none)" without it.
  std::string header(std::size_t index, const std::string& name) {
    const auto requests = ldraw_.server().requests();
    if (index >= requests.size()) return "(no request)";
    const auto it = requests[index].headers.find(name);
    return it == requests[index].headers.end() ? "(none)" : it->second;
  }
  // What lies beside the library: no folder but the library itself.
  std::vector<std::string> folders_beside() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(data_))
      if (e.is_directory()) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  LdrawServer ldraw_;
  TempDir home_, work_;
  fs::path data_ = work_ / "data" / "tessaloom";
  fs::path library_ = data_ / "ldraw";
};

TEST_F(CliLdraw, FetchedResumedAfterABreakUpToDateAndTheDefaultLibraryOfRunsWithoutStlLibrary) {
  // 1. The first fetch installs the library (without 3039) where runs look for it.
  ldraw_.serve(archive("ldraw/parts/3039"), "\"v1\"");
  ProgramResult first = cli({"--fetch-ldraw"});
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  EXPECT_THAT(first.out, HasSubstr("The LDraw parts library is installed in " + library_.string()));
  EXPECT_EQ(read_file(library_ / "parts" / "3001.dat"),
            read_file(data_dir() / "ldraw" / "parts" / "3001.dat"));
  EXPECT_FALSE(fs::exists(library_ / "parts" / "3039.dat"));
  EXPECT_THAT(read_file(data_ / "ldraw.tessaloom-fetch.json"), HasSubstr(R"(\"v1\")"));

  // 2. A newer copy whose download breaks off: the old library stays whole,
  // and what arrived is kept for the next fetch.
  const std::string v2 = archive();
  ldraw_.serve(v2, "\"v2\"", 3000);
  ProgramResult broken = cli({"--fetch-ldraw", library_.string()});
  EXPECT_EQ(broken.exit_code, 1) << broken.out;
  EXPECT_THAT(broken.err,
              HasSubstr("Error: Could not download the LDraw parts library from " + ldraw_.url()));
  EXPECT_THAT(broken.err, HasSubstr("the next fetch goes on from there"));
  EXPECT_TRUE(fs::exists(library_ / "parts" / "3001.dat"));
  EXPECT_FALSE(fs::exists(library_ / "parts" / "3039.dat"));
  EXPECT_EQ(folders_beside(), std::vector<std::string>{"ldraw"});
  const auto kept = fs::file_size(data_ / "ldraw.tessaloom-download.zip");
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, v2.size());

  // 3. The next fetch goes on from there and replaces the library.
  ldraw_.serve(v2, "\"v2\"");
  ldraw_.server().clear_requests();
  ProgramResult resumed = cli({"--fetch-ldraw"});
  ASSERT_EQ(resumed.exit_code, 0) << resumed.out << resumed.err;
  EXPECT_THAT(resumed.out, HasSubstr("The download went on from "));
  EXPECT_THAT(resumed.out, HasSubstr("The LDraw parts library in " + library_.string() + " is updated"));
  ASSERT_EQ(ldraw_.server().requests().size(), 1u);
  EXPECT_EQ(header(0, "Range"), "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(header(0, "If-Range"), "\"v2\"");
  EXPECT_EQ(header(0, "If-None-Match"), "\"v1\"");
  EXPECT_EQ(read_file(library_ / "parts" / "3039.dat"),
            read_file(data_dir() / "ldraw" / "parts" / "3039.dat"));
  EXPECT_EQ(folders_beside(), std::vector<std::string>{"ldraw"});
  EXPECT_FALSE(fs::exists(data_ / "ldraw.tessaloom-download.zip"));

  // 4. The same copy again: 304, and the library is left as it is.
  const auto inode = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const auto before = inode(library_ / "parts" / "3001.dat");
  ProgramResult same = cli({"--fetch-ldraw"});
  ASSERT_EQ(same.exit_code, 0) << same.out << same.err;
  EXPECT_THAT(same.out, HasSubstr("The LDraw parts library is up to date: " + library_.string()));
  EXPECT_EQ(header(1, "If-None-Match"), "\"v2\"");
  EXPECT_EQ(inode(library_ / "parts" / "3001.dat"), before);

  // 5. Runs without an STL library: "--source ldraw", and "local" without
  // --library, make every part from the fetched library.
  write_file(work_ / "Tower.csv",
             "Part,Color,Quantity\n3001,4,2\n3024,1,3\n3039,4,1\n3062b,15,1\n3069b,0,2\n");
  for (const std::string source : {"ldraw", "local"}) {
    SCOPED_TRACE(source);
    const fs::path out = work_ / ("out-" + source);
    ProgramResult run =
        cli({"--moc", (work_ / "Tower.csv").string(), "--output", out.string(), "--source", source});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr("   Parts found: 5 / 5\n"));
    EXPECT_THAT(run.out, HasSubstr("   Source: 🧱 LDraw: 5\n"));
    EXPECT_THAT(run.out, Not(HasSubstr("Missing")));
  }
  // The converted STL files keep the library's licence beside them.
  EXPECT_EQ(read_file(home_ / ".tessaloom" / "ldraw_stl" / "CAreadme.txt"),
            read_file(data_dir() / "ldraw" / "CAreadme.txt"));
  EXPECT_EQ(read_file(home_ / ".tessaloom" / "ldraw_stl" / "CAlicense4.txt"),
            read_file(data_dir() / "ldraw" / "CAlicense4.txt"));
}

// SIGKILL at each stage of an update: the library is the old one or the
// new one, whole, and the next fetch clears what the killed one left.
TEST_F(CliLdraw, AFetchKilledAnywhereLeavesTheOldLibraryOrTheNewOneWhole) {
  const std::string stages[] = {"Downloading the LDraw parts library", "Unpacking the LDraw parts library",
                                "Putting the new LDraw parts library in place"};
  const std::string v2 = archive();
  for (const std::string& stage : stages) {
    SCOPED_TRACE(stage);
    fs::remove_all(work_ / "data");
    ldraw_.serve(archive("ldraw/parts/3039"), "\"v1\"");
    ASSERT_EQ(cli({"--fetch-ldraw"}).exit_code, 0);
    ldraw_.serve(v2, "\"v2\"");
    ProgramResult killed = run_program({CLI, "--fetch-ldraw"}, env(), "", {SIGKILL, stage});
    EXPECT_TRUE(killed.exit_code == -1 || killed.exit_code == 0)
        << killed.out;  // the kill may come after the end
    // Old or new, and whole either way.
    ASSERT_TRUE(fs::exists(library_ / "parts" / "3001.dat"));
    if (fs::exists(library_ / "parts" / "3039.dat"))
      EXPECT_EQ(read_file(library_ / "parts" / "3039.dat"),
                read_file(data_dir() / "ldraw" / "parts" / "3039.dat"));
    for (const auto& e : fs::recursive_directory_iterator(data_dir() / "ldraw"))
      if (e.is_regular_file() && !e.path().string().ends_with("3039.dat"))
        EXPECT_TRUE(fs::exists(library_ / e.path().lexically_relative(data_dir() / "ldraw"))) << e.path();
    ProgramResult again = cli({"--fetch-ldraw"});
    ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
    EXPECT_TRUE(fs::exists(library_ / "parts" / "3039.dat"));
    EXPECT_EQ(folders_beside(), std::vector<std::string>{"ldraw"});
  }
}

TEST_F(CliLdraw, AnArchiveThatIsNotTheLibraryOrEscapesItsFolderIsRefused) {
  struct Case {
    std::string name;
    std::string archive;
    std::string error;
  };
  std::vector<ZipEntry> escaping = ldraw_entries(data_dir() / "ldraw");
  escaping.push_back({"../x", "written outside"});
  const Case cases[] = {
      {"no parts folder", archive("ldraw/parts/"), "it holds no ldraw/parts/ and ldraw/p/ folders"},
      {"../x", zip_bytes(escaping), "the entry \"../x\" would be written outside the library's folder"},
      {"a web page", "<html>Sign in</html>", "it is not a ZIP archive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ldraw_.serve(c.archive, "\"" + c.name + "\"");
    ProgramResult r = cli({"--fetch-ldraw"});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_THAT(r.err, HasSubstr("Error: The downloaded file is not the LDraw parts library: " + c.error));
    EXPECT_THAT(r.err, HasSubstr("nothing was changed"));
    EXPECT_EQ(folders_beside(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(data_ / "ldraw.tessaloom-download.zip"));
    EXPECT_FALSE(fs::exists(data_ / "x"));
    EXPECT_FALSE(fs::exists(work_ / "data" / "x"));
  }
  // Without a library, a run from it is refused at the start.
  ProgramResult run = cli({"--moc", (data_dir() / "moc" / "car.ldr").string(), "--output",
                           (work_ / "out").string(), "--source", "ldraw"});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_THAT(run.err, HasSubstr("No LDraw parts library found"));
}

}  // namespace
