// Assembly of 2,000 lines / 10,000 copies of 50 KB files, against `cp -r` of
// the same bytes (the finished set folder). Everything is made in a temporary
// folder at start and removed at the end.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "core/setfolder/assembler.h"
#include "core/sources/library.h"

namespace fs = std::filesystem;
using namespace tessaloom::core;

namespace {

constexpr int LINES = 2000;
constexpr int QUANTITY = 5;
constexpr std::size_t FILE_BYTES = 50 * 1024;
constexpr double TOTAL_BYTES = static_cast<double>(LINES) * QUANTITY * FILE_BYTES;

// main sets this to the mkdtemp folder, and make_library fills g_parts before any benchmark runs.
fs::path g_base;
std::vector<SetPart> g_parts;

// A binary STL of about `bytes` whose facets hold random finite corners, so
// that each library file is a part the assembler takes (random bytes are not).
std::string random_stl(std::mt19937& rng, std::size_t bytes) {
  // The 84 bytes are the 80-byte header and the 4-byte facet count, and each facet takes 50 bytes
  // (twelve floats plus a 2-byte attribute), so 51,200 bytes give (51,200 - 84) / 50 = 1,022
  // facets and a file of 51,184 bytes.
  const auto facets = static_cast<std::uint32_t>((bytes - 84) / 50);
  std::string stl(80, ' ');
  stl.append(reinterpret_cast<const char*>(&facets), 4);
  for (std::uint32_t f = 0; f < facets; ++f) {
    float record[12];
    // Each value lies between 0 and 99.99.
    for (float& v : record) v = static_cast<float>(rng() % 10000) / 100.0f;
    stl.append(reinterpret_cast<const char*>(record), sizeof record);
    stl.append(2, '\0');
  }
  return stl;
}

void make_library(const fs::path& lib) {
  std::mt19937 rng(7);
  const char* colors[] = {
      "Red",   "Blue", "Yellow",       "Black", "White", "Light Bluish Gray", "Dark Bluish Gray",
      "Green", "Tan",  "Reddish Brown"};
  fs::create_directories(lib);
  for (int i = 0; i < LINES; ++i) {
    const std::string data = random_stl(rng, FILE_BYTES);
    const std::string part = std::to_string(10000 + i);
    std::ofstream(lib / (part + "_Part.stl"), std::ios::binary).write(data.data(), data.size());
    // The colour index i % 10 matches the name taken from the same slot of colors, and each line
    // asks for QUANTITY copies.
    g_parts.push_back(SetPart{part, colors[i % 10], i % 10, QUANTITY, false, ""});
  }
}

void remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

void BM_Assemble(benchmark::State& state) {
  Library lib = load_library(g_base / "lib");
  const fs::path out = g_base / "out";
  int copies = 0;
  for (auto _ : state) {
    // Emptying the output first makes each iteration assemble into a missing folder, and that
    // removal stays out of the timing.
    state.PauseTiming();
    remove_tree(out);
    state.ResumeTiming();
    copies = assemble("10000-1", g_parts, &lib, out, {.set_name = "Bench Set"}).copied_files;
  }
  // The byte count covers all copies: 2,000 lines x 5 x 51,200 = 512,000,000 bytes per iteration.
  state.SetBytesProcessed(static_cast<int64_t>(TOTAL_BYTES) * state.iterations());
  state.counters["copies"] = copies;
}
BENCHMARK(BM_Assemble)->Unit(benchmark::kMillisecond)->UseRealTime();

double children_cpu_ms() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  // User and system time of the waited-for children are summed, with seconds and microseconds each
  // turned into milliseconds.
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// The reference: `cp -r` of a finished set folder (the same 10,000 files).
void BM_CpR(benchmark::State& state) {
  const fs::path src = g_base / "reference";
  const fs::path dst = g_base / "cp";
  // The reference folder is made only on the first run and kept for later repetitions; this
  // assembly is not timed.
  if (!fs::exists(src)) {
    Library lib = load_library(g_base / "lib");
    assemble("10000-1", g_parts, &lib, src, {.set_name = "Bench Set"});
  }
  const std::string cmd = "cp -r '" + src.string() + "' '" + dst.string() + "'";
  double child_cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    remove_tree(dst);
    const double before = children_cpu_ms();
    state.ResumeTiming();
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("cp failed");
    // The child CPU time is read with timing paused, so each iteration adds only what its own cp
    // used.
    state.PauseTiming();
    child_cpu += children_cpu_ms() - before;
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(TOTAL_BYTES) * state.iterations());
  state.counters["child_cpu_ms"] = child_cpu / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CpR)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  char pattern[] = "/tmp/tessaloom-bench-asm-XXXXXX";
  // mkdtemp writes the unique name into pattern in place, and the program stops before making
  // anything if that fails.
  if (!::mkdtemp(pattern)) return 1;
  g_base = pattern;
  std::cerr << "Making the library in " << g_base << "…\n";
  make_library(g_base / "lib");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  remove_tree(g_base);
  return 0;
}
