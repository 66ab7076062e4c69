// Parsing speed of the two largest MOC formats: a 1,000,000-line LDraw model
// and a 100,000-row Rebrickable CSV export. Reports bytes per second.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "core/partslist/moc_parser.h"

namespace fs = std::filesystem;
using namespace tessaloom::core;

namespace {

struct Inputs {
  fs::path dir;
  fs::path ldr, csv;
  std::uintmax_t ldr_bytes = 0, csv_bytes = 0;

  Inputs() {
    // mkdtemp replaces the trailing XXXXXX in place, so the pattern has to sit in a writable
    // buffer; the non-const string's data() gives one.
    std::string pattern = (fs::temp_directory_path() / "tessaloom-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    ::setenv("HOME", dir.c_str(), 1);  // a colour cache of our own
    // The cache folder is made under the new HOME before the colour file is written into it.
    fs::create_directories(dir / ".tessaloom" / "cache");
    std::ofstream colors(dir / ".tessaloom" / "cache" / "colors.json");
    colors << "{\n";
    // There are 200 entries, ids 0 to 199, all with the same hex. Only the last one (id 199) gets
    // no trailing comma, so the text stays valid JSON. The CSV's colours, rng() % 200, all fall
    // inside this range.
    for (int id = 0; id < 200; ++id)
      colors << "  \"" << id << "\": {\n    \"name\": \"Colour " << id << "\",\n    \"hex\": \"A0A5A9\"\n  }"
             << (id + 1 < 200 ? ",\n" : "\n");
    colors << "}";
    colors.close();

    // The fixed seed makes every run write the same files, so byte counts and timings compare
    // across runs.
    std::mt19937 rng(42);
    // Part numbers run from 3000 to 3399.
    auto part = [&] { return std::to_string(3000 + static_cast<int>(rng() % 400)); };
    const int ldr_colors[] = {0, 1, 4, 14, 15, 16, 19, 71, 72, 70, 2, 25, 28, 320, 484};

    ldr = dir / "model.ldr";
    std::ofstream l(ldr);
    l << "0 Benchmark model\r\n0 Name: model.ldr\r\n0 Author: bench\r\n";
    // Every 50th line (i = 0, 50, 100, …) is a STEP meta line. That gives 20,000 steps and 980,000
    // part references, after three header lines, all ending in CRLF.
    for (int i = 0; i < 1'000'000; ++i) {
      if (i % 50 == 0) {
        l << "0 STEP\r\n";
        continue;
      }
      // Each reference has a colour from the 15-entry table (rng() % 15 matches its size) and x
      // and z in -200..199. It also has a y of "-" followed by 0..95, so "-0" occurs. Then come
      // the identity rotation and the part file.
      l << "1 " << ldr_colors[rng() % 15] << ' ' << static_cast<int>(rng() % 400) - 200 << " -" << rng() % 96
        << ' ' << static_cast<int>(rng() % 400) - 200 << " 1 0 0 0 1 0 0 0 1 " << part() << ".dat\r\n";
    }
    l.close();

    csv = dir / "parts.csv";
    std::ofstream c(csv);
    c << "Part,Color,Quantity,Is Spare\n";
    // Every 7th row (i % 7 == 0) adds "pr0001" to the part number, and every 20th row is a spare.
    // Quantities run from 1 to 12.
    for (int i = 0; i < 100'000; ++i)
      c << part() << (i % 7 == 0 ? "pr0001" : "") << ',' << rng() % 200 << ',' << 1 + rng() % 12 << ','
        << (i % 20 == 0 ? "True" : "False") << '\n';
    c.close();
    // The sizes are read after close(), so the buffered writes have reached the file.
    ldr_bytes = fs::file_size(ldr);
    csv_bytes = fs::file_size(csv);
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  ~Inputs() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// The function-local static builds the inputs once per process, on first use, and tears them down
// at exit.
Inputs& inputs() {
  static Inputs in;
  return in;
}

void BM_ParseLdr1MLines(benchmark::State& state) {
  Inputs& in = inputs();
  for (auto _ : state) benchmark::DoNotOptimize(parse_ldr(in.ldr));
  // Bytes processed is iterations times the file size, from which the framework derives bytes per
  // second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.ldr_bytes));
  state.counters["file_MB"] = static_cast<double>(in.ldr_bytes) / 1e6;
}
BENCHMARK(BM_ParseLdr1MLines)->Unit(benchmark::kMillisecond);

// 20,000 references to one sub-model of 20,000 different parts: each
// sub-model's pieces must be added once per group of references, not once per
// reference (400 million additions).
void BM_ParseLdr20kReferencesTo20kLineSubModel(benchmark::State& state) {
  Inputs& in = inputs();
  // The file sits in the shared folder, so the Inputs destructor removes it too.
  const fs::path path = in.dir / "references.ldr";
  {
    // The stream lives in its own block, so the file is closed and flushed before parse_ldr opens
    // it.
    std::ofstream l(path);
    l << "0 FILE main.ldr\n";
    // Odd i gets colour 4 and even i gets 16, giving two groups of 10,000 references each.
    for (int i = 0; i < 20000; ++i) l << "1 " << (i % 2 ? 4 : 16) << " 0 0 0 1 0 0 0 1 0 0 0 1 sub.ldr\n";
    l << "0 FILE sub.ldr\n";
    // Each of the 20,000 sub-model lines names a different part, p0.dat to p19999.dat.
    for (int i = 0; i < 20000; ++i) l << "1 16 0 0 0 1 0 0 0 1 0 0 0 1 p" << i << ".dat\n";
  }
  // No byte count is set here, so only time is reported.
  for (auto _ : state) benchmark::DoNotOptimize(parse_ldr(path));
}
BENCHMARK(BM_ParseLdr20kReferencesTo20kLineSubModel)->Unit(benchmark::kMillisecond);

void BM_ParseCsv100kRows(benchmark::State& state) {
  Inputs& in = inputs();
  for (auto _ : state) benchmark::DoNotOptimize(parse_rebrickable_csv(in.csv));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.csv_bytes));
  state.counters["file_MB"] = static_cast<double>(in.csv_bytes) / 1e6;
}
BENCHMARK(BM_ParseCsv100kRows)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
