// Parts server client: 500 parts of 200 KB from a local HTTPS server, on a cold
// cache (every part downloaded) and on a warm cache (no request at all).
#include <benchmark/benchmark.h>

#include "https_server.h"
#include "remote_library.h"

namespace {

using namespace tessaloom;
using namespace std::chrono_literals;

constexpr int PARTS = 500;
constexpr size_t PART_BYTES = 200 * 1024;

struct Fixture {
  Fixture() {
    server.get("/api/parts/(.*)", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "model/stl");
    });
    server.start();
  }
  std::unique_ptr<core::RemoteLibrary> make(const std::filesystem::path& cache) {
    core::RemoteLibrary::Tuning tuning;
    tuning.ca_file = server.pki().ca_file();
    return std::make_unique<core::RemoteLibrary>(cache, server.url("/api/parts/{part_num}.stl"), tuning);
  }
  std::string body = std::string(PART_BYTES, 's');
  test::HttpsServer server;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

std::string part(int i) {
  return std::to_string(100000 + i);
}

void fetch_all(core::RemoteLibrary& lib, benchmark::State& state) {
  for (int i = 0; i < PARTS; ++i) {
    auto found = lib.find(part(i));
    if (found.size() != 1) state.SkipWithError("part not found");
    benchmark::DoNotOptimize(found);
  }
}

void BM_ColdCache(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<test::TempDir>();
    auto lib = f.make(dir->path() / "stl_cache");
    f.server.clear_requests();
    state.ResumeTiming();
    fetch_all(*lib, state);
    state.PauseTiming();
    state.counters["requests"] = f.server.count();
    lib.reset();
    dir.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * PARTS);
  state.SetBytesProcessed(state.iterations() * PARTS * static_cast<int64_t>(PART_BYTES));
}
BENCHMARK(BM_ColdCache)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_WarmCache(benchmark::State& state) {
  auto& f = fixture();
  test::TempDir dir;
  auto lib = f.make(dir.path() / "stl_cache");
  fetch_all(*lib, state);
  f.server.clear_requests();
  for (auto _ : state) fetch_all(*lib, state);
  state.counters["requests"] = f.server.count();
  state.SetItemsProcessed(state.iterations() * PARTS);
}
BENCHMARK(BM_WarmCache)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
