// Plate pictures against writing the project they go into: 9 plates of 40
// parts of 20,000 triangles each.
//
//   bench_plate_pictures --benchmark_counters_tabular=true
//
// BM_PlatePictures  the pictures alone (read the STLs, draw 512 px with 3x3
//                   samples, the 128 px copy, both PNGs), all plates on all cores.
// BM_WriteProject   the whole 3MF write of the same parts (pictures included);
//                   pictures / write is the share the pictures add.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "patch_3mf.h"
#include "program_main.h"

namespace {

namespace fs = std::filesystem;
using namespace tessaloom::core;

constexpr int PLATES = 9;
constexpr int PER_PLATE = 40;
constexpr int GRID = 100;  // 100 x 100 quads = 20,000 triangles

struct Fixture {
  fs::path dir;
  std::vector<ThreeMfPart> parts;
  std::vector<PlateContents> plates;
  PlateBed bed;

  Fixture() {
    dir = fs::temp_directory_path() / ("bench_plate_pictures-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // A height field, 17.3 x 21.1 mm: 40 fit on one plate.
    std::string stl(80, ' ');
    std::uint32_t n = 2 * GRID * GRID;
    stl.append(reinterpret_cast<const char*>(&n), 4);
    auto corner = [](int i, int j) {
      float x = static_cast<float>(i) * 0.173f, y = static_cast<float>(j) * 0.211f;
      float z = static_cast<float>((i * 7 + j * 13) % 29) * 0.037f;
      return std::array<float, 3>{x, y, z};
    };
    for (int i = 0; i < GRID; ++i)
      for (int j = 0; j < GRID; ++j)
        for (const auto& tri : {std::array{corner(i, j), corner(i + 1, j), corner(i + 1, j + 1)},
                                std::array{corner(i, j), corner(i + 1, j + 1), corner(i, j + 1)}}) {
          float normal[3] = {0, 0, 1};
          stl.append(reinterpret_cast<const char*>(normal), 12);
          for (const auto& c : tri) stl.append(reinterpret_cast<const char*>(c.data()), 12);
          stl.append(2, '\0');
        }
    for (int f = 0; f < 8; ++f)
      std::ofstream(dir / ("part" + std::to_string(f) + ".stl"), std::ios::binary) << stl;
    bed = _template_bed(TEMPLATE_PATH(SlicerVariant::ORCA));
    const char* hex[PLATES] = {"C91A09", "0055BF", "237841", "F2CD37", "05131D",
                               "F2F3F2", "A0A5A9", "FE8A18", "81007B"};
    const Footprint footprint{-8.65, -10.55, 8.65, 10.55};
    for (int p = 0; p < PLATES; ++p) {
      PlateContents plate{p + 1, "Colour " + std::to_string(p), hex[p], {}};
      const auto arranged = _arrange_parts(std::vector<Footprint>(PER_PLATE, footprint), bed);
      for (int k = 0; k < PER_PLATE; ++k) {
        const std::string stl_path =
            (dir / ("part" + std::to_string((p * PER_PLATE + k) % 8) + ".stl")).string();
        parts.push_back({"3001 #" + std::to_string(k), stl_path, hex[p], plate.colour_name, 1});
        plate.items.push_back({stl_path, arranged.at(0).placements.at(static_cast<std::size_t>(k))});
      }
      plates.push_back(std::move(plate));
    }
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

void BM_PlatePictures(benchmark::State& state) {
  Fixture& f = fixture();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto pictures = _draw_plate_pictures(f.plates, f.bed);
    bytes = 0;
    for (const auto& p : pictures) bytes += p.png.size() + p.small_png.size();
  }
  state.counters["png_kB"] = static_cast<double>(bytes) / 1e3;
}
BENCHMARK(BM_PlatePictures)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_WriteProject(benchmark::State& state) {
  Fixture& f = fixture();
  const fs::path out = f.dir / "out.3mf";
  for (auto _ : state) {
    if (!patch_3mf_orca(f.parts, out.string())) state.SkipWithError("patch failed");
  }
}
BENCHMARK(BM_WriteProject)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

TESSALOOM_BENCHMARK_MAIN()
