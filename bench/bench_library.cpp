// Scan of a large STL library against `find ROOT -type f -iname '*.stl' | wc -l`
// on the same warm tree. The tree (100,000 files, 80% ".stl", folders up to 20
// deep) is made in a temporary folder at start and removed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/sources/library.h"

namespace fs = std::filesystem;
using tessaloom::core::Library;
using tessaloom::core::load_library;

namespace {

constexpr int FILES = 100000;
constexpr int FOLDERS = 2000;
constexpr int MAX_DEPTH = 20;

fs::path g_root;
long g_stl_files = 0;

void make_tree(const fs::path& root) {
  std::mt19937 rng(42);
  struct Folder {
    fs::path path;
    int depth;
  };
  std::vector<Folder> folders{{root, 0}};
  fs::create_directories(root);
  for (int i = 1; i < FOLDERS; ++i) {
    // Mostly grow the newest folder deeper, so that long chains exist.
    const Folder* parent = &folders.back();
    if (rng() % 3 == 0 || parent->depth >= MAX_DEPTH) {
      parent = &folders[rng() % folders.size()];
      if (parent->depth >= MAX_DEPTH) parent = &folders.front();
    }
    Folder f{parent->path / ("folder_" + std::to_string(i)), parent->depth + 1};
    fs::create_directory(f.path);
    folders.push_back(std::move(f));
  }
  const char* names[] = {"Brick", "Plate", "Tile", "Slope", "Technic Beam"};
  const char* other[] = {".txt", ".obj", ".png", ".3mf"};
  for (int i = 0; i < FILES; ++i) {
    const Folder& f = folders[rng() % folders.size()];
    std::string name = std::to_string(100 + rng() % 90000);
    if (rng() % 5 == 0) name += static_cast<char>('a' + rng() % 3);
    name += "_" + std::string(names[rng() % 5]) + "_" + std::to_string(i);
    if (i % 5 == 4) {
      name += other[rng() % 4];
    } else {
      name += (rng() % 10 == 0) ? ".STL" : ".stl";
      ++g_stl_files;
    }
    int fd = ::open((f.path / name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + (f.path / name).string());
    ::close(fd);
  }
}

// Time of building the index; freeing the previous one is left out.
void BM_ScanLibrary(benchmark::State& state) {
  std::size_t files = 0;
  for (auto _ : state) {
    auto lib = std::make_unique<Library>(load_library(g_root));
    files = lib->stats().at("total_files");
    state.PauseTiming();
    lib.reset();
    state.ResumeTiming();
  }
  state.counters["stl_files"] = static_cast<double>(g_stl_files);
  state.counters["indexed"] = static_cast<double>(files);
}
BENCHMARK(BM_ScanLibrary)->Unit(benchmark::kMillisecond)->UseRealTime();

double children_cpu_ms() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// The reference: the shell pipeline itself. Its CPU time (find, wc and the
// shell) is shown as child_cpu_ms per run, since the CPU column only counts
// this process.
void BM_FindCommand(benchmark::State& state) {
  const std::string cmd = "find '" + g_root.string() + "' -type f -iname '*.stl' | wc -l > /dev/null";
  const double before = children_cpu_ms();
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("find failed");
  }
  state.counters["child_cpu_ms"] = (children_cpu_ms() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FindCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  char pattern[] = "/tmp/tessaloom-bench-lib-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const fs::path base(pattern);
  g_root = base / "library";
  std::cerr << "Making the tree in " << g_root << "…\n";
  make_tree(g_root);
  load_library(g_root);  // warm the caches
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!std::getenv("TESSALOOM_BENCH_KEEP"))
    fs::remove_all(base);
  else
    std::cerr << "Tree kept in " << g_root << "\n";
  return 0;
}
