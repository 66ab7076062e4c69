// Arranging the parts of a full 3MF project against writing it: 360 parts of
// 20,000 triangles each, 8 shapes from 9 to 60 mm across, two colours.
//
//   bench_arrange --benchmark_counters_tabular=true
//
// BM_Arrange        the arranger alone on the 360 footprints (the patcher's
//                   per-colour calls), the cost the arrangement adds to a write.
// BM_ReadFootprints the builder's planning read: every STL once for its footprint.
// BM_WriteProject   one whole patch_3mf_orca call (read, mesh text, arrange,
//                   deflate, write); BM_Arrange over it is the arranger's share.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/arrange.h"
#include "core/patch_3mf.h"
#include "height_field.h"
#include "program_main.h"

namespace {

namespace fs = std::filesystem;
using tessaloom::core::Footprint;
using tessaloom::core::ThreeMfPart;

constexpr int PARTS = 360;
constexpr int SHAPES = 8;
constexpr int GRID = 100;  // 100 x 100 quads = 20,000 triangles

struct Fixture {
  fs::path dir;
  std::vector<ThreeMfPart> parts;
  std::vector<Footprint> footprints;
  tessaloom::core::PlateBed bed;
  fs::path output;

  Fixture() {
    dir = fs::temp_directory_path() / ("bench_arrange-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    for (int s = 0; s < SHAPES; ++s) {
      // A height field of (GRID * step) mm square, shared vertices.
      const float step = 0.09f + 0.075f * static_cast<float>(s);
      const std::string stl = height_field_stl(GRID, [step](int i, int j) {
        return std::array<float, 2>{static_cast<float>(i) * step, static_cast<float>(j) * step * 0.6f};
      });
      std::ofstream(dir / ("shape" + std::to_string(s) + ".stl"), std::ios::binary) << stl;
    }
    for (int i = 0; i < PARTS; ++i) {
      parts.push_back({"part #" + std::to_string(i),
                       (dir / ("shape" + std::to_string(i % SHAPES) + ".stl")).string(),
                       i < 200 ? "C91A09" : "0055BF", i < 200 ? "Red" : "Blue", 1});
    }
    for (const auto& read : tessaloom::core::_part_footprints(parts))
      footprints.push_back(read.footprint.value());
    bed =
        tessaloom::core::_template_bed(tessaloom::core::TEMPLATE_PATH(tessaloom::core::SlicerVariant::ORCA));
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

void BM_Arrange(benchmark::State& state) {
  Fixture& f = fixture();
  const std::vector<Footprint> red(f.footprints.begin(), f.footprints.begin() + 200);
  const std::vector<Footprint> blue(f.footprints.begin() + 200, f.footprints.end());
  std::size_t plates = 0;
  for (auto _ : state) {
    auto a = tessaloom::core::arrange_plates(red, f.bed);
    auto b = tessaloom::core::arrange_plates(blue, f.bed);
    plates = a.size() + b.size();
    benchmark::DoNotOptimize(a.data());
    benchmark::DoNotOptimize(b.data());
  }
  state.counters["plates"] = static_cast<double>(plates);
}
BENCHMARK(BM_Arrange)->Unit(benchmark::kMillisecond);

void BM_ReadFootprints(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(tessaloom::core::_part_footprints(f.parts).data());
}
BENCHMARK(BM_ReadFootprints)->Unit(benchmark::kMillisecond);

void BM_WriteProject(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    if (!tessaloom::core::patch_3mf_orca(f.parts, f.output.string())) state.SkipWithError("patch failed");
  }
}
BENCHMARK(BM_WriteProject)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

TESSALOOM_BENCHMARK_MAIN()
