// Full 3MF patches into the Orca template, and the deflate step alone.
//
//   bench_patch_3mf --benchmark_counters_tabular=true --benchmark_filter=NAME
//
// peak_rss_MB is the process's peak resident memory, so run one memory
// benchmark per process (--benchmark_filter) to read it for that one alone.
//
// BM_FullPatch       360 parts of 20,000 triangles: the whole call (read STL,
//                    model text, rewrites, deflate, write).
// BM_LargeParts/N    N parts of 500,000 triangles (scanned or finely meshed
//                    parts): memory must stay bounded by the parts in flight.
// BM_DeflateAndWrite the archive step alone on BM_FullPatch's entries (deflate
//                    and file write, one thread).
// BM_Deflate/L       one 20,000-triangle part model deflated at level L by
//                    libdeflate (L < 100) or zlib (L - 100): time and ratio.
// BM_DeflateCorpus/L the part models of the thirteen corpus STLs (eleven
//                    binary, two ASCII; TESSALOOM_CORPUS_DIR, default
//                    ../shared/corpus beside the repository), as the 3MF
//                    writer makes them, deflated at libdeflate level L:
//                    MB/s of model text and the deflated share in percent.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <zlib.h>

#include "core/base/zip_writer.h"
#include "core/geometry/model_text.h"
#include "core/project3mf/project_writer.h"
#include "core/project3mf/project_writer_internal.h"
#include "height_field.h"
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

  explicit Fixture(int count = PARTS, int grid = GRID, const std::string& tag = "") {
    dir = fs::temp_directory_path() / ("bench_patch_3mf-" + std::to_string(::getpid()) + tag);
    fs::create_directories(dir);
    // A height field: shared vertices, coordinates that need rounding.
    // Finer grids keep the part's size (17 x 21 mm), so 40 fit on a plate.
    const float step = static_cast<float>(GRID) / static_cast<float>(grid);
    const std::string stl = height_field_stl(grid, [step](int i, int j) {
      return std::array<float, 2>{static_cast<float>(i) * 0.173f * step,
                                  static_cast<float>(j) * 0.211f * step};
    });
    // A few files, as a set folder holds several part shapes.
    for (int f = 0; f < 8; ++f) {
      std::ofstream(dir / ("part" + std::to_string(f) + ".stl"), std::ios::binary) << stl;
    }
    for (int i = 0; i < count; ++i) {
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
    bool ok = tessaloom::core::patch_3mf_orca(f.parts, f.output.string()).written;
    if (!ok) state.SkipWithError("patch failed");
  }
  state.counters["peak_rss_MB"] = peak_rss_mb();
  state.counters["output_MB"] = static_cast<double>(fs::file_size(f.output)) / 1e6;
}
BENCHMARK(BM_FullPatch)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_DeflateAndWrite(benchmark::State& state) {
  Fixture& f = fixture();
  if (!fs::exists(f.output)) tessaloom::core::patch_3mf_orca(f.parts, f.output.string());
  auto entries = tessaloom::core::detail::read_zip_entries(f.output);
  std::size_t bytes = 0;
  for (const auto& e : entries) bytes += e.second.size();
  fs::path copy = f.dir / "copy.3mf";
  for (auto _ : state) tessaloom::core::detail::write_zip_entries(entries, copy);
  state.counters["input_MB"] = static_cast<double>(bytes) / 1e6;
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_DeflateAndWrite)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_LargeParts(benchmark::State& state) {
  // 500 x 500 quads; the fixture's files and output live in the temp folder
  // and go with it (the 360-part package is several GB).
  Fixture f(static_cast<int>(state.range(0)), 500, "-large");
  for (auto _ : state) {
    bool ok = tessaloom::core::patch_3mf_orca(f.parts, f.output.string()).written;
    if (!ok) state.SkipWithError("patch failed");
  }
  state.counters["peak_rss_MB"] = peak_rss_mb();
  state.counters["output_MB"] = static_cast<double>(fs::file_size(f.output)) / 1e6;
}
BENCHMARK(BM_LargeParts)->Arg(40)->Arg(360)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Deflate(benchmark::State& state) {
  Fixture& f = fixture();
  if (!fs::exists(f.output)) tessaloom::core::patch_3mf_orca(f.parts, f.output.string());
  const std::string model = *tessaloom::core::detail::read_zip_entry(f.output, "3D/Objects/part_2.model");
  const int level = static_cast<int>(state.range(0));
  std::size_t packed = 0;
  for (auto _ : state) {
    if (level < 100) {
      packed = tessaloom::core::deflate_entry(model, level).data.size();
    } else {
      uLongf size = compressBound(model.size());
      std::string out(size, '\0');
      compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(model.data()),
                model.size(), level - 100);
      packed = size;
    }
    benchmark::DoNotOptimize(packed);
  }
  state.counters["ratio_pct"] = 100.0 * static_cast<double>(packed) / static_cast<double>(model.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(model.size()) * state.iterations());
}
BENCHMARK(BM_Deflate)->Arg(1)->Arg(2)->Arg(4)->Arg(6)->Arg(101)->Arg(106)->Unit(benchmark::kMillisecond);

// The corpus STLs' part models, read and written as the 3MF writer does.
const std::vector<std::string>& corpus_models() {
  static const std::vector<std::string> models = [] {
    const char* env = std::getenv("TESSALOOM_CORPUS_DIR");
    const fs::path stl =
        (env ? fs::path(env) : fs::path(TESSALOOM_SOURCE_DIR_PATH).parent_path() / "shared" / "corpus") /
        "stl";
    std::vector<ThreeMfPart> parts;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(stl, ec))
      if (e.path().extension() == ".stl")
        parts.push_back({e.path().stem().string(), e.path().string(), "FFFFFF", "White", 1});
    std::vector<std::string> texts;
    tessaloom::core::TextBuffer text;
    for (const auto& read : tessaloom::core::part_footprints(parts)) {
      if (!read.mesh) continue;
      tessaloom::core::put_object_model(10001, read.mesh->text, text);
      texts.emplace_back(text.view());
    }
    return texts;
  }();
  return models;
}

void BM_DeflateCorpus(benchmark::State& state) {
  const std::vector<std::string>& models = corpus_models();
  if (models.empty()) {
    state.SkipWithError("no corpus STLs (TESSALOOM_CORPUS_DIR)");
    return;
  }
  const int level = static_cast<int>(state.range(0));
  std::size_t bytes = 0, packed = 0;
  for (const std::string& m : models) bytes += m.size();
  std::string scratch;
  for (auto _ : state) {
    packed = 0;
    for (const std::string& m : models)
      packed += tessaloom::core::deflate_entry(m, scratch, level).data.size();
    benchmark::DoNotOptimize(packed);
  }
  state.counters["models"] = static_cast<double>(models.size());
  state.counters["ratio_pct"] = 100.0 * static_cast<double>(packed) / static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_DeflateCorpus)->DenseRange(1, 6)->Unit(benchmark::kMillisecond);

}  // namespace

TESSALOOM_BENCHMARK_MAIN()
