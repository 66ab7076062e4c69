// Plate pictures against writing the project they go into: 9 plates of 40
// parts of 20,000 triangles each.
//
//   bench_plate_pictures --benchmark_counters_tabular=true
//
// BM_WriteProject/pictures:0/distinct:0
//                             the whole 3MF write of those parts with no
//                             pictures; the parts are copies of one part (8
//                             files of the same mesh), as a set's parts come
// BM_WriteProject/pictures:1/distinct:0
//                             the same with the pictures (drawn on the writer's
//                             threads from the meshes it reads, 512 px with 2x2
//                             samples, the 128 px copy, both PNGs, stored)
//                             The pictures' share is pictures:1 / pictures:0 - 1,
//                             in wall time and in the process's CPU time.
// BM_WriteProject/pictures:N/distinct:1
//                             the same with 360 parts that are all different
//                             (their cells a little wider each), so no part is
//                             drawn once for its copies: 360 MB of STL files
// BM_PictureShare/distinct:N  the pictures' share in wall and CPU time, from
//                             10 rounds of writing without and with them in
//                             turns (the median of the rounds): the figure to
//                             read on a machine whose speed drifts
// BM_DrawPictures             the pictures alone, on one thread: the 9 plates
//                             drawn from meshes already in hand, both sizes,
//                             both PNGs (the work pictures:1 adds, without
//                             the threads' noise)
// BM_PictureEntries/deflate:N the 18 PNGs of the project as package entries,
//                             stored (0) or deflated again (1): time and bytes.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/base/zip_writer.h"
#include "core/geometry/model_text.h"
#include "core/geometry/plate_render.h"
#include "core/geometry/stl_mesh.h"
#include "core/project3mf/project_writer.h"
#include "core/project3mf/project_writer_internal.h"
#include "height_field.h"
#include "program_main.h"

namespace {

namespace fs = std::filesystem;
using namespace tessaloom::core;

constexpr int PLATES = 9;
constexpr int PER_PLATE = 40;
constexpr int GRID = 100;  // 100 x 100 quads = 20,000 triangles

// One colour per plate.
constexpr const char* HEX[PLATES] = {"C91A09", "0055BF", "237841", "F2CD37", "05131D",
                                     "F2F3F2", "A0A5A9", "FE8A18", "81007B"};

// A height field of 17.3 x 21.1 mm (40 fit on one plate), its cells `stretch` times as wide.
std::string part_stl(float stretch) {
  return height_field_stl(GRID, [stretch](int i, int j) {
    return std::array<float, 2>{static_cast<float>(i) * 0.173f * stretch, static_cast<float>(j) * 0.211f};
  });
}

struct Fixture {
  fs::path dir;
  std::vector<ThreeMfPart> parts;
  std::vector<ThreeMfPart> distinct_parts;  // made when first asked for

  Fixture() {
    // glibc maps each large block afresh (page faults, zeroing by the kernel)
    // until a freed one raises its threshold; the pictures' 8 MB canvas does
    // that early, the writer's own blocks later or not at all, which alone made
    // the write with pictures faster than without. A fixed threshold gives both
    // the same allocator, so the difference is the pictures' work.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    dir = fs::temp_directory_path() / ("bench_plate_pictures-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string stl = part_stl(1.0f);
    for (int f = 0; f < 8; ++f)
      std::ofstream(dir / ("part" + std::to_string(f) + ".stl"), std::ios::binary) << stl;
    for (int p = 0; p < PLATES; ++p)
      for (int k = 0; k < PER_PLATE; ++k) {
        const std::string stl_path =
            (dir / ("part" + std::to_string((p * PER_PLATE + k) % 8) + ".stl")).string();
        parts.push_back({"3001 #" + std::to_string(k), stl_path, HEX[p], "Colour " + std::to_string(p), 1});
      }
  }

  const std::vector<ThreeMfPart>& all_different() {
    if (!distinct_parts.empty()) return distinct_parts;
    for (int n = 0; n < PLATES * PER_PLATE; ++n) {
      const fs::path path = dir / ("distinct" + std::to_string(n) + ".stl");
      std::ofstream(path, std::ios::binary) << part_stl(1.0f + 1e-4f * static_cast<float>(n));
      const int p = n / PER_PLATE;
      distinct_parts.push_back(
          {"part " + std::to_string(n), path.string(), HEX[p], "Colour " + std::to_string(p), 1});
    }
    return distinct_parts;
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

void BM_WriteProject(benchmark::State& state) {
  Fixture& f = fixture();
  const fs::path out = f.dir / "out.3mf";
  const bool pictures = state.range(0) != 0;
  const std::vector<ThreeMfPart>& parts = state.range(1) != 0 ? f.all_different() : f.parts;
  for (auto _ : state) {
    const bool ok = pictures ? patch_3mf_orca(parts, out.string()).written
                             : detail::patch_3mf_without_pictures(SlicerVariant::ORCA, parts, out.string());
    if (!ok) state.SkipWithError("patch failed");
  }
  state.counters["MB"] = static_cast<double>(fs::file_size(out)) / 1e6;
}
BENCHMARK(BM_WriteProject)
    ->ArgNames({"pictures", "distinct"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Iterations(3);

// The pictures' share measured in pairs: each round writes the project without
// pictures and with them, one right after the other (in turns, which goes
// first), so a shared machine's drift in speed, which is larger than the
// share itself, falls on both alike. Reports the median share of the rounds.
void BM_PictureShare(benchmark::State& state) {
  Fixture& f = fixture();
  const fs::path out = f.dir / "out.3mf";
  const std::vector<ThreeMfPart>& parts = state.range(0) != 0 ? f.all_different() : f.parts;
  using Clock = std::chrono::steady_clock;
  auto cpu_now = [] {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  };
  auto write = [&](bool pictures, double& wall, double& cpu) {
    const auto w0 = Clock::now();
    const double c0 = cpu_now();
    const bool ok = pictures ? patch_3mf_orca(parts, out.string()).written
                             : detail::patch_3mf_without_pictures(SlicerVariant::ORCA, parts, out.string());
    cpu = cpu_now() - c0;
    wall = std::chrono::duration<double>(Clock::now() - w0).count();
    if (!ok) state.SkipWithError("patch failed");
  };
  std::vector<double> wall_share, cpu_share, without;
  int round = 0;
  for (auto _ : state) {
    double wall[2], cpu[2];
    const bool first = (round++ % 2) != 0;
    write(first, wall[first], cpu[first]);
    write(!first, wall[!first], cpu[!first]);
    wall_share.push_back(wall[1] / wall[0] - 1.0);
    cpu_share.push_back(cpu[1] / cpu[0] - 1.0);
    without.push_back(wall[0]);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : (v[(v.size() - 1) / 2] + v[v.size() / 2]) / 2.0;
  };
  state.counters["wall_share_%"] = 100.0 * median(wall_share);
  state.counters["cpu_share_%"] = 100.0 * median(cpu_share);
  state.counters["without_ms"] = 1e3 * median(without);
}
BENCHMARK(BM_PictureShare)->ArgName("distinct")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_DrawPictures(benchmark::State& state) {
  Fixture& f = fixture();
  // The mesh as the writer hands it over: shared corners, centred, standing on Z = 0.
  MeshScratch scratch;
  std::string problem;
  read_stl_into(f.parts.front().stl_path, scratch, problem);
  build_object_model_into(1, scratch.triangles, scratch);
  const Bounds box = get_bbox(scratch.triangles);
  const double half_x = (box[1] - box[0]) / 2, half_y = (box[3] - box[2]) / 2;
  const Footprint footprint{-half_x, -half_y, half_x, half_y};
  PlateBed bed;
  bed.printable_area = {{0, 0}, {256, 0}, {256, 256}, {0, 256}};
  const std::vector<ArrangedPlate> arranged =
      arrange_plates(std::vector<Footprint>(PER_PLATE, footprint), bed);
  if (arranged.size() != 1) state.SkipWithError("the parts do not fit one plate");
  std::size_t bytes = 0;
  PlateCanvas canvas(bed);
  for (auto _ : state) {
    bytes = 0;
    for (int p = 0; p < PLATES; ++p) {
      canvas.clear();
      for (const Placement& placement : arranged.front().placements) {
        PlacedMesh part;
        part.placement = placement;
        part.color = {201, 26, 9};
        part.vertices = &scratch.vertices;
        part.faces = &scratch.faces;
        canvas.draw(part);
      }
      const Image large = canvas.picture();
      bytes += encode_png(large).size() + encode_png(downscale(large, PLATE_PICTURE_SMALL_SIZE)).size();
    }
  }
  state.counters["png_kB"] = static_cast<double>(bytes) / 1e3;
}
BENCHMARK(BM_DrawPictures)->Unit(benchmark::kMillisecond);

void BM_PictureEntries(benchmark::State& state) {
  Fixture& f = fixture();
  PatchResult written = patch_3mf_orca(f.parts, (f.dir / "pictures.3mf").string());
  if (!written) state.SkipWithError("patch failed");
  std::vector<PlatePicture> pictures = std::move(written.pictures);
  std::size_t png = 0, bytes = 0;
  for (auto _ : state) {
    png = bytes = 0;
    for (const PlatePicture& p : pictures)
      for (const std::string* data : {&p.png, &p.small_png}) {
        const DeflatedEntry e = state.range(0) ? deflate_entry(*data) : stored_entry(*data);
        png += data->size();
        bytes += e.data.size();
      }
  }
  state.counters["png_kB"] = static_cast<double>(png) / 1e3;
  state.counters["entry_kB"] = static_cast<double>(bytes) / 1e3;
}
BENCHMARK(BM_PictureEntries)->ArgName("deflate")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

TESSALOOM_BENCHMARK_MAIN()
