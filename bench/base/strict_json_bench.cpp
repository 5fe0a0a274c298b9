// The strict reader against nlohmann::json::parse on the same 1 MiB document. Both run in each
// iteration, alternating; the counter "ratio" is the strict reader's time over the library's
// (goal: at most 1.5).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "base/json.hpp"
#include "common/benchmark_main.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// A document shaped like the system's state files: records with strings, integers, floats,
// booleans, nulls and nested arrays, about 1 MiB in all.
std::string document() {
  std::string out = "{\"items\":[";
  for (int i = 0; out.size() < 1024 * 1024; ++i) {
    if (i > 0) out += ',';
    out += fmt::format(
        R"({{"id":"item-{0:08}","label":"Item number {0} \u00e9","downloadedBytes":{1},"totalBytes":{2},"ratio":{3:.6f},"ready":{4},"detail":null,"tags":["a","b{0}",{0}]}})",
        i, i * 4096, i * 8192 + 17, i / 7.0, i % 2 == 0 ? "true" : "false");
  }
  out += "],\"version\":3}";
  return out;
}

void BM_StrictReaderVsLibraryParse(benchmark::State& state) {
  const std::string text = document();
  Clock::duration library{}, strict{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto reference = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(reference);
    auto t1 = Clock::now();
    auto parsed = vessa::base::json::parse_strict(text);
    if (!parsed) std::abort();
    benchmark::DoNotOptimize(parsed);
    auto t2 = Clock::now();
    library += t1 - t0;
    strict += t2 - t1;
  }
  using ms = std::chrono::duration<double, std::milli>;
  double n = static_cast<double>(state.iterations());
  state.counters["bytes"] = static_cast<double>(text.size());
  state.counters["library_ms"] = ms(library).count() / n;
  state.counters["strict_ms"] = ms(strict).count() / n;
  state.counters["ratio"] = ms(strict).count() / ms(library).count();
  vessa::bench::recorded_ratios().record("parse_strict/nlohmann_parse", "ms",
                                         ms(strict).count() / n, ms(library).count() / n,
                                         vessa::bench::at_most(1.5));
}

}  // namespace

BENCHMARK(BM_StrictReaderVsLibraryParse)->Unit(benchmark::kMillisecond)->MinTime(1.0);

VESSA_BENCHMARK_MAIN_WITH_RATIOS();
