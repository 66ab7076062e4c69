// The report and status texts shown after a finished run.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "core/outputs/report.h"

using namespace tessaloom::core;

namespace {

// Builds a result with the given numbers of found, server, LDraw and missing lines. Local lines
// read "300i x2 → Red/", server lines "400i x1 → Blue/", LDraw lines "600i x1 → Blue/", and
// missing lines "500i x1 (Red)". Server and LDraw part numbers also go into their sets, which is
// how the report tells the sources apart.
AssemblyResult make_result(int local, int server, int missing, int ldraw = 0) {
  AssemblyResult r;
  r.set_num = "75344-1";
  r.output_dir = "/out/75344-1_Boba";
  for (int i = 0; i < local; ++i) r.found.push_back("300" + std::to_string(i) + " x2 → Red/");
  for (int i = 0; i < server; ++i) {
    std::string num = "400" + std::to_string(i);
    r.found.push_back(num + " x1 → Blue/");
    r.server_parts.insert(num);
  }
  for (int i = 0; i < ldraw; ++i) {
    std::string num = "600" + std::to_string(i);
    r.found.push_back(num + " x1 → Blue/");
    r.ldraw_parts.insert(num);
  }
  for (int i = 0; i < missing; ++i) r.missing.push_back("500" + std::to_string(i) + " x1 (Red)");
  // Each found and missing line counts as one part. make_result(1, 0, 1) gives 2, hence "Parts
  // found: 1 / 2" in the full report.
  r.total_parts = local + server + ldraw + missing;
  // Two files per local line, one per server line, none for LDraw: make_result(1, 0, 1) gives the
  // "Files copied: 2" the full report expects.
  r.copied_files = 2 * local + server;
  return r;
}

}  // namespace

// With nothing set, the report is still the seven header lines. The list ends with an empty string
// after Naming, and the Source line falls back to "Local: 0".
TEST(Report, EmptyListEndsWithTheEmptyLineAfterNaming) {
  AssemblyResult r;
  r.set_num = "moc";
  r.output_dir = "/out/moc_X";
  auto lines = report_lines(r, std::nullopt, NamingMode::KEEP_ORIGINAL);
  std::vector<std::string> want = {
      "✅ Set moc — done!",   "   Output: /out/moc_X", "   Files copied: 0",        "   Parts found: 0 / 0",
      "   Success rate: 0%", "   Source: 📁 Local: 0", "   Naming: original names", ""};
  EXPECT_EQ(lines, want);
}

TEST(Report, SourceLineByCounts) {
  struct Case {
    int local, server, ldraw;
    const char* line;
  };
  const Case cases[] = {{5, 3, 0, "   Source: 📁 Local: 5 · 🌐 Server: 3"},
                        {0, 4, 0, "   Source: 🌐 Server: 4"},
                        {2, 0, 0, "   Source: 📁 Local: 2"},
                        {5, 3, 2, "   Source: 📁 Local: 5 · 🌐 Server: 3 · 🧱 LDraw: 2"},
                        {1, 0, 2, "   Source: 📁 Local: 1 · 🧱 LDraw: 2"},
                        {0, 2, 1, "   Source: 🌐 Server: 2 · 🧱 LDraw: 1"},
                        {0, 0, 4, "   Source: 🧱 LDraw: 4"}};
  for (const auto& c : cases)
    EXPECT_EQ(report_lines(make_result(c.local, c.server, 0, c.ldraw), {}, NamingMode::STANDARD)[5], c.line);
}

// The server count is the number of found lines whose part number is in server_parts. Two lines
// for 3001 give 2, though the set holds one number.
TEST(Report, ServerCountIsPerFoundLineNotPerPartNumber) {
  AssemblyResult r = make_result(0, 0, 0);
  r.found = {"3001 x1 → Red/", "3001 x4 → Blue/"};
  r.server_parts = {"3001"};
  r.total_parts = 2;
  EXPECT_EQ(report_lines(r, {}, NamingMode::KEEP_ORIGINAL)[5], "   Source: 🌐 Server: 2");
}

// With no found lines, the Source line names the source that source_mode asked. Local and server
// together show as Local.
TEST(Report, ARunThatFoundNothingNamesTheSourceItAsked) {
  const std::pair<SourceMode, const char*> cases[] = {{SourceMode::LOCAL_ONLY, "   Source: 📁 Local: 0"},
                                                      {SourceMode::LOCAL_SERVER, "   Source: 📁 Local: 0"},
                                                      {SourceMode::SERVER_ONLY, "   Source: 🌐 Server: 0"},
                                                      {SourceMode::LDRAW_ONLY, "   Source: 🧱 LDraw: 0"}};
  for (const auto& [mode, line] : cases) {
    AssemblyResult r = make_result(0, 0, 1);
    r.source_mode = mode;
    EXPECT_EQ(report_lines(r, {}, NamingMode::KEEP_ORIGINAL)[5], line) << to_string(mode);
  }
}

// Halves go to the even neighbour: 12.5 gives 12 and 87.5 gives 88. Other values round to the
// nearest, so 66.67 gives 67.
TEST(Report, SuccessRateRoundsHalfToEven) {
  EXPECT_EQ(format_success_rate(12.5), "12%");
  EXPECT_EQ(format_success_rate(87.5), "88%");
  EXPECT_EQ(format_success_rate(200.0 / 3.0), "67%");
  EXPECT_EQ(format_success_rate(0.0), "0%");
}

// The 3MF header shows the label capitalised ("Orca") and each output by file name only. The
// status line keeps the label as given ("orca").
TEST(Report, FullReportWithThreeMfFoundAndMissing) {
  AssemblyResult r = make_result(1, 0, 1);
  ThreeMfResult t{{"/out/75344-1_Boba/parts_colored_orca_1.3mf", "/out/75344-1_Boba/parts_colored_orca_2.3mf"},
                  361, 2, "orca", {}, {}, {}};
  std::string want =
      "✅ Set 75344-1 — done!\n"
      "   Output: /out/75344-1_Boba\n"
      "   Files copied: 2\n"
      "   Parts found: 1 / 2\n"
      "   Success rate: 50%\n"
      "   Source: 📁 Local: 1\n"
      "   Naming: standard names\n"
      "\n"
      "📦 3MF (Orca): 361 parts in 2 file(s)\n"
      "   • parts_colored_orca_1.3mf\n"
      "   • parts_colored_orca_2.3mf\n"
      "\n"
      "Found:\n"
      "   ✓ 3000 x2 → Red/\n"
      "\n"
      "Missing from library (1):\n"
      "   ✗ 5000 x1 (Red)";
  EXPECT_EQ(report_text(r, t, NamingMode::STANDARD), want);
  EXPECT_EQ(status_text(r, t), "Done — 1/2 parts found • 2 × orca 3MF");
}

// Without output files, a warning takes the place of the 3MF header, and the status line leaves
// the 3MF out.
TEST(Report, ThreeMfWithoutFiles) {
  AssemblyResult r = make_result(1, 0, 0);
  ThreeMfResult t{{}, 0, 0, "bambu", {}, {}, {}};
  auto lines = report_lines(r, t, NamingMode::KEEP_ORIGINAL);
  EXPECT_EQ(lines[8], "⚠️ 3MF (bambu): no files produced — check that STL files were copied");
  EXPECT_EQ(lines[9], "");
  EXPECT_EQ(status_text(r, t), "Done — 1/1 parts found");
  // Every part left out: the cause is named, not the copying blamed.
  t.left_out = {{"3001_1", "Red", "file is empty"}};
  // The left-out entry "3001_1" is reported as "3001", without the suffix after the underscore.
  lines = report_lines(r, t, NamingMode::KEEP_ORIGINAL);
  EXPECT_EQ(lines[8], "⚠️ Not in the 3MF, unreadable STL: 3001 (Red) — file is empty");
  EXPECT_EQ(lines[9], "");
}

// Left-out entries with the same part and colour merge into one line with a count: 3001_1 and
// 3001_2 in Red become "3001 x2 (Red)". The same part in Blue keeps its own line, and "part_7_x"
// stays as it is.
TEST(Report, PartsLeftOutOfTheThreeMfOneLineEach) {
  AssemblyResult r = make_result(2, 0, 0);
  ThreeMfResult t{{"/out/75344-1_Boba/parts_colored_orca.3mf"},
                  1,
                  1,
                  "orca",
                  {},
                  {},
                  {{"3001_1", "Red", "file is empty"},
                   {"3001_2", "Red", "file is empty"},
                   {"3001_1", "Blue", "file is empty"},
                   {"part_7_x", "Red", "No such file or directory"}}};
  auto lines = report_lines(r, t, NamingMode::KEEP_ORIGINAL);
  const std::vector<std::string> want = {
      "📦 3MF (Orca): 1 parts in 1 file(s)",
      "   • parts_colored_orca.3mf",
      "⚠️ Not in the 3MF, unreadable STL: 3001 x2 (Red) — file is empty",
      "⚠️ Not in the 3MF, unreadable STL: 3001 (Blue) — file is empty",
      "⚠️ Not in the 3MF, unreadable STL: part_7_x (Red) — No such file or directory",
      ""};
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 8, lines.begin() + 14), want);
}

// make_result gives missing 5000, 5001 and 5002. The two not_checked entries are taken out of the
// missing list, so "Missing from library (1)" shows 5000 alone.
TEST(Report, AnUnreachablePartsServerIsSaidAndItsPartsAreNotCheckedRatherThanMissing) {
  AssemblyResult r = make_result(1, 0, 3);
  r.server_unreachable = "Failed to connect to parts.example port 443: Connection refused";
  r.not_checked = {"5001 x1 (Red)", "5002 x1 (Red)"};
  auto lines = report_lines(r, std::nullopt, NamingMode::KEEP_ORIGINAL);
  std::vector<std::string> tail(lines.begin() + 7, lines.end());
  EXPECT_EQ(
      tail,
      (std::vector<std::string>{
          "",
          "⚠️ Parts server unreachable: Failed to connect to parts.example port 443: Connection refused",
          "",
          "Found:",
          "   ✓ 3000 x2 → Red/",
          "",
          "Missing from library (1):",
          "   ✗ 5000 x1 (Red)",
          "",
          "Not checked on the server (2):",
          "   ✗ 5001 x1 (Red)",
          "   ✗ 5002 x1 (Red)",
      }));
}

// Counts get a comma every three digits. In GB pairs the need is rounded up and the free space
// down. At 1 GB and above one decimal is shown, below it two significant digits: 1,228,800 bytes
// needed give 0.0013, and 1,048,576 available give 0.0010.
TEST(Report, CountsAndSizesForMessages) {
  EXPECT_EQ(format_count(0), "0");
  EXPECT_EQ(format_count(999), "999");
  EXPECT_EQ(format_count(100000), "100,000");
  EXPECT_EQ(format_count(2000000000), "2,000,000,000");
  struct Case {
    std::uintmax_t needed, available;
    std::string needed_text, available_text;
  };
  const Case cases[] = {
      {68'300'000'001, 3'249'999'999, "68.4", "3.2"},  // the need up, the free space down
      {1'228'800, 1'048'576, "0.0013", "0.0010"},      // below 1 GB: two significant digits
      {1'000'000'001, 999'999'999, "1.1", "0.99"},
      {2'000'000'000ULL * 4096, 0, "8192.0", "0.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_gb_pair(c.needed, c.available), std::make_pair(c.needed_text, c.available_text));
  }
  // Alone, format_gb also rounds up to two significant digits below 1 GB: 614,400,000 bytes give
  // 0.62, not 0.61.
  EXPECT_EQ(format_gb(1'000'000'000), "1.0");
  EXPECT_EQ(format_gb(614'400'000), "0.62");
}

// The lines left out of the parts list come after the missing list, each marked with "–". Their
// count is in the heading.
TEST(Report, WhatTheListLeftOutComesLast) {
  AssemblyResult r = make_result(1, 0, 1);
  r.list_left_out = {"line 3: 3002 — quantity '1e3' is not a whole number",
                     "1 item of quantity 0: 3024 (Black)"};
  auto lines = report_lines(r, std::nullopt, NamingMode::KEEP_ORIGINAL);
  const std::vector<std::string> tail(lines.end() - 6, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"Missing from library (1):", "   ✗ 5000 x1 (Red)", "",
                                            "Left out of the parts list (2):",
                                            "   – line 3: 3002 — quantity '1e3' is not a whole number",
                                            "   – 1 item of quantity 0: 3024 (Black)"}));
}

// Sticker sheets are listed last, not as missing, and do not count against
// the parts found.
TEST(Report, StickersAreNotPrinted) {
  AssemblyResult r = make_result(1, 0, 0);
  // The total of 2 counts the sticker sheet. The report takes it out, giving "1 / 1" and 100%.
  r.total_parts = 2;
  r.stickers = {"75344stk01 x1 (White)"};
  auto lines = report_lines(r, std::nullopt, NamingMode::KEEP_ORIGINAL);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "   Parts found: 1 / 1"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "   Success rate: 100%"), lines.end());
  const std::vector<std::string> tail(lines.end() - 2, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"Stickers (1):", "   – 75344stk01 x1 (White) — sticker, not printed"}));
  EXPECT_EQ(status_text(r, std::nullopt), "Done — 1/1 parts found");
}

// The headline names the parts-list file of a MOC run, and says when an
// output failed; the Source line of a run that found nothing names the
// source it asked.
TEST(Report, HeadlineAndSourceSayWhatHappened) {
  struct Case {
    const char* label;
    std::function<void(AssemblyResult&, std::optional<ThreeMfResult>&)> change;
    std::string headline, source;
  };
  const std::vector<Case> cases = {
      {"a set", [](AssemblyResult&, std::optional<ThreeMfResult>&) {}, "✅ Set 75344-1 — done!",
       "   Source: 📁 Local: 1"},
      {"a MOC file", [](AssemblyResult& r, std::optional<ThreeMfResult>&) { r.list_file = "castle.ldr"; },
       "✅ castle.ldr — done!", "   Source: 📁 Local: 1"},
      {"an unreachable server, nothing found",
       [](AssemblyResult& r, std::optional<ThreeMfResult>&) {
         // Nothing found from an unreachable server counts as a problem, and the Source line names
         // the server.
         r.found.clear();
         r.source_mode = SourceMode::SERVER_ONLY;
         r.server_unreachable = "Connection timed out";
       },
       "⚠️ Set 75344-1 — finished with problems", "   Source: 🌐 Server: 0"},
      {"local and server, nothing found",
       [](AssemblyResult& r, std::optional<ThreeMfResult>&) {
         r.found.clear();
         // A reachable server that found nothing is no problem on its own.
         r.source_mode = SourceMode::LOCAL_SERVER;
       },
       "✅ Set 75344-1 — done!", "   Source: 📁 Local: 0"},
      {"parts not downloaded",
       [](AssemblyResult& r, std::optional<ThreeMfResult>&) { r.not_downloaded = {"4073 x1 (Black) — …"}; },
       "⚠️ Set 75344-1 — finished with problems", "   Source: 📁 Local: 1"},
      {"a 3MF file not written",
       [](AssemblyResult& r, std::optional<ThreeMfResult>& t) {
         r.list_file = "castle.ldr";
         t.emplace();
         t->label = "orca";
         // A 3MF file that could not be written turns the headline into a warning.
         t->failed.emplace_back("/out/parts_colored_orca.3mf", "No space left on device");
       },
       "⚠️ castle.ldr — finished with problems", "   Source: 📁 Local: 1"},
  };
  for (const Case& c : cases) {
    AssemblyResult r = make_result(1, 0, 0);
    std::optional<ThreeMfResult> three_mf;
    c.change(r, three_mf);
    const auto lines = report_lines(r, three_mf, NamingMode::KEEP_ORIGINAL);
    EXPECT_EQ(lines[0], c.headline) << c.label;
    EXPECT_EQ(lines[5], c.source) << c.label;
    // finished_with_problems must agree with the headline's warning sign in every case.
    EXPECT_EQ(finished_with_problems(r, three_mf), c.headline.starts_with("⚠️")) << c.label;
  }
}
