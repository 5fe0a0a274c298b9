#pragma once

// BENCHMARK_MAIN() for programs that record their ratios (common/ratio_line.hpp): the library's
// run, then one RATIO line per recorded ratio.

#include <benchmark/benchmark.h>

#include "common/ratio_line.hpp"

#define VESSA_BENCHMARK_MAIN_WITH_RATIOS()                              \
  int main(int argc, char** argv) {                                     \
    ::benchmark::Initialize(&argc, argv);                               \
    if (::benchmark::ReportUnrecognizedArguments(argc, argv)) return 1; \
    ::benchmark::RunSpecifiedBenchmarks();                              \
    ::benchmark::Shutdown();                                            \
    ::vessa::bench::recorded_ratios().print();                          \
    return 0;                                                           \
  }                                                                     \
  int main(int, char**)
