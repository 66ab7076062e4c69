// Parts server client: 500 distinct parts of 200 KB from a local HTTPS server
// (127.0.0.1) that adds 100 ms to every answer, as a server across the
// internet would. Cold cache: one lookup after the other, as the client did
// alone, against the parallel prefetch before the lookups. Warm cache: no
// request at all either way.
#include <benchmark/benchmark.h>
#include <cstdint>

#include "core/sources/remote_library.h"
#include "https_server.h"

namespace {

using namespace tessaloom;
using namespace std::chrono_literals;

constexpr int PARTS = 500;
constexpr size_t PART_BYTES = 200 * 1024;
constexpr auto ANSWER_DELAY = 100ms;

struct Fixture {
  Fixture() {
    // Enough server threads that the server never limits the client's transfers.
    server.raw().new_task_queue = [] { return new httplib::ThreadPool(32); };
    // Connections stay open as long as with a real web server (nginx: 1000 requests).
    server.raw().set_keep_alive_max_count(1000);
    server.get("/api/parts/(.*)", [this](const httplib::Request&, httplib::Response& res) {
      server.wait_unless_stopped(ANSWER_DELAY);
      res.set_content(body, "model/stl");
    });
    server.start();
  }
  std::unique_ptr<core::RemoteLibrary> make(const std::filesystem::path& cache) {
    core::RemoteLibrary::Tuning tuning;
    tuning.ca_file = server.pki().ca_file();
    return std::make_unique<core::RemoteLibrary>(cache, server.url("/api/parts/{part_num}.stl"), tuning);
  }
  // A binary STL of about PART_BYTES: the client keeps only answers that read as one.
  std::string body = [] {
    const auto facets = static_cast<std::uint32_t>((PART_BYTES - 84) / 50);
    std::string stl(80, ' ');
    stl.append(reinterpret_cast<const char*>(&facets), 4);
    const float record[12] = {0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0};
    for (std::uint32_t f = 0; f < facets; ++f) {
      stl.append(reinterpret_cast<const char*>(record), sizeof record);
      stl.append(2, '\0');
    }
    return stl;
  }();
  test::HttpsServer server;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

std::vector<std::string> parts() {
  std::vector<std::string> out;
  for (int i = 0; i < PARTS; ++i) out.push_back(std::to_string(100000 + i));
  return out;
}

// What the job does: with `parallel`, the prefetch first; then one lookup per part.
void fetch_all(core::RemoteLibrary& lib, bool parallel, benchmark::State& state) {
  const auto nums = parts();
  if (parallel) lib.prefetch(nums);
  for (const auto& p : nums) {
    auto found = lib.find(p);
    if (found.size() != 1) state.SkipWithError("part not found");
    benchmark::DoNotOptimize(found);
  }
}

void BM_ColdCache(benchmark::State& state) {
  const bool parallel = state.range(0) != 0;
  auto& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<test::TempDir>();
    auto lib = f.make(dir->path() / "stl_cache");
    f.server.clear_requests();
    state.ResumeTiming();
    fetch_all(*lib, parallel, state);
    state.PauseTiming();
    state.counters["requests"] = f.server.count();
    lib.reset();
    dir.reset();
    state.ResumeTiming();
  }
  state.SetLabel(parallel ? "parallel prefetch" : "sequential");
  state.SetItemsProcessed(state.iterations() * PARTS);
  state.SetBytesProcessed(state.iterations() * PARTS * static_cast<int64_t>(PART_BYTES));
}
BENCHMARK(BM_ColdCache)
    ->ArgName("parallel")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

void BM_WarmCache(benchmark::State& state) {
  const bool parallel = state.range(0) != 0;
  auto& f = fixture();
  test::TempDir dir;
  auto lib = f.make(dir.path() / "stl_cache");
  lib->prefetch(parts());
  f.server.clear_requests();
  for (auto _ : state) fetch_all(*lib, parallel, state);
  state.counters["requests"] = f.server.count();
  state.SetLabel(parallel ? "parallel prefetch" : "sequential");
  state.SetItemsProcessed(state.iterations() * PARTS);
}
BENCHMARK(BM_WarmCache)->ArgName("parallel")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

#include "program_main.h"
TESSALOOM_BENCHMARK_MAIN();
