// The 3MF batch builder: gathering, the chunk plan, file names, progress and log lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <tuple>

#include "core/error.h"
#include "stl_fixture.h"
#include "test_support.h"
#include "core/three_mf.h"
#include "core/three_mf_internal.h"

using namespace tessaloom::core;
using tessaloom::test::LogCapture;
using tessaloom::test::TempDir;
using ::testing::ElementsAre;
namespace fs = std::filesystem;

namespace tessaloom::core {
// gtest finds this overload through argument-dependent lookup, which is why it sits in
// ThreeMfPart's namespace, and uses it to print parts in failure messages.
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
  for (int i = 0; i < count; ++i) {
    char name[32];
    // %03d gives zero-padded names such as p_007, so that up to 1000 files sort in the order they
    // were created.
    std::snprintf(name, sizeof name, "p_%03d.stl", i);
    tessaloom::test::write_file(set_dir / folder / name, SMALL_STL);
  }
}

using Progress = std::tuple<int, int, std::string>;

// A writer that records its calls and fails for the chunk numbers given.
struct FakeWriter {
  std::vector<int> fail;
  // Each call's parts and target path, in call order; right after a push, calls.size() is that
  // call's 1-based chunk number.
  std::vector<std::pair<std::vector<ThreeMfPart>, std::string>> calls;

  ThreeMfWriter fn() {
    return [this](const std::vector<ThreeMfPart>& parts, const std::string& path, std::string& failure,
                  std::vector<LeftOutPart>&) {
      calls.emplace_back(parts, path);
      // failure is filled in on every call, so only the return value says whether the chunk
      // failed.
      failure = "No space left on device";
      // Returns false when this call's 1-based number is listed in fail.
      return std::find(fail.begin(), fail.end(), static_cast<int>(calls.size())) == fail.end();
    };
  }
};

}  // namespace

TEST(ThreeMfPlan, ChunksKeepColoursTogetherWhereTheyFit) {
  struct Case {
    const char* what;
    std::vector<int> runs;
    std::vector<int> chunks;
  };
  // A file holds at most nine plates. A run that does not fit the open file's remaining plates
  // starts a new file if it fits in nine plates; a longer run closes the open file, is cut after
  // nine plates, and its tail shares the next file with later runs. For example, 361 then 10 gives
  // nine plates of A, then A's last part together with B's plate. Five runs of 41 take two plates
  // each, so four fill eight plates (164 parts) and the fifth starts a new file.
  const Case cases[] = {
      {"one colour of 360", {360}, {360}},
      {"one colour of 361", {361}, {360, 1}},
      {"one colour of 400", {400}, {360, 40}},
      {"one colour of 720", {720}, {360, 360}},
      {"one colour of 721", {721}, {360, 360, 1}},
      {"30 A, 340 B: slot needs 40 + 360", {30, 340}, {30, 340}},
      {"361 A, 10 B: the last A shares with B", {361, 10}, {360, 11}},
      {"ten colours of one part", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, {9, 1}},
      {"five colours of 41", {41, 41, 41, 41, 41}, {164, 41}},
      {"a long run closes the open chunk", {10, 400, 300}, {10, 360, 340}},
      {"runs that fill a file exactly", {40, 80, 240, 1}, {360, 1}},
      {"nothing", {}, {}},
  };
  // Runs of full plates of 40, the last one partly filled.
  auto full_plates = [](const std::vector<int>& runs) {
    std::vector<std::vector<int>> out;
    for (int n : runs) {
      out.emplace_back();
      // A run of n parts gives ceil(n / 40) plates; 361 gives nine of 40 and one of 1.
      for (; n > 0; n -= 40) out.back().push_back(std::min(n, 40));
    }
    return out;
  };
  for (const auto& c : cases) EXPECT_EQ(_plan_chunks(full_plates(c.runs)), c.chunks) << c.what;
}

// Plates by fit: a run takes the plates that the arranger fills.
TEST(ThreeMfPlan, RunsTakeThePlatesTheyNeed) {
  struct Case {
    const char* what;
    std::vector<std::vector<int>> runs;
    std::vector<int> chunks;
  };
  // With plates of any size, the nine-plate limit still decides the cut: 60 + 40 parts on four
  // plates share a file, four two-plate runs fill eight plates so the fifth starts a new file, and
  // a ten-plate run is cut after nine with its last plate of 5 sharing the file with the next
  // run's 2.
  const Case cases[] = {
      {"60 bricks on 3 plates and 40 on 1: together", {{18, 18, 24}, {40}}, {100}},
      {"seven runs of 2 plates: 4 in the first file",
       {{30, 30}, {30, 30}, {30, 30}, {30, 30}, {30, 30}, {30, 30}, {30, 30}},
       {240, 180}},
      {"a run of 10 small plates is cut after 9", {{5, 5, 5, 5, 5, 5, 5, 5, 5, 5}, {2}}, {45, 7}},
      {"an oversize part alone on its plate", {{1}, {40, 3}}, {44}},
  };
  for (const auto& c : cases) EXPECT_EQ(_plan_chunks(c.runs), c.chunks) << c.what;
}

TEST(ThreeMfGather, OrderNamesAndColours) {
  TempDir dir;
  const fs::path set = dir.path();
  for (const char* f :
       {"Dark_Bluish_Gray/3001_2.stl", "Dark_Bluish_Gray/3001_10.stl", "Dark_Bluish_Gray/3001_1.stl",
        "Dark_Bluish_Gray/notes.txt", "Dark_Bluish_Gray/deeper/x.stl", "Blue/b_1.stl", "black/k_1.stl",
        "[No_Color-Any_Color]/n_1.stl", "Light_Bluish_Gray/l_1.stl", "Empty_Colour/readme.md",
        "missing_parts.txt", "parts_list_1.xlsx", "loose.stl"})
    tessaloom::test::write_file(set / f, "");
  const ColorHexMap hex{{"Dark Bluish Gray", "#aabbcc"},
                        {"Light Bluish Gray", "a0a5a9"},
                        {"[No Color/Any Color]", "05131D"},
                        {"black", "##05131d"}};

  auto part = [&](const std::string& folder, const std::string& stem, const std::string& color,
                  const std::string& h) {
    return ThreeMfPart{stem, (set / folder / (stem + ".stl")).string(), h, color, 1};
  };
  // Only .stl files directly inside a colour folder count, so the loose top-level STL, the nested
  // one and the other files are skipped, and a folder without STLs gives nothing. Underscores in a
  // folder name become spaces but "-" stays, so "[No Color/Any Color]" does not match and that
  // folder gets FFFFFF. Hex values lose their leading "#" marks and are upper-cased. Folders sort
  // regardless of case, and file stems sort as plain strings, so 3001_10 comes before 3001_2.
  EXPECT_THAT(_gather_parts(set, hex),
              ElementsAre(part("[No_Color-Any_Color]", "n_1", "[No Color-Any Color]", "FFFFFF"),
                          part("black", "k_1", "black", "05131D"), part("Blue", "b_1", "Blue", "FFFFFF"),
                          part("Dark_Bluish_Gray", "3001_1", "Dark Bluish Gray", "AABBCC"),
                          part("Dark_Bluish_Gray", "3001_10", "Dark Bluish Gray", "AABBCC"),
                          part("Dark_Bluish_Gray", "3001_2", "Dark Bluish Gray", "AABBCC"),
                          part("Light_Bluish_Gray", "l_1", "Light Bluish Gray", "A0A5A9")));
  // Without a colour map, every part gets FFFFFF.
  EXPECT_EQ(_gather_parts(set).front().color_hex, "FFFFFF");
}

// A part whose STL gives no triangles takes no room in the plan: it never
// reaches a writer, is not counted, and the result names it with the cause.
TEST(ThreeMfBuild, UnreadableStlsAreLeftOutBeforePlanning) {
  TempDir dir;
  const fs::path set = dir.path();
  add_colour(set, "Red", 2);
  // Emptying p_001 leaves only p_000 readable in Red.
  tessaloom::test::write_file(set / "Red" / "p_001.stl", "");
  tessaloom::test::write_file(set / "Blue" / "b.stl", "solid x\nendsolid x\n");
  FakeWriter writer{{}, {}};
  ThreeMfResult r = _build_3mf_files_with(writer.fn(), set, SlicerVariant::ORCA, {});
  ASSERT_EQ(writer.calls.size(), 1u);
  ASSERT_EQ(writer.calls[0].first.size(), 1u);
  EXPECT_EQ(writer.calls[0].first[0].name, "p_000");
  EXPECT_EQ(r.total_parts, 1);
  // The causes are read_stl's own problem texts: "solid x\nendsolid x\n" is 8 + 11 = 19 bytes.
  EXPECT_EQ(r.left_out, (std::vector<LeftOutPart>{{"b", "Blue", "file too short for an STL (19 bytes)"},
                                                  {"p_001", "Red", "file is empty"}}));

  // Nothing readable: no file, nothing planned.
  tessaloom::test::write_file(set / "Red" / "p_000.stl", "");
  FakeWriter none{{}, {}};
  // With every STL empty, no writer call happens and ok() is false.
  r = _build_3mf_files_with(none.fn(), set, SlicerVariant::ORCA, {});
  EXPECT_TRUE(none.calls.empty());
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.left_out.size(), 3u);
}

TEST(ThreeMfBuild, FailedChunkIsReportedAndTheRestWritten) {
  TempDir dir;
  const fs::path set = dir.path();
  add_colour(set, "A", 1);
  add_colour(set, "B", 360);
  add_colour(set, "C", 1);
  // Chunk 2 fails. A takes one plate and B nine, so B cannot join A's file; C cannot join B's full
  // file, which gives three chunks.
  FakeWriter writer{{2}, {}};
  std::vector<Progress> progress;
  LogCapture log;

  ThreeMfResult r =
      _build_3mf_files_with(writer.fn(), set, SlicerVariant::ORCA, {{"B", "#00ff00"}},
                            [&](int c, int t, const std::string& m) { progress.emplace_back(c, t, m); });

  const fs::path f1 = set / "parts_colored_orca_1.3mf", f2 = set / "parts_colored_orca_2.3mf",
                 f3 = set / "parts_colored_orca_3.3mf";
  // Files keep their chunk numbers, so the list skips _2; the failure text comes from the writer.
  EXPECT_EQ(r.files, (std::vector<fs::path>{f1, f3}));
  EXPECT_EQ(r.failed, (std::vector<std::pair<fs::path, std::string>>{{f2, "No space left on device"}}));
  EXPECT_EQ(r.total_parts, 362);
  EXPECT_EQ(r.chunks, 3);
  EXPECT_EQ(r.label, "orca");
  ASSERT_EQ(writer.calls.size(), 3u);
  EXPECT_EQ(writer.calls[0].second, f1.string());
  EXPECT_EQ(writer.calls[1].second, f2.string());
  EXPECT_EQ(writer.calls[0].first.size(), 1u);
  EXPECT_EQ(writer.calls[1].first.size(), 360u);
  // The "#00ff00" given for B reaches the writer as 00FF00.
  EXPECT_EQ(writer.calls[1].first.front().color_hex, "00FF00");
  EXPECT_EQ(writer.calls[2].first,
            (std::vector<ThreeMfPart>{{"p_000", (set / "C" / "p_000.stl").string(), "FFFFFF", "C", 1}}));
  // Progress reports each chunk before it is built, then a done step at 3/3 even though one chunk
  // failed.
  EXPECT_THAT(progress,
              ElementsAre(Progress{0, 3, "Building Orca 3MF 1/3\u2026"},
                          Progress{1, 3, "Building Orca 3MF 2/3\u2026"},
                          Progress{2, 3, "Building Orca 3MF 3/3\u2026"}, Progress{3, 3, "Orca 3MF done"}));
  // A failed chunk logs an ERROR with its number in place of the INFO line.
  EXPECT_THAT(log.lines(), ElementsAre("INFO root: 3MF orca 1/3: 1 parts -> " + f1.string(),
                                       "ERROR root: 3MF orca chunk 2 failed",
                                       "INFO root: 3MF orca 3/3: 1 parts -> " + f3.string()));
}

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
  // Three runs of 360 give three files. When the writer throws Stopped, its chunk counts as not
  // written; when only the flag is raised, the current chunk still counts as written and the stop
  // ends the build before the next writer call.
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
    auto writer = [&](const std::vector<ThreeMfPart>&, const std::string&, std::string&,
                      std::vector<LeftOutPart>&) {
      if (++calls == c.stop_in_call) {
        flag.request();
        if (c.writer_notices) throw Stopped("Stopped between two parts");
      }
      return true;
    };
    try {
      _build_3mf_files_with(writer, set, SlicerVariant::ORCA, {}, nullptr, &flag);
      ADD_FAILURE() << "no stop";
    } catch (const Stopped& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    // No writer call happens after the stop.
    EXPECT_EQ(calls, c.stop_in_call);
  }
}

TEST(ThreeMfBuild, FileNamesAndProgressPerSlicer) {
  struct Case {
    SlicerVariant variant;
    std::string slicer;  // as the result's label gives it
    int parts;
    std::vector<std::string> names;
    std::vector<Progress> progress;
  };
  // A single file keeps the plain name without a number, while 361 parts need two files, which are
  // numbered. Labels are lower-case, and progress messages use the capitalised slicer name.
  const Case cases[] = {
      {SlicerVariant::BAMBU,
       "bambu",
       361,
       {"parts_colored_bambu_1.3mf", "parts_colored_bambu_2.3mf"},
       {{0, 2, "Building Bambu 3MF 1/2\u2026"},
        {1, 2, "Building Bambu 3MF 2/2\u2026"},
        {2, 2, "Bambu 3MF done"}}},
      {SlicerVariant::ORCA,
       "orca",
       360,
       {"parts_colored_orca.3mf"},
       {{0, 1, "Building Orca 3MF 1/1\u2026"}, {1, 1, "Orca 3MF done"}}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    add_colour(dir.path(), "Red", c.parts);
    FakeWriter writer;
    std::vector<Progress> progress;
    ThreeMfResult r =
        _build_3mf_files_with(writer.fn(), dir.path(), c.variant, {},
                              [&](int a, int t, const std::string& m) { progress.emplace_back(a, t, m); });
    std::vector<fs::path> expected;
    for (const auto& n : c.names) expected.push_back(dir.path() / n);
    EXPECT_EQ(r.files, expected) << c.slicer;
    EXPECT_EQ(r.label, c.slicer);
    EXPECT_EQ(progress, c.progress) << c.slicer;
  }
}

TEST(ThreeMfBuild, EmptySetFolderWritesNothing) {
  TempDir dir;
  // Neither missing_parts.txt nor readme.txt is an STL inside a colour folder, so there are no
  // parts at all.
  tessaloom::test::write_file(dir / "missing_parts.txt", "3001\n");
  tessaloom::test::write_file(dir / "Red" / "readme.txt", "");
  FakeWriter writer;
  int progress_calls = 0;
  LogCapture log;
  ThreeMfResult r = _build_3mf_files_with(writer.fn(), dir.path(), SlicerVariant::BAMBU, {},
                                          [&](int, int, const std::string&) { ++progress_calls; });
  EXPECT_TRUE(r.files.empty());
  EXPECT_EQ(r.total_parts, 0);
  EXPECT_EQ(r.chunks, 0);
  EXPECT_EQ(r.label, "bambu");
  EXPECT_FALSE(r.ok());
  // With nothing to build, no progress is reported and only the warning is logged.
  EXPECT_EQ(progress_calls, 0);
  EXPECT_TRUE(writer.calls.empty());
  EXPECT_THAT(log.lines(),
              ElementsAre("WARNING root: build_3mf_files: no STL files under " + dir.path().string()));
}

TEST(ThreeMfBuild, ErrorsForUnknownSlicerAndMissingFolder) {
  TempDir dir;
  add_colour(dir.path(), "Red", 1);
  // The slicer is checked before the folder, so even a missing folder gives the unknown-slicer
  // error, and the name must match exactly, case included.
  for (const char* slicer : {"prusa", "Orca", ""}) {
    try {
      build_3mf_files(dir / "does-not-exist", slicer);
      ADD_FAILURE() << "no error for " << slicer;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("Unknown slicer: '") + slicer + "' (expected 'orca' or 'bambu')");
    }
  }
  // Nothing was created: only the Red folder remains in dir.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  try {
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
  // One facet spanning 8 × 8 in x and y and rising to 9.6 in z.
  const std::string stl = tessaloom::test::binary_stl({{0, 0, 0, 8, 0, 0, 0, 8, 9.6f}});
  tessaloom::test::write_file(dir / "Red" / "3001_1.stl", stl);
  tessaloom::test::write_file(dir / "Blue" / "3001_2.stl", stl);
  // Both parts end up in a single file per slicer; "PK" is the signature a zip container, and so a
  // 3MF file, starts with.
  for (const std::string slicer : {"orca", "bambu"}) {
    ThreeMfResult r = build_3mf_files(dir.path(), slicer, {{"Red", "C91A09"}});
    const fs::path expected = dir / ("parts_colored_" + slicer + ".3mf");
    ASSERT_EQ(r.files, std::vector<fs::path>{expected}) << slicer;
    EXPECT_EQ(tessaloom::test::read_file(expected).substr(0, 2), "PK") << slicer;
  }
}

TEST(ThreeMfColours, LaterEntriesWin) {
  const std::vector<MocPart> moc{
      {"3001", "Red", "C91A09", 2}, {"3003", "Blue", "0055BF", 1}, {"3004", "Red", "FF0000", 1}};
  // Red appears twice, and the later FF0000 replaces C91A09.
  EXPECT_EQ(color_hex_by_name(moc), (ColorHexMap{{"Red", "FF0000"}, {"Blue", "0055BF"}}));

  const ColorTable table{{4, {"Red", "C91A09"}}, {1, {"Blue", "0055BF"}}, {999, {"Bright Red", "FF0000"}}};
  const std::vector<SetPart> parts{{"3001", "Red", 4, 2, false, ""},
                                   {"3002", "Mystery", 12345, 1, false, ""},
                                   {"3003", "Red", 999, 1, false, ""}};
  // For set parts, the hex is looked up in the table by colour id, while the key stays the part's
  // own colour name: id 999 is "Bright Red" in the table but still sets Red's hex to FF0000, and
  // an id missing from the table gives FFFFFF.
  EXPECT_EQ(color_hex_by_name(parts, table), (ColorHexMap{{"Red", "FF0000"}, {"Mystery", "FFFFFF"}}));
}

// The plan of each run's plates; a run that needs more than one file is put
// in plate order so that files are cut between plates; oversize parts warn.
TEST(ThreeMfPlan, PlatesOfEachRun) {
  const PlateBed bed{{{0, 0}, {256, 0}, {256, 256}, {0, 256}}, {{{0, 0}, {18, 0}, {18, 28}, {0, 28}}}};
  const Footprint brick{-15.9, -7.9, 15.9, 7.9}, stud{-3.9, -3.9, 3.9, 3.9},
      baseplate{-127.9, -127.9, 127.9, 127.9};
  std::vector<ThreeMfPart> parts;
  std::vector<Footprint> footprints;
  auto add = [&](const std::string& name, const std::string& colour, const Footprint& f) {
    parts.push_back({name, name + ".stl", "FFFFFF", colour, 1});
    footprints.push_back(f);
  };
  add("3001_1", "Red", brick);
  add("3811_1", "Red", baseplate);
  add("3001_2", "Red", brick);
  for (int i = 0; i < 400; ++i)
    add(i % 20 == 7 ? "b" + std::to_string(i) : "s" + std::to_string(i), "Blue", i % 20 == 7 ? brick : stud);
  std::vector<std::string> warnings;
  const auto plates = _plan_plates(parts, footprints, bed, &warnings);
  // Red's three parts take two plates, and Blue's 400 parts fill ten plates of 40; the baseplate
  // is the only part reported as too large.
  EXPECT_EQ(plates, (std::vector<std::vector<int>>{{1, 2}, {40, 40, 40, 40, 40, 40, 40, 40, 40, 40}}));
  EXPECT_EQ(warnings, std::vector<std::string>{"too large for the plate: 3811_1"});
  // Red stays in name order; Blue's 20 bricks lead its first plate.
  EXPECT_EQ(parts[0].name, "3001_1");
  EXPECT_EQ(parts[1].name, "3811_1");
  for (int i = 0; i < 20; ++i) EXPECT_EQ(parts[3 + i].name[0], 'b') << i;
  // Blue's ten plates are more than one file holds, so Blue closes Red's file and is cut after
  // nine plates.
  EXPECT_EQ(_plan_chunks(plates), (std::vector<int>{3, 360, 40}));
}
