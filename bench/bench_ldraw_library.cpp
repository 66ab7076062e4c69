// LDraw conversion on the complete LDraw library: every part that the LDraw
// models of the shared corpus use, and 2,000 parts drawn at random (fixed
// seed) with the primitive cache already warm. Reports the share converted,
// the share of closed meshes and parts per second of CPU time (one thread; the
// CPU time, not the wall clock, so a busy machine does not distort it).
//
//   TESSALOOM_LDRAW_DIR   the unpacked library (default /tmp/ldraw-complete)
//   TESSALOOM_CORPUS_DIR  the shared corpus (default ../shared/corpus beside the repository)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <random>
#include <set>

#include "core/fsutil.h"
#include "core/ldraw_library.h"
#include "core/ldraw_mesh.h"
#include "core/moc_parser.h"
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

// Distinct part numbers of every LDraw model in the corpus.
std::vector<std::string> corpus_parts() {
  std::set<std::string> parts;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(corpus_dir() / "ldr", ec)) {
    try {
      // parse_ldr reads .mpd documents too (the program takes them as .ldr).
      for (const auto& p : core::parse_ldr(e.path())) parts.insert(p.part_num);
    } catch (const std::exception& ex) {
      std::cerr << "skipped " << e.path() << ": " << ex.what() << "\n";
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

struct Tally {
  int asked = 0, in_library = 0, converted = 0, closed = 0;
  std::vector<std::string> failures;
};

// Converts each part that the library has, the way the STL source does
// (mesh and binary STL text; no file is written).
Tally convert(core::LdrawMesher& mesher, const std::vector<std::string>& parts) {
  Tally t;
  for (const auto& part : parts) {
    ++t.asked;
    auto file = mesher.find_part(part);
    if (!file) continue;
    ++t.in_library;
    try {
      core::LdrawMesh mesh = mesher.mesh_file(*file);
      std::string stl = core::binary_stl(mesh.triangles, part);
      benchmark::DoNotOptimize(stl);
      ++t.converted;
      if (core::is_closed(mesh.triangles)) ++t.closed;
    } catch (const std::exception& e) {
      t.failures.push_back(part + ": " + e.what());
    }
  }
  return t;
}

void report(benchmark::State& state, const Tally& t) {
  state.counters["asked"] = t.asked;
  state.counters["in_library"] = t.in_library;
  state.counters["converted"] = t.converted;
  state.counters["success_pct"] = t.in_library ? 100.0 * t.converted / t.in_library : 0.0;
  state.counters["closed_pct"] = t.converted ? 100.0 * t.closed / t.converted : 0.0;
  state.counters["parts_per_s"] = benchmark::Counter(t.in_library, benchmark::Counter::kIsRate);
  for (std::size_t i = 0; i < std::min<std::size_t>(t.failures.size(), 10); ++i)
    std::cerr << "failed " << t.failures[i] << "\n";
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
    t = convert(mesher, parts);
  }
  report(state, t);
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
    convert(mesher, warm);
    state.ResumeTiming();
    t = convert(mesher, parts);
  }
  report(state, t);
}

}  // namespace

BENCHMARK(BM_CorpusParts)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_RandomPartsWarm)->Iterations(1)->Unit(benchmark::kSecond);

TESSALOOM_BENCHMARK_MAIN();
