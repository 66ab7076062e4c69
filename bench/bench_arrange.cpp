// Arranging the parts of a full 3MF project against writing it: 360 parts of
// 20,000 triangles each, 8 shapes from 9 to 60 mm across, two colours.
//
//   bench_arrange --benchmark_counters_tabular=true
//
// BM_Arrange        the arranger alone on the 360 footprints (the patcher's
//                   per-colour calls), the cost the arrangement adds to a write.
// BM_ArrangeMixed   the arranger alone on 3,600 bricks, plates and tiles of 17
//                   sizes from 1x1 to 2x16 (a large set in one colour), as
//                   many a plate as fit: plates, parts a plate and density
//                   (footprint area over the plates' printable area).
// BM_ReadFootprints the builder's planning read: every STL once for its footprint.
// BM_WriteProject   one whole patch_3mf_orca call (read, mesh text, arrange,
//                   deflate, write); BM_Arrange over it is the arranger's share.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/geometry/arrange.h"
#include "core/project3mf/project_writer.h"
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
    for (const auto& read : tessaloom::core::part_footprints(parts))
      footprints.push_back(read.footprint.value());
    bed =
        tessaloom::core::template_bed(tessaloom::core::default_template_path(tessaloom::core::SlicerVariant::ORCA));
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

// Plates, parts a plate and density: the parts' footprint area over the
// printable area of the plates they take.
void count_plates(benchmark::State& state, const std::vector<Footprint>& parts, std::size_t plates,
                  const tessaloom::core::PlateBed& bed) {
  const tessaloom::core::Rect2 printable = tessaloom::core::bounding_rect(bed.printable_area);
  double area = 0;
  for (const Footprint& f : parts) area += f.width() * f.depth();
  state.counters["plates"] = static_cast<double>(plates);
  state.counters["parts_a_plate"] = static_cast<double>(parts.size()) / static_cast<double>(plates);
  state.counters["density"] = area / (static_cast<double>(plates) * printable.width() * printable.depth());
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
  count_plates(state, f.footprints, plates, f.bed);
}
BENCHMARK(BM_Arrange)->Unit(benchmark::kMillisecond);

void BM_ArrangeMixed(benchmark::State& state) {
  // Studs of the common bricks and plates; a side of n studs is 8n - 0.2 mm.
  constexpr int SIZES[][2] = {{1, 1}, {1, 2}, {1, 3},  {1, 4},  {1, 6}, {1, 8}, {2, 2}, {2, 3}, {2, 4},
                              {2, 6}, {2, 8}, {1, 12}, {2, 10}, {4, 4}, {4, 6}, {6, 6}, {2, 16}};
  constexpr int KINDS = sizeof SIZES / sizeof SIZES[0];
  std::vector<Footprint> parts;
  std::uint32_t seed = 12345;
  for (int i = 0; i < 3600; ++i) {
    seed = seed * 1664525u + 1013904223u;
    // Small parts are the common ones: the kind skewed towards the first sizes.
    const std::uint32_t r = (seed >> 8) % (KINDS * KINDS);
    const auto* s = SIZES[KINDS - 1 - static_cast<int>(std::sqrt(static_cast<double>(r)))];
    const double w = 8.0 * s[i % 2] - 0.2, d = 8.0 * s[1 - i % 2] - 0.2;
    parts.push_back({-w / 2, -d / 2, w / 2, d / 2});
  }
  const tessaloom::core::PlateBed bed =
      tessaloom::core::template_bed(tessaloom::core::default_template_path(tessaloom::core::SlicerVariant::ORCA));
  std::size_t plates = 0;
  for (auto _ : state) {
    auto a = tessaloom::core::arrange_plates(parts, bed);
    plates = a.size();
    benchmark::DoNotOptimize(a.data());
  }
  count_plates(state, parts, plates, bed);
}
BENCHMARK(BM_ArrangeMixed)->Unit(benchmark::kMillisecond);

void BM_ReadFootprints(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(tessaloom::core::part_footprints(f.parts).data());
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
