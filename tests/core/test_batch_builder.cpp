// The 3MF batch builder: gathering, the file plan, file names, progress and log lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <tuple>

#include "core/base/error.h"
#include "core/project3mf/batch_builder.h"
#include "core/project3mf/batch_builder_internal.h"
#include "core/project3mf/project_writer_internal.h"
#include "stl_fixture.h"
#include "test_support.h"

using namespace tessaloom::core;
using namespace tessaloom::core::detail;
using tessaloom::test::LogCapture;
using tessaloom::test::TempDir;
using ::testing::ElementsAre;
namespace fs = std::filesystem;

namespace tessaloom::core::detail {
// Lets gtest print a RunPiece in failure messages as its run index, first plate and plate count,
// instead of raw bytes.
void PrintTo(const RunPiece& p, std::ostream* os) {
  *os << "{run " << p.run << ", plates " << p.first_plate << "+" << p.plates << "}";
}
}  // namespace tessaloom::core::detail
namespace tessaloom::core {
// Prints every field of a part, so a mismatch in the ElementsAre checks shows which field differs.
void PrintTo(const ThreeMfPart& p, std::ostream* os) {
  *os << "{" << p.name << ", " << p.stl_path << ", " << p.color_hex << ", " << p.color_name << ", "
      << p.quantity << "}";
}
}  // namespace tessaloom::core

namespace {

// One small triangle: the builder plans only parts whose STL gives triangles.
constexpr const char* SMALL_STL =
    "solid t\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\n"
    "endloop\nendfacet\nendsolid t\n";

// Creates `count` small STL files "p_000.stl"... in set_dir/folder.
void add_colour(const fs::path& set_dir, const std::string& folder, int count) {
  // Names are zero-padded to three digits, so plain string order matches creation order up to
  // p_999.
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "p_%03d.stl", i);
    tessaloom::test::write_file(set_dir / folder / name, SMALL_STL);
  }
}

using Progress = std::tuple<int, int, std::string>;

// A writer that records its calls and fails for the file numbers given.
struct FakeWriter {
  // Call numbers, counted from 1, whose file is reported as not written.
  std::vector<int> fail;
  std::vector<std::pair<std::vector<ThreeMfPart>, std::string>> calls;
  std::vector<ProjectPlan> plans;

  // Every result carries the failure text, but it matters only when written is false. calls.size()
  // is read after the new call has been recorded, so it is that call's 1-based number.
  ThreeMfWriter fn() {
    return [this](const ProjectPlan& plan, const std::string& path) {
      calls.emplace_back(plan.parts, path);
      plans.push_back(plan);
      PatchResult result;
      result.failure = "No space left on device";
      result.written = std::find(fail.begin(), fail.end(), static_cast<int>(calls.size())) == fail.end();
      return result;
    };
  }
};

}  // namespace

// Files by plates, colours and objects: a colour's plates stay in one file
// where they fit, in the first file with room; a colour longer than a file
// fills files and its last plates go where they fit.
TEST(ThreeMfPlan, FilesKeepColoursTogetherWhereTheyFit) {
  using Files = std::vector<std::vector<RunPiece>>;
  // Builds one colour's plates as count plates, each holding parts objects.
  auto plates = [](int count, int parts) { return std::vector<int>(static_cast<std::size_t>(count), parts); };
  struct Case {
    const char* what;
    // One entry per colour, listing the object count of each of its plates.
    std::vector<std::vector<int>> runs;
    // One entry per file. Each RunPiece is {colour index, first plate, number of plates}.
    Files files;
  };
  // Seventeen one-plate colours exceed the 16 filaments a file allows: colours 0 to 15 go in the
  // first file and colour 16 opens a second.
  std::vector<std::vector<int>> seventeen(17, {3});
  Files sixteen_and_one(2);
  for (std::size_t r = 0; r < 17; ++r) sixteen_and_one[r < 16 ? 0 : 1].push_back({r, 0, 1});
  // Traces of the default limits of 36 plates, 16 filaments and 500 objects per file. Forty plates
  // of 2 fill the first file with 36; the last 4 start the second file, and the next colour joins
  // them. For three 200-object plates, the first two make 400 in file 0 and the third would make
  // 600, so it opens file 1. The 300-object colour then fits file 1 exactly (200 + 300 = 500), and
  // the final 1 goes back to file 0 (401). In the first-fit case, 20 + 20 plates exceeds 36, so
  // the second colour opens a file, and the third colour of 10 returns to file 0 (30 plates).
  const Case cases[] = {
      {"seven colours of two plates: one file",
       std::vector<std::vector<int>>(7, {50, 12}),
       {{{0, 0, 2}, {1, 0, 2}, {2, 0, 2}, {3, 0, 2}, {4, 0, 2}, {5, 0, 2}, {6, 0, 2}}}},
      {"36 plates fill a file", {plates(30, 1), plates(6, 1)}, {{{0, 0, 30}, {1, 0, 6}}}},
      {"a colour that no longer fits starts a file",
       {plates(30, 1), plates(7, 1)},
       {{{0, 0, 30}}, {{1, 0, 7}}}},
      {"40 plates: 36, then 4 shared with the next colour",
       {plates(40, 2), {5}},
       {{{0, 0, 36}}, {{0, 36, 4}, {1, 0, 1}}}},
      {"a long colour's last plates join an earlier file with room",
       {{1}, plates(40, 1), {1}},
       {{{0, 0, 1}, {1, 36, 4}, {2, 0, 1}}, {{1, 0, 36}}}},
      {"500 objects a file; later colours fill earlier files",
       {plates(3, 200), {300}, {1}},
       {{{0, 0, 2}, {2, 0, 1}}, {{0, 2, 1}, {1, 0, 1}}}},
      {"first fit", {plates(20, 1), plates(20, 1), plates(10, 1)}, {{{0, 0, 20}, {2, 0, 10}}, {{1, 0, 20}}}},
      {"16 filaments a file", seventeen, sixteen_and_one},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::plan_files(c.runs), c.files) << c.what;

  // Other limits, e.g. a smaller object budget.
  EXPECT_EQ(detail::plan_files({{40, 40}, {30}}, FileLimits{36, 16, 80}), (Files{{{0, 0, 2}}, {{1, 0, 1}}}));
}

// Only STL files lying directly inside a colour folder are gathered. Nested folders, other file
// types, loose top-level files and folders without STLs are skipped. Folders are ordered ignoring
// case, so "[No_Color…" comes before "black", which comes before "Blue". Stems are in plain string
// order, so "3001_10" comes before "3001_2".
TEST(ThreeMfGather, OrderNamesAndColours) {
  TempDir dir;
  const fs::path set = dir.path();
  for (const char* f :
       {"Dark_Bluish_Gray/3001_2.stl", "Dark_Bluish_Gray/3001_10.stl", "Dark_Bluish_Gray/3001_1.stl",
        "Dark_Bluish_Gray/notes.txt", "Dark_Bluish_Gray/deeper/x.stl", "Blue/b_1.stl", "black/k_1.stl",
        "[No_Color-Any_Color]/n_1.stl", "Light_Bluish_Gray/l_1.stl", "Empty_Colour/readme.md",
        "missing_parts.txt", "parts_list_1.xlsx", "loose.stl"})
    tessaloom::test::write_file(set / f, "");
  // The colour name is the folder name with underscores turned into spaces. Hex values lose all
  // leading '#' characters and are uppercased. A name missing from the map, such as "Blue" or the
  // bracketed folder whose name ends up with '-' rather than '/', gets FFFFFF.
  const ColorHexMap hex{{"Dark Bluish Gray", "#aabbcc"},
                        {"Light Bluish Gray", "a0a5a9"},
                        {"[No Color/Any Color]", "05131D"},
                        {"black", "##05131d"}};

  auto part = [&](const std::string& folder, const std::string& stem, const std::string& color,
                  const std::string& h) {
    // A gathered part is named by its file stem, keeps its full path as a string, and starts with
    // quantity 1.
    return ThreeMfPart{stem, (set / folder / (stem + ".stl")).string(), h, color, 1};
  };
  EXPECT_THAT(detail::gather_parts(set, hex),
              ElementsAre(part("[No_Color-Any_Color]", "n_1", "[No Color-Any Color]", "FFFFFF"),
                          part("black", "k_1", "black", "05131D"), part("Blue", "b_1", "Blue", "FFFFFF"),
                          part("Dark_Bluish_Gray", "3001_1", "Dark Bluish Gray", "AABBCC"),
                          part("Dark_Bluish_Gray", "3001_10", "Dark Bluish Gray", "AABBCC"),
                          part("Dark_Bluish_Gray", "3001_2", "Dark Bluish Gray", "AABBCC"),
                          part("Light_Bluish_Gray", "l_1", "Light Bluish Gray", "A0A5A9")));
  // Without a colour map, every part is white.
  EXPECT_EQ(detail::gather_parts(set).front().color_hex, "FFFFFF");
}

// A part whose STL gives no triangles takes no room in the plan: it never
// reaches a writer, is not counted, and the result names it with the cause.
TEST(ThreeMfBuild, UnreadableStlsAreLeftOutBeforePlanning) {
  TempDir dir;
  const fs::path set = dir.path();
  // p_001 is then overwritten empty, so Red has one readable STL. Blue's file is a bare ASCII
  // solid of 19 bytes with no facets.
  add_colour(set, "Red", 2);
  tessaloom::test::write_file(set / "Red" / "p_001.stl", "");
  tessaloom::test::write_file(set / "Blue" / "b.stl", "solid x\nendsolid x\n");
  FakeWriter writer{{}, {}, {}};
  ThreeMfResult r = detail::build_3mf_files_with(writer.fn(), set, SlicerVariant::ORCA, {});
  ASSERT_EQ(writer.calls.size(), 1u);
  ASSERT_EQ(writer.calls[0].first.size(), 1u);
  EXPECT_EQ(writer.calls[0].first[0].name, "p_000");
  EXPECT_EQ(writer.plans[0].footprints.size(), 1u);
  EXPECT_EQ(r.total_parts, 1);
  // Left-out parts come in gather order, Blue before Red, and each carries its own cause.
  EXPECT_EQ(r.left_out, (std::vector<LeftOutPart>{{"b", "Blue", "file too short for an STL (19 bytes)"},
                                                  {"p_001", "Red", "file is empty"}}));

  // Nothing readable: no file, nothing planned.
  tessaloom::test::write_file(set / "Red" / "p_000.stl", "");
  FakeWriter none{{}, {}, {}};
  r = detail::build_3mf_files_with(none.fn(), set, SlicerVariant::ORCA, {});
  EXPECT_TRUE(none.calls.empty());
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.left_out.size(), 3u);
}

// With at most 360 parts a file, A's 1 part plus B's 360 would exceed the limit, so A, B and C
// each get a file. The writer reports call 2 as failed. The files still keep their numbers: file 3
// keeps its _3 name, and the failed file shows up only in failed, with the writer's text.
// total_parts counts all 721 parts, including those in the failed file.
TEST(ThreeMfBuild, FailedFileIsReportedAndTheRestWritten) {
  TempDir dir;
  const fs::path set = dir.path();
  add_colour(set, "A", 1);
  add_colour(set, "B", 360);
  add_colour(set, "C", 360);
  FakeWriter writer{{2}, {}, {}};
  std::vector<Progress> progress;
  LogCapture log;

  // At most 360 parts a file: A, B and C each get a file.
  ThreeMfResult r = detail::build_3mf_files_with(
      writer.fn(), set, SlicerVariant::ORCA, {{"B", "#00ff00"}},
      RunControl{[&](int c, int t, const std::string& m) { progress.emplace_back(c, t, m); }},
      ThreeMfOptions{0, 360});

  const fs::path f1 = set / "parts_colored_orca_1.3mf", f2 = set / "parts_colored_orca_2.3mf",
                 f3 = set / "parts_colored_orca_3.3mf";
  EXPECT_EQ(r.files, (std::vector<fs::path>{f1, f3}));
  EXPECT_EQ(r.failed, (std::vector<std::pair<fs::path, std::string>>{{f2, "No space left on device"}}));
  EXPECT_EQ(r.total_parts, 721);
  EXPECT_EQ(r.chunks, 3);
  EXPECT_EQ(r.label, "orca");
  ASSERT_EQ(writer.calls.size(), 3u);
  EXPECT_EQ(writer.calls[0].second, f1.string());
  EXPECT_EQ(writer.calls[1].second, f2.string());
  EXPECT_EQ(writer.calls[0].first.size(), 1u);
  EXPECT_EQ(writer.calls[1].first.size(), 360u);
  EXPECT_EQ(writer.calls[1].first.front().color_hex, "00FF00");
  ASSERT_EQ(writer.calls[2].first.size(), 360u);
  EXPECT_EQ(writer.calls[2].first.front(),
            (ThreeMfPart{"p_000", (set / "C" / "p_000.stl").string(), "FFFFFF", "C", 1}));
  // Progress is reported before each file as (files done, files in all, "Building … i/n…"), and
  // once more at the end as (n, n, "… done").
  EXPECT_THAT(progress,
              ElementsAre(Progress{0, 3, "Building Orca 3MF 1/3\u2026"},
                          Progress{1, 3, "Building Orca 3MF 2/3\u2026"},
                          Progress{2, 3, "Building Orca 3MF 3/3\u2026"}, Progress{3, 3, "Orca 3MF done"}));
  // Each file's colours are its filaments, its plates each of one colour.
  EXPECT_EQ(writer.plans[1].colors, (std::vector<ProjectColor>{{"B", "00FF00"}}));
  EXPECT_EQ(writer.plans[1].plates.size(), 1u);
  EXPECT_EQ(writer.plans[1].plates[0].placements.size(), 360u);
  // Each written file logs one INFO line, and the failed file logs one ERROR line naming its
  // chunk.
  EXPECT_THAT(log.lines(), ElementsAre("INFO root: 3MF orca 1/3: 1 parts on 1 plates -> " + f1.string(),
                                       "ERROR root: 3MF orca chunk 2 failed",
                                       "INFO root: 3MF orca 3/3: 360 parts on 1 plates -> " + f3.string()));
}

// In the first case the writer throws Stopped during its first call: no file counts as written,
// and the builder's own message replaces the writer's text. In the second case the stop is
// requested during call 2 but that file is still written, so 1 and 2 are written, 3 is not, and no
// third call is made.
TEST(ThreeMfBuild, AStopNamesTheFilesWrittenAndThoseNot) {
  TempDir dir;
  const fs::path set = dir.path();
  add_colour(set, "A", 360);
  add_colour(set, "B", 360);
  add_colour(set, "C", 360);
  struct Case {
    int stop_in_call;     // the writer call during which the stop comes
    bool writer_notices;  // the writer throws Stopped itself (between parts)
    std::string message;
  };
  const Case cases[] = {
      {1, true,
       "3MF files written: none; not written: parts_colored_orca_1.3mf, parts_colored_orca_2.3mf, "
       "parts_colored_orca_3.3mf"},
      {2, false,
       "3MF files written: parts_colored_orca_1.3mf, parts_colored_orca_2.3mf; not written: "
       "parts_colored_orca_3.3mf"},
  };
  for (const auto& c : cases) {
    int calls = 0;
    StopFlag flag;
    auto writer = [&](const ProjectPlan&, const std::string&) {
      if (++calls == c.stop_in_call) {
        flag.request();
        if (c.writer_notices) throw Stopped("Stopped between two parts");
      }
      return PatchResult{.written = true};
    };
    try {
      detail::build_3mf_files_with(writer, set, SlicerVariant::ORCA, {}, RunControl{{}, &flag},
                            ThreeMfOptions{0, 360});
      ADD_FAILURE() << "no stop";
    } catch (const Stopped& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    // The writer must not be called again once a stop has been seen.
    EXPECT_EQ(calls, c.stop_in_call);
  }
}

// With the default limit of 500 objects a file, 501 parts need two numbered files. Exactly 500
// give a single file whose name has no number. The label is the slicer in lower case, while the
// progress text capitalises it.
TEST(ThreeMfBuild, FileNamesAndProgressPerSlicer) {
  struct Case {
    SlicerVariant variant;
    std::string slicer;  // as the result's label gives it
    int parts;
    std::vector<std::string> names;
    std::vector<Progress> progress;
  };
  const Case cases[] = {
      {SlicerVariant::BAMBU,
       "bambu",
       501,
       {"parts_colored_bambu_1.3mf", "parts_colored_bambu_2.3mf"},
       {{0, 2, "Building Bambu 3MF 1/2\u2026"},
        {1, 2, "Building Bambu 3MF 2/2\u2026"},
        {2, 2, "Bambu 3MF done"}}},
      {SlicerVariant::ORCA,
       "orca",
       500,
       {"parts_colored_orca.3mf"},
       {{0, 1, "Building Orca 3MF 1/1\u2026"}, {1, 1, "Orca 3MF done"}}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    add_colour(dir.path(), "Red", c.parts);
    FakeWriter writer;
    std::vector<Progress> progress;
    ThreeMfResult r = detail::build_3mf_files_with(
        writer.fn(), dir.path(), c.variant, {},
        RunControl{[&](int a, int t, const std::string& m) { progress.emplace_back(a, t, m); }});
    std::vector<fs::path> expected;
    for (const auto& n : c.names) expected.push_back(dir.path() / n);
    EXPECT_EQ(r.files, expected) << c.slicer;
    EXPECT_EQ(r.label, c.slicer);
    EXPECT_EQ(progress, c.progress) << c.slicer;
  }
}

TEST(ThreeMfBuild, EmptySetFolderWritesNothing) {
  TempDir dir;
  tessaloom::test::write_file(dir / "missing_parts.txt", "3001\n");
  tessaloom::test::write_file(dir / "Red" / "readme.txt", "");
  FakeWriter writer;
  int progress_calls = 0;
  LogCapture log;
  // With no STL at all, no file is written, progress is never called, not even for the final
  // "done", a warning names the folder, and the result is not ok.
  ThreeMfResult r =
      detail::build_3mf_files_with(writer.fn(), dir.path(), SlicerVariant::BAMBU, {},
                            RunControl{[&](int, int, const std::string&) { ++progress_calls; }});
  EXPECT_TRUE(r.files.empty());
  EXPECT_EQ(r.total_parts, 0);
  EXPECT_EQ(r.chunks, 0);
  EXPECT_EQ(r.label, "bambu");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(progress_calls, 0);
  EXPECT_TRUE(writer.calls.empty());
  EXPECT_THAT(log.lines(),
              ElementsAre("WARNING root: build_3mf_files: no STL files under " + dir.path().string()));
}

// The slicer name is checked before the folder, which here does not exist, and must be exactly
// "orca" or "bambu".
TEST(ThreeMfBuild, ErrorsForUnknownSlicerAndMissingFolder) {
  TempDir dir;
  add_colour(dir.path(), "Red", 1);
  for (const char* slicer : {"prusa", "Orca", ""}) {
    try {
      build_3mf_files(dir / "does-not-exist", slicer);
      ADD_FAILURE() << "no error for " << slicer;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("Unknown slicer: '") + slicer + "' (expected 'orca' or 'bambu')");
    }
  }
  // Only the "Red" folder remains in dir, so the rejected calls created nothing.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  try {
    // A known slicer with a missing set folder gives the system's error text with the quoted path.
    build_3mf_files(dir / "does-not-exist", "orca");
    ADD_FAILURE() << "no error for a missing set folder";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "No such file or directory: '" + (dir / "does-not-exist").string() + "'");
  }
}

// The public builder hands each chunk to the slicer's own patcher.
TEST(ThreeMfBuild, WritesProjectsThroughThePatcher) {
  TempDir dir;
  // One triangle in binary STL form, so each part has a real footprint to plan with.
  const std::string stl = tessaloom::test::binary_stl({{0, 0, 0, 8, 0, 0, 0, 8, 9.6f}});
  tessaloom::test::write_file(dir / "Red" / "3001_1.stl", stl);
  tessaloom::test::write_file(dir / "Blue" / "3001_2.stl", stl);
  for (const std::string slicer : {"orca", "bambu"}) {
    ThreeMfResult r = build_3mf_files(dir.path(), slicer, {{"Red", "C91A09"}});
    const fs::path expected = dir / ("parts_colored_" + slicer + ".3mf");
    ASSERT_EQ(r.files, std::vector<fs::path>{expected}) << slicer;
    // Each output starts with "PK", the signature of a zip archive, which a 3MF file is.
    EXPECT_EQ(tessaloom::test::read_file(expected).substr(0, 2), "PK") << slicer;
  }
}

// Each STL is read once, its footprint, plan and model text all from that one
// read: a file whose source is not known on its own, and the copies of one
// library file once for all of them. Knowing the copies changes no byte of
// the project.
TEST(ThreeMfBuild, EachFileIsReadOnce) {
  TempDir dir;
  const fs::path lib = dir / "lib", set = dir / "set";
  tessaloom::test::write_file(lib / "a.stl", tessaloom::test::binary_stl({{0, 0, 0, 8, 0, 0, 0, 8, 9.6f},
                                                                          {8, 8, 0, 8, 0, 0, 0, 8, 9.6f}}));
  tessaloom::test::write_file(lib / "b.stl", SMALL_STL);
  tessaloom::test::write_file(lib / "c.stl", tessaloom::test::binary_stl({{0, 0, 0, 4, 0, 0, 0, 2, 1}}));
  struct Copy {
    const char* path;
    const char* source;  // null: not known as a copy
  };
  const Copy made[] = {{"Red/a_1.stl", "a.stl"},  {"Red/a_2.stl", "a.stl"},  {"Red/b_1.stl", "b.stl"},
                       {"Blue/a_3.stl", "a.stl"}, {"Blue/b_2.stl", "b.stl"}, {"Blue/c_1.stl", nullptr}};
  // Maps each set copy to the library file it was copied from. Blue/c_1 has the same bytes as
  // c.stl but no entry, so it counts as a file with no known source.
  CopySources sources;
  for (const Copy& c : made) {
    const fs::path source = lib / (c.source ? c.source : "c.stl");
    tessaloom::test::write_file(set / c.path, tessaloom::test::read_file(source));
    if (c.source) sources[set / c.path] = source;
  }
  std::vector<std::pair<std::string, std::string>> first_entries;
  // The run without sources goes first and keeps its archive entries, so the run with sources can
  // be compared with it byte for byte.
  for (const bool known : {false, true}) {
    SCOPED_TRACE(known ? "copies known" : "copies not known");
    tessaloom::test::FileOpens opens;
    opens.watch(set / "Red");
    opens.watch(set / "Blue");
    const ThreeMfResult r = build_3mf_files(set, SlicerVariant::ORCA, {}, {}, {}, known ? &sources : nullptr);
    ASSERT_EQ(r.files.size(), 1u);
    EXPECT_EQ(r.total_parts, 6);
    // Opens by what was read: a library file's copies together when known.
    std::map<std::string, int> reads;
    for (const auto& [path, n] : opens.counts()) {
      const auto source = sources.find(path);
      reads[known && source != sources.end() ? source->second.filename().string()
                                             : fs::relative(path, set).string()] += n;
    }
    const std::map<std::string, int> expected =
        known ? std::map<std::string, int>{{"a.stl", 1}, {"b.stl", 1}, {"Blue/c_1.stl", 1}}
              : std::map<std::string, int>{{"Red/a_1.stl", 1},  {"Red/a_2.stl", 1},  {"Red/b_1.stl", 1},
                                           {"Blue/a_3.stl", 1}, {"Blue/b_2.stl", 1}, {"Blue/c_1.stl", 1}};
    EXPECT_EQ(reads, expected);
    const auto entries = detail::read_zip_entries(r.files[0]);
    // Knowing the sources must not change the contents of any entry in the project.
    if (known) {
      EXPECT_EQ(entries, first_entries);
    }
    first_entries = entries;
  }
}

// For MOC parts, a later entry for the same colour name replaces the earlier hex, so Red ends as
// FF0000.
TEST(ThreeMfColours, LaterEntriesWin) {
  const std::vector<MocPart> moc{
      {"3001", "Red", "C91A09", 2}, {"3003", "Blue", "0055BF", 1}, {"3004", "Red", "FF0000", 1}};
  EXPECT_EQ(color_hex_by_name(moc), (ColorHexMap{{"Red", "FF0000"}, {"Blue", "0055BF"}}));

  // For set parts, the hex is looked up by colour id and stored under the part's own colour name:
  // id 999 gives FF0000 to "Red", and the table's name "Bright Red" is not used. An id missing
  // from the table gives FFFFFF.
  const ColorTable table{{4, {"Red", "C91A09"}}, {1, {"Blue", "0055BF"}}, {999, {"Bright Red", "FF0000"}}};
  const std::vector<SetPart> parts{{"3001", "Red", 4, 2, false, ""},
                                   {"3002", "Mystery", 12345, 1, false, ""},
                                   {"3003", "Red", 999, 1, false, ""}};
  EXPECT_EQ(color_hex_by_name(parts, table), (ColorHexMap{{"Red", "FF0000"}, {"Mystery", "FFFFFF"}}));
}

// Plates by area, a cap on the parts a plate, and oversize parts told.
TEST(ThreeMfPlan, PlatesOfEachColour) {
  TempDir dir;
  const fs::path set = dir.path();
  add_colour(set, "Blue", 120);
  tessaloom::test::write_file(set / "Red" / "3811_1.stl",
                              tessaloom::test::binary_stl({{0, 0, 0, 300, 0, 0, 0, 300, 3.2f}}));
  tessaloom::test::write_file(set / "Red" / "3001_1.stl", SMALL_STL);
  struct Case {
    int max_per_plate;
    std::vector<std::size_t> blue_plates;  // parts on each of Blue's plates
  };
  // A per-plate cap of 0 means no cap, so all 120 small Blue parts share one plate. A cap of 50
  // splits them into 50, 50 and 20.
  for (const Case& c : {Case{0, {120}}, Case{50, {50, 50, 20}}}) {
    FakeWriter writer;
    ThreeMfResult r = detail::build_3mf_files_with(writer.fn(), set, SlicerVariant::ORCA, {}, {}, {c.max_per_plate});
    ASSERT_EQ(writer.plans.size(), 1u);
    const ProjectPlan& plan = writer.plans[0];
    std::vector<std::size_t> blue;
    for (const ProjectPlate& plate : plan.plates)
      if (plan.colors[plate.color].name == "Blue") blue.push_back(plate.placements.size());
    EXPECT_EQ(blue, c.blue_plates) << c.max_per_plate;
    // Red: the baseplate alone on an oversize plate, the small part on its own.
    ASSERT_EQ(plan.plates.size(), c.blue_plates.size() + 2);
    EXPECT_TRUE(plan.plates[c.blue_plates.size()].oversize);
    EXPECT_EQ(plan.parts[plan.plates[c.blue_plates.size()].placements[0].part].name, "3811_1");
    EXPECT_EQ(r.warnings, std::vector<std::string>{"too large for the plate: 3811_1"});
  }
  FakeWriter writer;
  // A negative per-plate cap, or a per-file limit of 0, throws before the writer is ever called.
  EXPECT_THROW(detail::build_3mf_files_with(writer.fn(), set, SlicerVariant::ORCA, {}, {}, {-1}), Error);
  EXPECT_THROW(detail::build_3mf_files_with(writer.fn(), set, SlicerVariant::ORCA, {}, {}, {0, 0}), Error);
  EXPECT_TRUE(writer.calls.empty());
}
