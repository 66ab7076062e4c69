// One full 3MF patch: 360 parts of 20,000 triangles each into the Orca template.
//
//   bench_patch_3mf --benchmark_counters_tabular=true
//
// BM_FullPatch      the whole call (read STL, model text, rewrites, deflate, write);
//                   counter peak_rss_MB = the process's peak resident memory after it.
// BM_DeflateAndWrite the archive step alone on the same entries (libzip deflate +
//                   file write); its time over BM_FullPatch is the share spent there.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "patch_3mf.h"
#include "program_main.h"

namespace {

namespace fs = std::filesystem;
using tessaloom::core::ThreeMfPart;

constexpr int PARTS = 360;
constexpr int GRID = 100;  // 100 x 100 quads = 20,000 triangles

struct Fixture {
  fs::path dir;
  std::vector<ThreeMfPart> parts;
  fs::path output;

  Fixture() {
    dir = fs::temp_directory_path() / ("bench_patch_3mf-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // A height field: shared vertices, coordinates that need rounding.
    std::string stl(80, ' ');
    std::uint32_t n = 2 * GRID * GRID;
    stl.append(reinterpret_cast<const char*>(&n), 4);
    auto corner = [](int i, int j) {
      float x = static_cast<float>(i) * 0.173f, y = static_cast<float>(j) * 0.211f;
      float z = static_cast<float>((i * 7 + j * 13) % 29) * 0.037f;
      return std::array<float, 3>{x, y, z};
    };
    for (int i = 0; i < GRID; ++i) {
      for (int j = 0; j < GRID; ++j) {
        for (const auto& tri : {std::array{corner(i, j), corner(i + 1, j), corner(i + 1, j + 1)},
                                std::array{corner(i, j), corner(i + 1, j + 1), corner(i, j + 1)}}) {
          float normal[3] = {0, 0, 1};
          stl.append(reinterpret_cast<const char*>(normal), 12);
          for (const auto& c : tri) stl.append(reinterpret_cast<const char*>(c.data()), 12);
          stl.append(2, '\0');
        }
      }
    }
    // A few files, as a set folder holds several part shapes.
    for (int f = 0; f < 8; ++f) {
      std::ofstream(dir / ("part" + std::to_string(f) + ".stl"), std::ios::binary) << stl;
    }
    for (int i = 0; i < PARTS; ++i) {
      parts.push_back({"3001 #" + std::to_string(i),
                       (dir / ("part" + std::to_string(i % 8) + ".stl")).string(),
                       i < 200 ? "C91A09" : "0055BF", i < 200 ? "Red" : "Blue", 1});
    }
    output = dir / "out.3mf";
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_FullPatch(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    bool ok = tessaloom::core::patch_3mf_orca(f.parts, f.output.string());
    if (!ok) state.SkipWithError("patch failed");
  }
  state.counters["peak_rss_MB"] = peak_rss_mb();
  state.counters["output_MB"] = static_cast<double>(fs::file_size(f.output)) / 1e6;
}
BENCHMARK(BM_FullPatch)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_DeflateAndWrite(benchmark::State& state) {
  Fixture& f = fixture();
  if (!fs::exists(f.output)) tessaloom::core::patch_3mf_orca(f.parts, f.output.string());
  auto entries = tessaloom::core::_read_zip_entries(f.output);
  std::size_t bytes = 0;
  for (const auto& e : entries) bytes += e.second.size();
  fs::path copy = f.dir / "copy.3mf";
  for (auto _ : state) tessaloom::core::_write_zip_entries(entries, copy);
  state.counters["input_MB"] = static_cast<double>(bytes) / 1e6;
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_DeflateAndWrite)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

TESSALOOM_BENCHMARK_MAIN()
