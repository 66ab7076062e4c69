// Writing the .xlsx parts list of a 20,000-line parts list.
// Reports the time per workbook and the process's peak resident memory.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/outputs/excel_export.h"

using namespace tessaloom::core;
namespace fs = std::filesystem;

namespace {

constexpr int LINES = 20000;
const char* COLOR_NAMES[] = {"Red",
                             "Black",
                             "White",
                             "Light Bluish Gray",
                             "Dark Bluish Gray",
                             "Blue",
                             "Yellow",
                             "Trans-Clear",
                             "Reddish Brown",
                             "Tan",
                             "Green",
                             "Orange",
                             "Pearl Gold",
                             "Lime"};

// `distinct` part numbers spread over the lines; every 20th part number
// missing, every 7th fetched from the server, every 50th replaced.
struct Input {
  AssemblyResult result;
  std::vector<SetPart> parts;
  ColorTable colors;
  std::map<std::string, std::string> replaced;
};

Input make_input(const fs::path& dir, int distinct) {
  Input in;
  in.result.set_num = "10294-1";
  in.result.output_dir = dir;
  const int ncolors = static_cast<int>(std::size(COLOR_NAMES));
  for (int c = 0; c < ncolors; ++c) {
    char hex[7];
    std::snprintf(hex, sizeof hex, "%02X%02X%02X", (c * 37) % 256, (c * 91) % 256, (c * 53) % 256);
    in.colors.insert_or_assign(c, {COLOR_NAMES[c], hex});
  }
  for (int i = 0; i < LINES; ++i) {
    int n = i % distinct;
    std::string num = std::to_string(3000 + n) + (n % 3 == 0 ? "pr" + std::to_string(n % 1000) : "");
    int color = (i / distinct + n) % ncolors;
    in.parts.push_back(
        {num, COLOR_NAMES[color], color, 1 + i % 8, false, "Brick 2 x " + std::to_string(n % 16)});
    if (i >= distinct) continue;
    if (n % 20 == 0) in.result.missing.push_back(num + " x1 (" + COLOR_NAMES[color] + ")");
    if (n % 7 == 0) in.result.server_parts.insert(num);
    if (n % 50 == 0) in.replaced[num] = std::to_string(3000 + n);
  }
  return in;
}

long peak_rss_kib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

void BM_ExportToExcel(benchmark::State& state) {
  std::string pattern = (fs::temp_directory_path() / "tessaloom-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  fs::path dir = pattern;
  Input in = make_input(dir, static_cast<int>(state.range(0)));
  long before = peak_rss_kib();
  std::uintmax_t bytes = 0;
  for (auto _ : state) {
    fs::path file = export_to_excel(in.result, in.parts, "Bench Set", &in.colors, &in.replaced);
    bytes = fs::file_size(file);
  }
  state.counters["file_KiB"] = static_cast<double>(bytes) / 1024.0;
  state.counters["peak_rss_MiB"] = static_cast<double>(peak_rss_kib()) / 1024.0;
  state.counters["rss_growth_MiB"] = static_cast<double>(peak_rss_kib() - before) / 1024.0;
  fs::remove_all(dir);
}

}  // namespace

// Argument: number of distinct part numbers among the 20,000 lines (one
// "Unique Parts" row and one catalogue link each).
BENCHMARK(BM_ExportToExcel)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
