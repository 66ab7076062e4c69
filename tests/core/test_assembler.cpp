// Set assembler: folder names, lookup order, numbered copies, missing list.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <tuple>

#include "core/base/error.h"
#include "core/setfolder/assembler.h"
#include "core/setfolder/assembler_internal.h"
#include "core/sources/library.h"
#include "stl_fixture.h"
#include "test_support.h"

using namespace tessaloom::core;
using tessaloom::test::ascii_stl;
using tessaloom::test::read_file;
using tessaloom::test::TempDir;
using tessaloom::test::write_file;
using ::testing::ElementsAre;
namespace fs = std::filesystem;

namespace {

// An STL source with fixed answers that records what it was asked.
class FakeSource : public StlSource {
 public:
  // Maps an asked part number to the files returned for it. A number with no entry gets an empty
  // list, which the assembler treats as not found.
  std::map<std::string, std::vector<LibraryPart>> answers;
  std::map<std::string, std::string> failures;  // find_failure's answers
  // Every part number passed to find, in call order, hits and misses alike. The tests clear it
  // between runs and compare it against the lookup order each source mode must follow.
  std::vector<std::string> calls;

  // The bool argument is ignored. The number is recorded before the lookup so that misses show up
  // in calls too.
  std::vector<LibraryPart> find(const std::string& part_num, bool) override {
    calls.push_back(part_num);
    auto it = answers.find(part_num);
    return it == answers.end() ? std::vector<LibraryPart>{} : it->second;
  }
  // Gives an empty string for numbers without an entry. In FilesWithoutTrianglesAreNoParts the
  // text given for 3003 ends up after "LDraw:" in that part's missing line.
  std::string find_failure(const std::string& part_num) const override {
    auto it = failures.find(part_num);
    return it == failures.end() ? std::string() : it->second;
  }
};

// Keeps every (current, total, message) triple the assembler reports, so tests can check both the
// count and the order of progress steps.
struct Progress {
  std::vector<std::tuple<int, int, std::string>> calls;
  // The lambda captures this, so the Progress must outlive every assemble call given the callback.
  // Each test keeps it as a local in the same scope.
  ProgressCallback cb() {
    return [this](int c, int t, const std::string& m) { calls.emplace_back(c, t, m); };
  }
};

// Files below `root`, as sorted relative paths.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  // The recursive walk lists folders as well as files. A trailing slash marks folders, so an empty
  // colour folder is told apart from a file of that name.
  for (const auto& e : fs::recursive_directory_iterator(root))
    out.push_back(fs::relative(e.path(), root).string() + (e.is_directory() ? "/" : ""));
  // Directory iteration order is unspecified, so the list is sorted to make whole-tree comparisons
  // exact.
  std::sort(out.begin(), out.end());
  return out;
}

// Each test gets a fresh TempDir. SetUp puts three STL files in lib, one of them in sub/, and
// BuildsTheSetFolder expects 3003 from that subfolder to be found.
class AssemblerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(lib_dir() / "3001_Brick_2x4.stl", ascii_stl("brick"));
    write_file(lib_dir() / "3020.stl", ascii_stl("plate"));
    write_file(lib_dir() / "sub/3003.stl", ascii_stl("brick 2x2"));
  }
  // Source files live under lib. Tests pass this to load_library or point FakeSource entries at
  // files in it.
  fs::path lib_dir() const { return tmp / "lib"; }
  // Not created by SetUp. IntoFillsTheGivenFolder relies on it still not existing when assemble
  // writes elsewhere.
  fs::path out() const { return tmp / "out"; }

  TempDir tmp;
};

}  // namespace

// Each case is set number, set name, expected folder. Spaces become underscores, the apostrophe
// and colon are dropped, and a name that yields nothing falls back to "set_" plus the number.
// Inner double blanks stay doubled while the outer ones are trimmed. Slashes and backslashes in
// the number become underscores, so "../.." turns into "set_.._..", a single name.
TEST(AssemblerNames, SetFolderName) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"75344-1", "Boba Fett's Starship", "75344-1_Boba_Fetts_Starship"},
      {"moc", "My Castle", "moc_My_Castle"},
      {"10001-1", "", "set_10001-1"},
      {"10001-1", "!!! ...", "set_10001-1"},
      {"7140-1", "X-Wing: Red Five", "7140-1_X-Wing_Red_Five"},
      {"1", "  two  blanks ", "1_two__blanks"},
      {"1", "Caf\xc3\xa9 \xe2\x85\xab \xc2\xbd", "1_Caf\xc3\xa9_\xe2\x85\xab_\xc2\xbd"},  // é Ⅻ ½ stay
      {"1", "Tab\there", "1_Tabhere"},
      {"1", "Bad\xff\xfe Bytes", "1_Bad_Bytes"},  // malformed UTF-8 is dropped
      {"a/b\\c", "", "set_a_b_c"},
      {"../..", "", "set_.._.."},
      {"..\\..\\x", "Name", ".._.._x_Name"},
  };
  // Streaming the name labels which case failed, since the loop has no other trace.
  for (const auto& [num, name, expected] : cases) EXPECT_EQ(set_folder_name(num, name), expected) << name;
}

// A name typed for the set folder makes that folder wherever the folder
// rules allow it.
TEST(AssemblerNames, TypedFolderNames) {
  // Pairs of typed text and resulting folder. Typing "castle" gets the "moc_" prefix, and a typed
  // "moc_castle" is not prefixed twice. A bare "moc_" yields "moc_moc", and angle brackets vanish.
  const std::pair<const char*, const char*> cases[] = {
      {"moc_castle", "moc_castle"},     {"moc_castle_2", "moc_castle_2"}, {"castle", "moc_castle"},
      {" My Tower 2 ", "moc_My_Tower_2"}, {"moc_", "moc_moc"},            {"a<b>", "moc_ab"},
  };
  // Round trip: set_name_for_folder turns the typed text into a set name, and set_folder_name must
  // rebuild exactly the typed folder.
  for (const auto& [typed, folder] : cases)
    EXPECT_EQ(set_folder_name("moc", set_name_for_folder("moc", typed)), folder) << typed;
  // The same round trip holds for a numbered set whose typed name already starts with the number
  // and an underscore.
  EXPECT_EQ(set_folder_name("75344-1", set_name_for_folder("75344-1", "75344-1_Boba_Fett")),
            "75344-1_Boba_Fett");
}

TEST(AssemblerNames, ColorAndPartNames) {
  // Colour names: blanks become underscores, while hyphens and brackets are kept.
  EXPECT_EQ(detail::safe_color_name("Light Bluish Gray"), "Light_Bluish_Gray");
  EXPECT_EQ(detail::safe_color_name("Trans-Clear"), "Trans-Clear");
  // A slash inside a colour name becomes a hyphen, so a colour cannot open a subfolder.
  EXPECT_EQ(detail::safe_color_name("[No Color/Any Color]"), "[No_Color-Any_Color]");
  EXPECT_EQ(detail::safe_part_name("Brick 2 x 4"), "Brick_2_x_4");
  // Part names map both slash and backslash to a hyphen.
  EXPECT_EQ(detail::safe_part_name("Tile 1/2 \\ Round"), "Tile_1-2_-_Round");
}

TEST_F(AssemblerTest, BuildsTheSetFolder) {
  Library lib = load_library(lib_dir());
  // The fourth field is the quantity, shown as "x2" etc. in found and missing.
  const std::vector<SetPart> parts = {
      {"3001", "Red", 4, 2, false, ""},
      {"3001", "Red", 4, 3, false, ""},
      {"3001", "Blue", 1, 1, false, ""},
      {"3001b", "Red", 4, 2, false, ""},  // served by 3001's file: numbering goes on
      {"9999", "Red", 4, 2, false, ""},
      {"3003", "Light Bluish Gray", 71, 0, false, ""},
      {"3020p01", "[No Color/Any Color]", 0, 1, false, ""},
      {"x1435", "Red", 4, 1, false, ""},
  };
  Progress progress;
  // set_name decides the folder name, and control carries the progress callback.
  AssemblyResult r = assemble("75344-1", parts, &lib, out(),
                              {.set_name = "Boba Fett's Starship", .control = {progress.cb()}});

  const fs::path set_dir = out() / "75344-1_Boba_Fetts_Starship";
  EXPECT_EQ(r.set_num, "75344-1");
  EXPECT_EQ(r.output_dir, set_dir);
  // total_parts counts the eight list lines, not the pieces.
  EXPECT_EQ(r.total_parts, 8);
  // Copies traced: Red 3001 gives _1.._2, then _3.._5. 3001b uses the same file, so it continues
  // with _6.._7. Blue starts its own _1. 3003 x0 copies nothing, and 3020p01 falls back to 3020_1.
  // That makes 2+3+1+2+0+1 = 9.
  EXPECT_EQ(r.copied_files, 9);
  EXPECT_THAT(r.found, ElementsAre("3001 x2 \u2192 Red/", "3001 x3 \u2192 Red/", "3001 x1 \u2192 Blue/",
                                   "3001b x2 \u2192 Red/", "3003 x0 \u2192 Light_Bluish_Gray/",
                                   "3020p01 x1 \u2192 [No_Color-Any_Color]/"));
  EXPECT_THAT(r.missing, ElementsAre("9999 x2 (Red)", "x1435 x1 (Red)"));
  // replaced maps each asked number to the number whose file served it, here both base-number
  // fallbacks.
  EXPECT_EQ(r.replaced, (std::map<std::string, std::string>{{"3001b", "3001"}, {"3020p01", "3020"}}));
  // No remote library was given, so nothing is marked as coming from a server.
  EXPECT_TRUE(r.server_parts.empty());
  EXPECT_EQ(
      tree(set_dir),
      (std::vector<std::string>{
          "Blue/", "Blue/3001_Brick_2x4_1.stl", "Light_Bluish_Gray/", "Red/", "Red/3001_Brick_2x4_1.stl",
          "Red/3001_Brick_2x4_2.stl", "Red/3001_Brick_2x4_3.stl", "Red/3001_Brick_2x4_4.stl",
          "Red/3001_Brick_2x4_5.stl", "Red/3001_Brick_2x4_6.stl", "Red/3001_Brick_2x4_7.stl",
          "[No_Color-Any_Color]/", "[No_Color-Any_Color]/3020_1.stl", "missing_parts.txt"}));
  EXPECT_EQ(read_file(set_dir / "Red/3001_Brick_2x4_7.stl"), ascii_stl("brick"));
  // The header gives missing lines over total lines (2 of 8), then a blank line and one line per
  // missing part, with no trailing newline.
  EXPECT_EQ(read_file(set_dir / "missing_parts.txt"),
            "Set: 75344-1\nMissing parts (2 of 8):\n\n9999 x2 (Red)\nx1435 x1 (Red)");

  // One call per list line (current 0 to 7), then a final "Done" with current equal to total, so 9
  // calls.
  ASSERT_EQ(progress.calls.size(), 9u);
  EXPECT_EQ(progress.calls[0], std::make_tuple(0, 8, std::string("Looking for 3001 (Red)\u2026")));
  // Index 6 is the seventh line. The message shows the raw colour name, not the folder-safe one.
  EXPECT_EQ(progress.calls[6],
            std::make_tuple(6, 8, std::string("Looking for 3020p01 ([No Color/Any Color])\u2026")));
  EXPECT_EQ(progress.calls[8], std::make_tuple(8, 8, std::string("Done")));
}

TEST_F(AssemblerTest, EmptyListAndReusedFolder) {
  Progress progress;
  // No parts and no library, with an output root two levels deep that does not exist yet. assemble
  // creates the parents.
  AssemblyResult r = assemble("10001-1", {}, nullptr, out() / "new/deeper", {.control = {progress.cb()}});
  EXPECT_TRUE(fs::is_directory(out() / "new/deeper/set_10001-1"));
  // With nothing missing, no missing_parts.txt is written, so the folder stays empty.
  EXPECT_TRUE(fs::is_empty(r.output_dir));
  // An empty list reports a rate of 0.0 rather than failing on the zero total.
  EXPECT_EQ(r.success_rate(), 0.0);
  // Only the final "Done" is reported, with 0 of 0.
  EXPECT_THAT(progress.calls, ElementsAre(std::make_tuple(0, 0, std::string("Done"))));

  // A second run into the same folder overwrites same-named copies and
  // leaves other files, including an old missing list, alone.
  write_file(r.output_dir / "Red/3020_1.stl", ascii_stl("old copy"));
  write_file(r.output_dir / "Red/keep.txt", "mine");
  write_file(r.output_dir / "missing_parts.txt", "old list");
  Library lib = load_library(lib_dir());
  // No set_name is given, so the folder is set_10001-1 again. 3020 is found, so the old missing
  // list is left as is.
  assemble("10001-1", {{"3020", "Red", 4, 1, false, ""}}, &lib, out() / "new/deeper");
  EXPECT_EQ(read_file(r.output_dir / "Red/3020_1.stl"), ascii_stl("plate"));
  EXPECT_EQ(read_file(r.output_dir / "Red/keep.txt"), "mine");
  EXPECT_EQ(read_file(r.output_dir / "missing_parts.txt"), "old list");
}

TEST_F(AssemblerTest, SetNumberNeverLeavesTheOutputRoot) {
  for (const std::string num : {"../../up", "..\\..\\back", "a/b"}) {
    AssemblyResult r = assemble(num, {{"9999", "Red", 4, 1, false, ""}}, nullptr, out());
    // Every separator in the number is flattened, so the folder sits directly under out().
    EXPECT_EQ(r.output_dir.parent_path(), out()) << num;
    EXPECT_EQ(r.set_num, num);
    // The header keeps the raw number. "Set: " is 5 characters plus the newline, hence 6 +
    // num.size().
    EXPECT_EQ(read_file(r.output_dir / "missing_parts.txt").substr(0, 6 + num.size()), "Set: " + num + "\n");
  }
  // Only lib and out may exist in tmp afterwards: nothing was written above the output root.
  std::vector<std::string> top;
  for (const auto& e : fs::directory_iterator(tmp.path())) top.push_back(e.path().filename().string());
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"lib", "out"}));
  EXPECT_EQ(tree(out()), (std::vector<std::string>{"set_.._.._back/", "set_.._.._back/missing_parts.txt",
                                                   "set_.._.._up/", "set_.._.._up/missing_parts.txt",
                                                   "set_a_b/", "set_a_b/missing_parts.txt"}));
}

TEST_F(AssemblerTest, LookupOrderPerSourceMode) {
  // The server gives "3020p01" under its base number, like the real client.
  FakeSource local, server;
  // Local has 3001 and the base 3020, but not 3020p01 or 4000.
  local.answers["3001"] = {{"3001", lib_dir() / "3001_Brick_2x4.stl", "3001_Brick_2x4.stl"}};
  local.answers["3020"] = {{"3020", lib_dir() / "3020.stl", "3020.stl"}};
  write_file(tmp / "cache/3020.stl", ascii_stl("served plate"));
  write_file(tmp / "cache/4000.stl", ascii_stl("served"));
  // The server answers 3020p01 with an entry numbered 3020 pointing at its cached file.
  server.answers["3020p01"] = {{"3020", tmp / "cache/3020.stl", "3020.stl"}};
  server.answers["4000"] = {{"4000", tmp / "cache/4000.stl", "4000.stl"}};
  const std::vector<SetPart> parts = {{"3001", "Red", 4, 1, false, ""},
                                      {"3020p01", "Red", 4, 1, false, ""},
                                      {"4000", "Red", 4, 1, false, ""}};

  struct Case {
    SourceMode mode;
    bool with_local, with_server;
    std::vector<std::string> local_calls, server_calls, found_parts;
    std::set<std::string> server_parts;
  };
  // Traces: in LOCAL_ONLY, local is asked 3001 (hit), 3020p01 (miss), then its base 3020 (hit),
  // then 4000 (miss), and the server is never asked. In LOCAL_SERVER, the server is asked only
  // what local could not give even by base number, here 4000. Without local, the server is asked
  // all three and has no 3001. SERVER_ONLY skips local entirely. A mode whose source is null asks
  // nobody, and every line is missing.
  const std::vector<Case> cases = {
      {SourceMode::LOCAL_ONLY, true, true, {"3001", "3020p01", "3020", "4000"}, {}, {"3001", "3020p01"}, {}},
      {SourceMode::LOCAL_ONLY, false, true, {}, {}, {}, {}},
      {SourceMode::LOCAL_SERVER,
       true,
       true,
       {"3001", "3020p01", "3020", "4000"},
       {"4000"},
       {"3001", "3020p01", "4000"},
       {"4000"}},
      {SourceMode::LOCAL_SERVER,
       false,
       true,
       {},
       {"3001", "3020p01", "4000"},
       {"3020p01", "4000"},
       {"3020p01", "4000"}},
      {SourceMode::LOCAL_SERVER,
       true,
       false,
       {"3001", "3020p01", "3020", "4000"},
       {},
       {"3001", "3020p01"},
       {}},
      {SourceMode::SERVER_ONLY,
       true,
       true,
       {},
       {"3001", "3020p01", "4000"},
       {"3020p01", "4000"},
       {"3020p01", "4000"}},
      {SourceMode::SERVER_ONLY, true, false, {}, {}, {}, {}},
  };
  int run = 0;
  for (const auto& c : cases) {
    // The mode and run index label failures from this loop iteration.
    SCOPED_TRACE(std::string(to_string(c.mode)) + " case " + std::to_string(run));
    local.calls.clear();
    server.calls.clear();
    Progress progress;
    // run++ gives each case its own set number, so folder set_s0, set_s1, … keeps runs apart.
    AssemblyResult r = assemble("s" + std::to_string(run++), parts, c.with_local ? &local : nullptr, out(),
                                {.source_mode = c.mode,
                                 .remote_library = c.with_server ? &server : nullptr,
                                 .control = {progress.cb()}});
    EXPECT_EQ(local.calls, c.local_calls);
    EXPECT_EQ(server.calls, c.server_calls);
    std::vector<std::string> found;
    // Each found entry starts with the asked part number up to the first blank.
    for (const auto& f : r.found) found.push_back(f.substr(0, f.find(' ')));
    EXPECT_EQ(found, c.found_parts);
    // Every line lands in exactly one of found or missing.
    EXPECT_EQ(r.found.size() + r.missing.size(), 3u);
    // server_parts holds the asked number (3020p01), not the base number the server returned.
    EXPECT_EQ(r.server_parts, c.server_parts);
    // Each server lookup is announced just before it is made.
    std::vector<std::string> downloads;
    for (const auto& [cur, total, msg] : progress.calls)
      if (msg.rfind("Downloading ", 0) == 0) downloads.push_back(std::to_string(cur) + " " + msg);
    std::vector<std::string> expected_downloads;
    for (const auto& p : c.server_calls) {
      // The expected current value is the line's index in parts, so the announcement carries the
      // position of the line being fetched.
      int index = p == "3001" ? 0 : p == "3020p01" ? 1 : 2;
      expected_downloads.push_back(std::to_string(index) + " Downloading " + p + " from server\u2026");
    }
    EXPECT_EQ(downloads, expected_downloads);
    // A server hit under a base number is not listed as a replacement.
    for (const auto& [part, base] : r.replaced) EXPECT_EQ(r.server_parts.count(part), 0u) << part;
  }
  // A server hit under a base number: named after the cached file, and not
  // counted as a local replacement.
  const fs::path served = out() / "set_s3/Red/3020_1.stl";
  // set_s3 is run 3, LOCAL_SERVER without local, so 3020p01 came from the server and the copy is
  // named after the cached 3020.stl.
  EXPECT_EQ(read_file(served), ascii_stl("served plate"));
}

// A sticker sheet is not looked up and not missing; a printed part takes its
// moulded part before the base number.
TEST_F(AssemblerTest, StickersAreNotPrintedAndPrintsFallBackToTheirMouldedPart) {
  FakeSource local;
  write_file(tmp / "3245c.stl", ascii_stl("slope with cut-out"));
  write_file(tmp / "3245.stl", ascii_stl("plain slope"));
  // Only the moulded part 3245c and the plain 3245 exist. The printed 3245cpr0163 has no file of
  // its own.
  local.answers["3245c"] = {{"3245c", tmp / "3245c.stl", "3245c.stl"}};
  local.answers["3245"] = {{"3245", tmp / "3245.stl", "3245.stl"}};
  const std::vector<SetPart> parts = {{"75344stk01", "White", 15, 1, false, ""},
                                      {"3245cpr0163", "Red", 4, 2, false, ""}};
  AssemblyResult r = assemble("75344-1", parts, &local, out(), {});
  // The sticker is never asked for. The print is asked first, then 3245c, which hits, so 3245 is
  // never tried.
  EXPECT_EQ(local.calls, (std::vector<std::string>{"3245cpr0163", "3245c"}));
  EXPECT_THAT(r.found, ElementsAre("3245cpr0163 x2 \u2192 Red/"));
  EXPECT_EQ(r.replaced, (std::map<std::string, std::string>{{"3245cpr0163", "3245c"}}));
  EXPECT_TRUE(r.missing.empty());
  EXPECT_THAT(r.stickers, ElementsAre("75344stk01 x1 (White)"));
  // The sticker line is left out of printable lines, so 1 of 1 found gives 100.0.
  EXPECT_EQ(r.printable_lines(), 1);
  EXPECT_EQ(r.success_rate(), 100.0);
  EXPECT_EQ(read_file(r.output_dir / "Red" / "3245c_1.stl"), ascii_stl("slope with cut-out"));
  // Stickers are reported apart and count as neither missing nor copied, so there is no list file
  // and no White folder.
  EXPECT_FALSE(fs::exists(r.output_dir / "missing_parts.txt"));
  EXPECT_FALSE(fs::exists(r.output_dir / "White"));
  // Even in SERVER_ONLY, the numbers meant for the server exclude the sticker line.
  EXPECT_TRUE(server_part_nums(parts, &local, false, SourceMode::SERVER_ONLY) ==
              std::vector<std::string>{"3245cpr0163"});
  // The plan counts 2 copies for the print's quantity and none for the sticker.
  EXPECT_EQ(plan_copies(parts, &local, false, SourceMode::LOCAL_ONLY, nullptr, nullptr).copies, 2u);
}

TEST_F(AssemblerTest, LdrawConvertsWhatNeitherOtherSourceHas) {
  // 3001 is local, 4000 on the server; LDraw has 5000 and, for 5001p01, its base 5001.
  FakeSource local, server, ldraw;
  local.answers["3001"] = {{"3001", lib_dir() / "3001_Brick_2x4.stl", "3001_Brick_2x4.stl"}};
  write_file(tmp / "cache/4000.stl", ascii_stl("served"));
  server.answers["4000"] = {{"4000", tmp / "cache/4000.stl", "4000.stl"}};
  write_file(tmp / "ldraw/k/5000.stl", ascii_stl("converted 5000"));
  write_file(tmp / "ldraw/k/5001.stl", ascii_stl("converted 5001"));
  ldraw.answers["5000"] = {{"5000", tmp / "ldraw/k/5000.stl", "5000.stl"}};
  ldraw.answers["5001p01"] = {{"5001", tmp / "ldraw/k/5001.stl", "5001.stl"}};
  const std::vector<SetPart> parts = {{"3001", "Red", 4, 1, false, ""},
                                      {"4000", "Red", 4, 1, false, ""},
                                      {"5000", "Blue", 1, 2, false, ""},
                                      {"5001p01", "Blue", 1, 1, false, ""},
                                      {"6000", "Blue", 1, 1, false, ""}};
  struct Case {
    SourceMode mode;
    std::vector<std::string> ldraw_calls;
    std::set<std::string> ldraw_parts;
  };
  const Case cases[] = {
      {SourceMode::LOCAL_ONLY, {"4000", "5000", "5001p01", "6000"}, {"4000"}},
      {SourceMode::LOCAL_SERVER, {"5000", "5001p01", "6000"}, {}},
      {SourceMode::SERVER_ONLY, {"3001", "5000", "5001p01", "6000"}, {"3001"}},
  };
  // Set after the cases are built, so LDraw could serve 4000 and 3001 too. That shows LDraw is
  // asked only when the sources the mode allows have failed.
  ldraw.answers["4000"] = {{"4000", tmp / "ldraw/k/5000.stl", "4000.stl"}};
  ldraw.answers["3001"] = {{"3001", tmp / "ldraw/k/5000.stl", "3001.stl"}};
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(to_string(c.mode)));
    ldraw.calls.clear();
    Progress progress;
    AssemblyResult r = assemble("l" + std::to_string(run++), parts, &local, out(),
                                {.source_mode = c.mode,
                                 .remote_library = &server,
                                 .ldraw_library = &ldraw,
                                 .control = {progress.cb()}});
    EXPECT_EQ(ldraw.calls, c.ldraw_calls);
    std::set<std::string> want = c.ldraw_parts;
    // 5000 and 5001p01 come from LDraw in every mode. The per-case set adds whatever the mode left
    // to LDraw.
    want.insert({"5000", "5001p01"});
    EXPECT_EQ(r.ldraw_parts, want);
    // LDraw is asked 5001p01 once and answers with its base, which is recorded as a replacement.
    EXPECT_EQ(r.replaced.at("5001p01"), "5001");
    EXPECT_EQ(r.missing, (std::vector<std::string>{"6000 x1 (Blue)"}));
    // Quantity 2 of 5000 in Blue gives _1 and _2, and the second must hold the converted content.
    EXPECT_EQ(read_file(r.output_dir / "Blue/5000_2.stl"), ascii_stl("converted 5000"));
    EXPECT_EQ(read_file(r.output_dir / "Blue/5001_1.stl"), ascii_stl("converted 5001"));
    std::vector<std::string> conversions;
    for (const auto& [cur, total, msg] : progress.calls)
      if (msg.rfind("Converting ", 0) == 0) conversions.push_back(msg);
    // Each LDraw lookup is announced once. 6000 is the last line and the last conversion tried.
    EXPECT_EQ(conversions.size(), c.ldraw_calls.size());
    EXPECT_EQ(conversions.back(), "Converting 6000 from LDraw\u2026");
  }
}

// A file that gives no triangles is no part: the next file, then the next
// source is asked, and a part that none has is missing with the reasons.
TEST_F(AssemblerTest, FilesWithoutTrianglesAreNoParts) {
  FakeSource local, server, ldraw;
  // 600 bytes of text with no STL content.
  write_file(tmp / "junk/3001.stl", std::string(600, 'x'));
  write_file(tmp / "junk/3001_supports.stl", ascii_stl("second choice"));
  write_file(tmp / "junk/3020.stl", "");
  write_file(tmp / "junk/3003.stl", std::string(84, '\0'));  // a binary header that counts no facet
  write_file(tmp / "cache/3020.stl", ascii_stl("served plate"));
  // Text padded past 600 bytes: neither a binary STL by size nor text with a full vertex triple.
  write_file(tmp / "cache/3003.stl", "<html>Log in to the hotel network</html>" + std::string(600, ' '));
  // Two files for 3001: the first is junk, so the second is taken.
  local.answers["3001"] = {{"3001", tmp / "junk/3001.stl", "3001.stl"},
                           {"3001", tmp / "junk/3001_supports.stl", "3001_supports.stl"}};
  local.answers["3020"] = {{"3020", tmp / "junk/3020.stl", "3020.stl"}};
  local.answers["3003"] = {{"3003", tmp / "junk/3003.stl", "3003.stl"}};
  server.answers["3020"] = {{"3020", tmp / "cache/3020.stl", "3020.stl"}};
  server.answers["3003"] = {{"3003", tmp / "cache/3003.stl", "3003.stl"}};
  // The LDraw failure reason for 3003 is appended to its missing line after the two file reasons.
  ldraw.failures["3003"] = "too complex: more than 5,000,000 triangles";
  const std::vector<SetPart> parts = {
      {"3001", "Red", 4, 2, false, ""}, {"3020", "Red", 4, 1, false, ""}, {"3003", "Red", 4, 3, false, ""}};
  // The plan and the assembly run on the same sources, so their counts must agree.
  for (const bool plan : {true, false}) {
    SCOPED_TRACE(plan ? "planned" : "assembled");
    if (plan) {
      // The plan counts what the assembly will copy, and only that.
      const CopyPlan p = plan_copies(parts, &local, false, SourceMode::LOCAL_SERVER, &server, &ldraw);
      // Two copies of 3001's second file and one served 3020; 3003 adds nothing. bytes sums the
      // sizes of the files that will actually be copied.
      EXPECT_EQ(p.copies, 3u);
      EXPECT_EQ(p.bytes, 2 * ascii_stl("second choice").size() + ascii_stl("served plate").size());
      continue;
    }
    AssemblyResult r = assemble(
        "j", parts, &local, out(),
        {.source_mode = SourceMode::LOCAL_SERVER, .remote_library = &server, .ldraw_library = &ldraw});
    EXPECT_THAT(r.found, ElementsAre("3001 x2 → Red/", "3020 x1 → Red/"));
    // 3020's local file was empty, so it was fetched from the server.
    EXPECT_EQ(r.server_parts, (std::set<std::string>{"3020"}));
    EXPECT_THAT(
        r.missing,
        ElementsAre("3003 x3 (Red) — 3003.stl gives no triangles (binary STL without facets); the "
                    "server's 3003.stl gives no triangles (no facets: the size does not fit a binary STL "
                    "and the text holds no complete vertex triple); LDraw: too complex: more than "
                    "5,000,000 triangles"));
    // Copies are named after the file used, so 3001 becomes 3001_supports_1 and _2.
    EXPECT_EQ(read_file(r.output_dir / "Red/3001_supports_2.stl"), ascii_stl("second choice"));
    EXPECT_EQ(read_file(r.output_dir / "Red/3020_1.stl"), ascii_stl("served plate"));
    EXPECT_EQ(r.copied_files, 3);
    EXPECT_THAT(read_file(r.output_dir / "missing_parts.txt"), ::testing::HasSubstr("LDraw: too complex"));
  }
}

TEST_F(AssemblerTest, StandardNaming) {
  Library lib = load_library(lib_dir());
  // Part number to display name. The 3020 name has a slash and a backslash, which are made safe.
  const std::map<std::string, std::string> names = {{"3001", "Brick 2 x 4"}, {"3020", "Plate 2/4 \\ x"}};
  const std::vector<SetPart> parts = {{"3001", "Red", 4, 2, false, ""},
                                      {"3001b", "Red", 4, 1, false, ""},  // no entry: source name
                                      {"3020", "Red", 4, 1, false, ""}};
  // STANDARD naming builds names from number plus safe display name, falling back to the source
  // file's stem.
  AssemblyResult r =
      assemble("1", parts, &lib, out(), {.naming_mode = NamingMode::STANDARD, .part_names = &names});
  // Numbering counts per output name within a colour. 3001b keeps the stem 3001_Brick_2x4 and
  // starts at _1, while 3001 uses 3001_Brick_2_x_4.
  EXPECT_EQ(tree(r.output_dir),
            (std::vector<std::string>{"Red/", "Red/3001_Brick_2_x_4_1.stl", "Red/3001_Brick_2_x_4_2.stl",
                                      "Red/3001_Brick_2x4_1.stl", "Red/3020_Plate_2-4_-_x_1.stl"}));

  // Without names (or with an empty map) the copies keep the source's name.
  const std::map<std::string, std::string> none;
  for (const auto* map : {static_cast<const std::map<std::string, std::string>*>(nullptr), &none}) {
    AssemblyResult k =
        assemble("2", {parts[0]}, &lib, out(),
                 {.set_name = map ? "empty" : "", .naming_mode = NamingMode::STANDARD, .part_names = map});
    EXPECT_EQ(tree(k.output_dir),
              (std::vector<std::string>{"Red/", "Red/3001_Brick_2x4_1.stl", "Red/3001_Brick_2x4_2.stl"}));
  }
}

TEST_F(AssemblerTest, CopiesKeepTimesAndPermissionBits) {
  const fs::path src = lib_dir() / "3020.stl";
  // Permission bits and times are set on the source so the copies can be compared against them.
  ASSERT_EQ(::chmod(src.c_str(), 0640), 0);
  // utimensat takes access time then modification time. Only the second, the mtime, is checked.
  const struct timespec times[2] = {{1500000000, 123456789}, {1600000000, 987654321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, src.c_str(), times, 0), 0);

  Library lib = load_library(lib_dir());
  AssemblyResult r = assemble("1", {{"3020", "Red", 4, 2, false, ""}}, &lib, out());
  for (const char* name : {"Red/3020_1.stl", "Red/3020_2.stl"}) {
    struct stat st;
    ASSERT_EQ(::stat((r.output_dir / name).c_str(), &st), 0);
    // Each copy must keep the source's permission bits and mtime, down to the nanosecond.
    EXPECT_EQ(st.st_mode & 07777, 0640u) << name;
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000000) << name;
    EXPECT_EQ(st.st_mtim.tv_nsec, 987654321) << name;
    EXPECT_EQ(read_file(r.output_dir / name), ascii_stl("plate"));
  }
}

// Each copy goes through a temporary file renamed over its name: what stood
// there is replaced whole (a link is replaced, never written through), and a
// killed run's temporary files go at the next run into the folder.
TEST_F(AssemblerTest, CopiesAreRenamedIntoPlaceAndAKilledRunsTemporariesGo) {
  const fs::path set = out() / "set_1";
  // Longer than the new copy, so a write in place that left a tail would show in the content
  // check.
  write_file(set / "Red/3020_1.stl", std::string(100000, 'x'));  // longer than the copy
  write_file(tmp / "elsewhere.stl", "not ours");
  // A link to a file outside the set folder sits at the second copy's name.
  fs::create_symlink(tmp / "elsewhere.stl", set / "Red/3020_2.stl");
  // Leftover temporaries follow the pattern "name.tmp-suffix". Those of copies and of the missing
  // list are removed on the next run.
  write_file(set / "Red/3020_3.stl.tmp-Ab12Cd", "cut sho");
  write_file(set / "Blue/3001_Brick_2x4_9.stl.tmp-Zz9999", "cut");
  write_file(set / "missing_parts.txt.tmp-Qq1111", "Set: 1\nMiss");
  // A temporary-looking name for a file the assembler would not write is kept.
  write_file(set / "Red/photo.jpg.tmp-Ab12Cd", "mine");
  write_file(set / "Red/keep.txt", "mine");

  Library lib = load_library(lib_dir());
  assemble("1", {{"3020", "Red", 4, 3, false, ""}}, &lib, out());
  // The Blue folder stays after its leftover is removed, and the unrelated .tmp file and keep.txt
  // stay too.
  EXPECT_EQ(tree(set),
            (std::vector<std::string>{"Blue/", "Red/", "Red/3020_1.stl", "Red/3020_2.stl", "Red/3020_3.stl",
                                      "Red/keep.txt", "Red/photo.jpg.tmp-Ab12Cd"}));
  for (const char* name : {"Red/3020_1.stl", "Red/3020_2.stl", "Red/3020_3.stl"})
    EXPECT_EQ(read_file(set / name), ascii_stl("plate")) << name;
  EXPECT_FALSE(fs::is_symlink(set / "Red/3020_2.stl"));
  // The link target is untouched: the link itself was replaced.
  EXPECT_EQ(read_file(tmp / "elsewhere.stl"), "not ours");

  // A copy that cannot take its name (a folder stands there) leaves no
  // temporary file behind.
  fs::create_directories(set / "Red/3020_4.stl");
  try {
    assemble("1", {{"3020", "Red", 4, 4, false, ""}}, &lib, out());
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    // The error carries the system message and the quoted path.
    EXPECT_EQ(std::string(e.what()), "Is a directory: '" + (set / "Red/3020_4.stl").string() + "'");
  }
  // The tree is as before plus the blocking folder: no temporary file was left.
  EXPECT_EQ(tree(set),
            (std::vector<std::string>{"Blue/", "Red/", "Red/3020_1.stl", "Red/3020_2.stl", "Red/3020_3.stl",
                                      "Red/3020_4.stl/", "Red/keep.txt", "Red/photo.jpg.tmp-Ab12Cd"}));
}

// An overwrite has the assembler fill the new folder beside the old one.
TEST_F(AssemblerTest, IntoFillsTheGivenFolder) {
  Library lib = load_library(lib_dir());
  // into names the exact folder to fill, bypassing the set-folder name under out().
  AssemblyResult r = assemble("1", {{"3020", "Red", 4, 1, false, ""}}, &lib, out(), {.into = tmp / "beside"});
  EXPECT_EQ(r.output_dir, tmp / "beside");
  EXPECT_EQ(tree(tmp / "beside"), (std::vector<std::string>{"Red/", "Red/3020_1.stl"}));
  EXPECT_FALSE(fs::exists(out()));
}

TEST_F(AssemblerTest, FailuresStopTheRunWithTheSystemMessage) {
  Library lib = load_library(lib_dir());
  // A file where the colour folder should go.
  write_file(out() / "set_1/Red", "in the way");
  try {
    // 9999 is missing before the failure, but the error stops the run, so no list is written.
    assemble("1", {{"9999", "Red", 4, 1, false, ""}, {"3020", "Red", 4, 1, false, ""}}, &lib, out());
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "File exists: '" + (out() / "set_1/Red").string() + "'");
  }
  EXPECT_FALSE(fs::exists(out() / "set_1/missing_parts.txt"));

  // A source file that vanished after the scan is missing, with the cause.
  fs::remove(lib_dir() / "3020.stl");
  // The library was scanned while 3020.stl existed. The copy then finds no file and reports the
  // system reason.
  AssemblyResult r = assemble("2", {{"3020", "Red", 4, 1, false, ""}}, &lib, out());
  EXPECT_THAT(r.missing,
              ElementsAre("3020 x1 (Red) — 3020.stl gives no triangles (No such file or directory)"));
}

TEST_F(AssemblerTest, OddInputStaysSafe) {
  FakeSource local;
  local.answers["3001"] = {{"3001", lib_dir() / "3001_Brick_2x4.stl", "3001_Brick_2x4.stl"}};
  // The library may lie inside the output folder: a copy onto its own source
  // leaves the file as it is.
  write_file(out() / "set_1/Red/3001_Brick_1.stl", ascii_stl("self"));
  local.answers["3002"] = {{"3002", out() / "set_1/Red/3001_Brick_1.stl", "3001_Brick_1.stl"}};
  const std::map<std::string, std::string> names = {{"3002", "x"}};
  // Traced numbering: Red x2 gives _1, _2. The x-3 line copies nothing, and the next x1 gets _3.
  // ".." becomes the folder "__", "a\.." becomes "a-..", and the empty colour goes to "Unknown".
  // That totals 6 copies.
  const std::vector<SetPart> parts = {
      {"3001", "Red", 4, 2, false, ""}, {"3001", "Red", 4, -3, false, ""},  {"3001", "Red", 4, 1, false, ""},
      {"3001", "..", 4, 1, false, ""},  {"3001", "a\\..", 4, 1, false, ""}, {"3001", "", 4, 1, false, ""},
  };
  AssemblyResult r = assemble("1", parts, &local, out());
  // A negative quantity copies nothing and does not turn the numbering back.
  // A colour without a name goes to a folder of its own, not to the top.
  EXPECT_EQ(r.copied_files, 6);
  EXPECT_EQ(tree(r.output_dir),
            (std::vector<std::string>{"Red/", "Red/3001_Brick_1.stl", "Red/3001_Brick_2x4_1.stl",
                                      "Red/3001_Brick_2x4_2.stl", "Red/3001_Brick_2x4_3.stl", "Unknown/",
                                      "Unknown/3001_Brick_2x4_1.stl", "__/", "__/3001_Brick_2x4_1.stl",
                                      "a-../", "a-../3001_Brick_2x4_1.stl"}));
  // found still lists the negative line with its raw quantity.
  EXPECT_THAT(r.found, ElementsAre("3001 x2 \u2192 Red/", "3001 x-3 \u2192 Red/", "3001 x1 \u2192 Red/",
                                   "3001 x1 \u2192 __/", "3001 x1 \u2192 a-../", "3001 x1 \u2192 Unknown/"));

  std::map<std::string, std::string> self_name = {{"3001", "Brick"}};
  // 3001 now points at the file inside the set folder. With the name "Brick", its copy name equals
  // its own path.
  local.answers["3001"] = local.answers["3002"];
  assemble("1", {{"3001", "Red", 4, 1, false, ""}}, &local, out(),
           {.naming_mode = NamingMode::STANDARD, .part_names = &self_name});
  // Copying a file onto itself leaves its content as it was.
  EXPECT_EQ(read_file(out() / "set_1/Red/3001_Brick_1.stl"), ascii_stl("self"));
}
