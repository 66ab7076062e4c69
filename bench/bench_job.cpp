// A whole run as tessaloom-cli makes it with --output-mode orca: an LDraw MOC
// file of 2,000 part/colour lines (6,000 pieces) over a local library of 3,000
// STL files of 20,000 triangles each. Reports the wall time of each stage
// (scan, parse, the check of the room the copies need, assemble, Excel, 3MF),
// taken from the job's progress messages.
//
// TESSALOOM_BENCH_SCALE (default 1) scales the numbers of files and lines down
// for a quick look, e.g. 0.05.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/job/job.h"
#include "program_main.h"

namespace fs = std::filesystem;
using namespace tessaloom::core;
using Clock = std::chrono::steady_clock;

namespace {

double scale() {
  const char* s = std::getenv("TESSALOOM_BENCH_SCALE");
  return s ? std::atof(s) : 1.0;
}

std::string binary_stl(int triangles, std::mt19937& rng) {
  std::uniform_real_distribution<float> coord(-20.f, 20.f);
  std::string data(84 + 50 * static_cast<std::size_t>(triangles), '\0');
  std::uint32_t n = static_cast<std::uint32_t>(triangles);
  std::memcpy(&data[80], &n, 4);
  for (int t = 0; t < triangles; ++t) {
    float rec[12] = {0, 0, 1};
    for (int k = 3; k < 12; ++k) rec[k] = std::round(coord(rng) * 100.f) / 100.f;
    std::memcpy(&data[84 + 50 * static_cast<std::size_t>(t)], rec, 48);
  }
  return data;
}

struct Fixture {
  fs::path root;
  fs::path library, moc, output;

  Fixture() {
    root = fs::temp_directory_path() / "tessaloom-bench-job";
    library = root / "library";
    moc = root / "bench_moc.ldr";
    output = root / "out";
    const int files = std::max(10, static_cast<int>(3000 * scale()));
    const int lines = std::max(5, static_cast<int>(2000 * scale()));
    if (!fs::exists(root / "ready")) {
      fs::remove_all(root);
      fs::create_directories(library);
      std::mt19937 rng(42);
      // A handful of distinct meshes, written under many names.
      std::vector<std::string> meshes;
      for (int i = 0; i < 8; ++i) meshes.push_back(binary_stl(20000, rng));
      for (int i = 0; i < files; ++i) {
        fs::path dir = library / ("shelf_" + std::to_string(i % 30));
        fs::create_directories(dir);
        std::ofstream(dir / (std::to_string(10000 + i) + "_part.stl"), std::ios::binary)
            << meshes[static_cast<std::size_t>(i) % meshes.size()];
      }
      // 2,000 part/colour lines of 3 pieces each, spread over 20 LDraw colours.
      const int colors[] = {0, 1, 2, 4, 5, 6, 7, 8, 14, 15, 19, 25, 27, 28, 70, 71, 72, 84, 320, 484};
      std::ofstream out(moc);
      out << "0 Benchmark model\n0 Name: bench_moc.ldr\n";
      for (int i = 0; i < lines; ++i)
        for (int k = 0; k < 3; ++k)
          out << "1 " << colors[i % 20] << " 0 0 0 1 0 0 0 1 0 0 0 1 " << (10000 + (i * 7) % files)
              << ".dat\n";
      std::ofstream(root / "ready") << "ok";
    }
  }
};

void BM_OrcaRun(benchmark::State& state) {
  Fixture fx;
  std::map<std::string, double> stage_seconds;
  for (auto _ : state) {
    fs::remove_all(fx.output);
    JobInputs in;
    in.library_path = fx.library.string();
    in.output_path = fx.output.string();
    in.moc_path = fx.moc.string();
    in.output_mode = OutputMode::ORCA_3MF;
    std::string stage = "start";
    auto mark = Clock::now();
    auto enter = [&](const std::string& next) {
      if (next == stage) return;
      auto now = Clock::now();
      stage_seconds[stage] += std::chrono::duration<double>(now - mark).count();
      stage = next;
      mark = now;
    };
    JobCallbacks cb;
    cb.control.progress = [&](int, int, const std::string& m) {
      if (m == "Scanning library…")
        enter("1_scan");
      else if (m == "Parsing MOC file…")
        enter("2_parse");
      else if (m.rfind("Checking ", 0) == 0)
        enter("3a_check_room");
      else if (m.rfind("Looking for", 0) == 0)
        enter("3b_assemble");
      else if (m == "Exporting Excel…")
        enter("4_excel");
      else if (m.rfind("Building Orca 3MF", 0) == 0)
        enter("5_3mf");
    };
    auto payload = run_job(in, cb).payload;
    enter("end");
    if (!payload || !payload->three_mf || !payload->three_mf->ok()) state.SkipWithError("run failed");
    state.counters["copies"] = payload ? payload->result.copied_files : 0;
    state.counters["3mf_files"] = payload && payload->three_mf ? payload->three_mf->files.size() : 0;
  }
  for (const auto& [name, secs] : stage_seconds)
    if (name != "start") state.counters[name + "_s"] = secs / static_cast<double>(state.iterations());
}
BENCHMARK(BM_OrcaRun)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

TESSALOOM_BENCHMARK_MAIN()
