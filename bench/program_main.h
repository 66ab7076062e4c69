// main() for benchmarks of the programs' heavy paths: it applies the programs'
// allocator settings first, so the figures are the programs' own.
#pragma once

#include <benchmark/benchmark.h>

#include "core/base/memory.h"

#define TESSALOOM_BENCHMARK_MAIN()                                    \
  int main(int argc, char** argv) {                                   \
    tessaloom::core::tune_allocator();                                \
    benchmark::Initialize(&argc, argv);                               \
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1; \
    benchmark::RunSpecifiedBenchmarks();                              \
    benchmark::Shutdown();                                            \
    return 0;                                                         \
  }
