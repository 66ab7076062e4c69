// LDraw conversion on the complete LDraw library: every part that the parts
// lists of the shared corpus reach (its .csv, .bsx, .ldr/.mpd and .io files,
// each number resolved as the STL source resolves it), and 2,000 parts drawn
// at random (fixed seed) with the primitive cache already warm. Reports the
// share converted, the share of closed meshes before and after the repair
// (check_mesh: no open edge, no degenerate or duplicate face, no inward
// shell), the triangles before and after, and parts per second of CPU time
// for the conversion alone and with the repair (one thread; the CPU time, not
// the wall clock, so a busy machine does not distort it). Parts that do not
// come out closed are listed on stderr.
//
//   TESSALOOM_LDRAW_DIR   the unpacked library (default /tmp/ldraw-complete)
//   TESSALOOM_CORPUS_DIR  the shared corpus (default ../shared/corpus beside the repository)
//   TESSALOOM_STL_OUT     a folder: each part's STL is written there before
//                         (<set>/<part>.open.stl) and after the repair
//                         (<set>/<part>.stl), for checking with other tools
//                         (bench/ldraw_closed.sh runs admesh over them)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <random>
#include <set>

#include "core/base/fsutil.h"
#include "core/base/records.h"
#include "core/partslist/moc_parser.h"
#include "core/sources/ldraw_library.h"
#include "core/sources/ldraw_mesh.h"
#include "core/sources/mesh_repair.h"
#include "program_main.h"

namespace {

namespace fs = std::filesystem;
using namespace tessaloom;

constexpr std::size_t RANDOM_PARTS = 2000;
constexpr unsigned SEED = 2024;

fs::path env_dir(const char* name, const fs::path& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? fs::path(v) : fallback;
}

fs::path ldraw_dir() {
  return env_dir("TESSALOOM_LDRAW_DIR", "/tmp/ldraw-complete");
}

fs::path corpus_dir() {
  return env_dir("TESSALOOM_CORPUS_DIR",
                 fs::path(TESSALOOM_SOURCE_DIR_PATH).parent_path() / "shared" / "corpus");
}

// Distinct part numbers of every parts list in the corpus.
std::vector<std::string> corpus_parts() {
  std::set<std::string> parts;
  for (const char* folder : {"csv", "bsx", "ldr", "io"}) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(corpus_dir() / folder, ec)) {
      if (!e.is_regular_file() || core::detect_format(core::path_to_utf8(e.path().filename())) == "unknown")
        continue;
      try {
        // parse_ldr reads .mpd documents too (the program takes them as .ldr).
        for (const auto& p : core::parse_moc_file(e.path())) parts.insert(p.part_num);
      } catch (const std::exception& ex) {
        std::cerr << "skipped " << e.path() << ": " << ex.what() << "\n";
      }
    }
  }
  return {parts.begin(), parts.end()};
}

std::vector<std::string> random_parts() {
  std::vector<std::string> all;
  for (const auto& e : fs::directory_iterator(ldraw_dir() / "parts"))
    if (e.is_regular_file() && e.path().extension() == ".dat")
      all.push_back(core::path_to_utf8(e.path().stem()));
  std::sort(all.begin(), all.end());
  std::mt19937 rng(SEED);
  std::shuffle(all.begin(), all.end(), rng);
  all.resize(std::min(all.size(), RANDOM_PARTS));
  return all;
}

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

struct Tally {
  int asked = 0, in_library = 0, converted = 0, closed_before = 0, closed_after = 0;
  double triangles_before = 0, triangles_after = 0, mesh_cpu = 0, repair_cpu = 0;
  std::vector<std::string> failures, still_open;
};

// Converts each part that the library has the way the STL source does: the
// number as the source resolves it, the mesh, the repair and the binary STL
// text (no file is written unless TESSALOOM_STL_OUT asks for it).
Tally convert(core::LdrawMesher& mesher, const std::vector<std::string>& parts, const std::string& set) {
  Tally t;
  const char* out = std::getenv("TESSALOOM_STL_OUT");
  const fs::path out_dir = out && *out ? fs::path(out) / set : fs::path();
  if (!out_dir.empty()) fs::create_directories(out_dir);
  for (const auto& part : parts) {
    ++t.asked;
    std::optional<fs::path> file;
    for (const auto& number : core::numbers_to_try(part))
      if ((file = mesher.find_part(number))) break;
    if (!file) continue;
    ++t.in_library;
    const std::string name = core::path_to_utf8(file->stem());
    try {
      const double t0 = cpu_seconds();
      core::LdrawMesh mesh = mesher.mesh_file(*file);
      const double t1 = cpu_seconds();
      core::MeshRepairStats stats;
      core::TriangleList closed = core::close_mesh(mesh.triangles, &stats);
      // As the STL source does: a part that is only a sheet stays as drawn.
      if (closed.empty()) closed = mesh.triangles;
      const double t2 = cpu_seconds();
      std::string stl = core::binary_stl(closed, part);
      benchmark::DoNotOptimize(stl);
      t.mesh_cpu += t1 - t0;
      t.repair_cpu += t2 - t1;
      ++t.converted;
      t.triangles_before += static_cast<double>(mesh.triangles.size());
      t.triangles_after += static_cast<double>(closed.size());
      if (core::check_mesh(mesh.triangles).closed()) ++t.closed_before;
      const core::MeshCheck after = core::check_mesh(closed);
      if (after.closed()) {
        ++t.closed_after;
      } else {
        t.still_open.push_back(
            name + ": open edges " + std::to_string(after.open_edges) + ", degenerate " +
            std::to_string(after.degenerate_faces) + ", duplicate " + std::to_string(after.duplicate_faces) +
            ", inward shells " + std::to_string(after.inward_shells) + ", repair open " +
            std::to_string(stats.open_edges) + ", " + std::to_string(mesh.triangles.size()) + " triangles, " +
            std::to_string(mesh.uncertified_files.size()) + " files without BFC");
      }
      if (!out_dir.empty()) {
        std::ofstream(out_dir / (name + ".open.stl"), std::ios::binary)
            << core::binary_stl(mesh.triangles, part);
        std::ofstream(out_dir / (name + ".stl"), std::ios::binary) << stl;
      }
    } catch (const std::exception& e) {
      t.failures.push_back(part + ": " + e.what());
    }
  }
  return t;
}

void report(benchmark::State& state, const Tally& t, const char* set) {
  state.counters["asked"] = t.asked;
  state.counters["in_library"] = t.in_library;
  state.counters["converted"] = t.converted;
  state.counters["success_pct"] = t.in_library ? 100.0 * t.converted / t.in_library : 0.0;
  state.counters["closed_before_pct"] = t.converted ? 100.0 * t.closed_before / t.converted : 0.0;
  state.counters["closed_pct"] = t.converted ? 100.0 * t.closed_after / t.converted : 0.0;
  state.counters["tri_before"] = t.triangles_before;
  state.counters["tri_after"] = t.triangles_after;
  state.counters["parts_per_s_before"] = t.mesh_cpu > 0 ? t.converted / t.mesh_cpu : 0.0;
  state.counters["parts_per_s"] =
      t.mesh_cpu + t.repair_cpu > 0 ? t.converted / (t.mesh_cpu + t.repair_cpu) : 0.0;
  for (std::size_t i = 0; i < std::min<std::size_t>(t.failures.size(), 10); ++i)
    std::cerr << set << ": failed " << t.failures[i] << "\n";
  for (const auto& s : t.still_open) std::cerr << set << ": not closed " << s << "\n";
}

bool library_present(benchmark::State& state) {
  if (core::ldraw_library::is_library_dir(ldraw_dir())) return true;
  state.SkipWithError("no LDraw library: unpack the complete library and set TESSALOOM_LDRAW_DIR");
  return false;
}

// Every part of the corpus models, on a cold cache.
void BM_CorpusParts(benchmark::State& state) {
  if (!library_present(state)) return;
  const auto parts = corpus_parts();
  Tally t;
  for (auto _ : state) {
    core::LdrawMesher mesher(ldraw_dir());
    t = convert(mesher, parts, "corpus");
  }
  report(state, t, "corpus");
}

// 2,000 random parts after the corpus parts have warmed the primitive cache.
void BM_RandomPartsWarm(benchmark::State& state) {
  if (!library_present(state)) return;
  const auto warm = corpus_parts();
  const auto parts = random_parts();
  Tally t;
  for (auto _ : state) {
    state.PauseTiming();
    core::LdrawMesher mesher(ldraw_dir());
    for (const auto& part : warm) {
      try {
        if (auto file = mesher.find_part(part)) mesher.mesh_file(*file);
      } catch (const std::exception&) {
      }
    }
    state.ResumeTiming();
    t = convert(mesher, parts, "random");
  }
  report(state, t, "random");
}

}  // namespace

BENCHMARK(BM_CorpusParts)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_RandomPartsWarm)->Iterations(1)->Unit(benchmark::kSecond);

TESSALOOM_BENCHMARK_MAIN();
