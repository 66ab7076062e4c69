// Parts that the parts server has but could not deliver are listed apart
// from the parts missing from the library.
#include <gtest/gtest.h>

#include "core/outputs/report.h"

using namespace tessaloom::core;

TEST(Report, PartsNotDownloadedGetTheirOwnListBetweenMissingAndNotChecked) {
  AssemblyResult r;
  r.set_num = "moc";
  r.output_dir = "/out/moc_X";
  const std::string html = "4073 x1 (Black) — the server's answer is not an STL (text/html): no facets";
  const std::string cut = "3001 x2 (Red) — the server's answer broke off after 2,000 of 5,084 bytes";
  // Parts not downloaded and not checked are also in the missing list. The report takes them out
  // of it, which leaves "Missing from library (1)".
  r.missing = {"99999 x1 (Black)", html, cut, "5001 x1 (Red)"};
  r.not_downloaded = {html, cut};
  r.not_checked = {"5001 x1 (Red)"};
  r.total_parts = 4;
  auto lines = report_lines(r, std::nullopt, NamingMode::KEEP_ORIGINAL);
  std::vector<std::string> tail(lines.begin() + 8, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "Missing from library (1):",
                      "   ✗ 99999 x1 (Black)",
                      "",
                      "Not downloaded (2):",
                      "   ✗ not downloaded: " + html,
                      "   ✗ not downloaded: " + cut,
                      "",
                      "Not checked on the server (1):",
                      "   ✗ 5001 x1 (Red)",
                  }));

  // Alone, the list has no empty line before it.
  r.missing = {html};
  r.not_downloaded = {html};
  r.not_checked.clear();
  lines = report_lines(r, std::nullopt, NamingMode::KEEP_ORIGINAL);
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 8, lines.end()),
            (std::vector<std::string>{"Not downloaded (1):", "   ✗ not downloaded: " + html}));
}
