// Canonical text plus SHA-256 of a 1 MiB App Resources-like document (the document digest),
// beside nlohmann's dump() plus SHA-256 of the same value in the same run. Prints the ratio of
// the two times (goal: at most 1.5).
#include <cstdio>
#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "common/ratio_line.hpp"
#include "crypto/crypto.hpp"
#include "resources/signature.hpp"

namespace {

using Json = nlohmann::json;

// About 1 MiB of slots with strings that need escapes, integers, doubles and nested metadata.
const Json& document() {
  // Built once, on the first call, and shared by both benchmarks. Each one calls this ahead of its
  // timed loop, so the cost of building stays out of the measurement.
  static const Json doc = [] {
    Json resources = Json::object();
    // The size test serialises the whole object again on each pass, which is affordable only
    // because this runs once. It counts the slots alone, so the finished document is slightly
    // larger than 1 MiB.
    for (int i = 0; resources.dump().size() < 1024 * 1024; ++i) {
      std::string slot = fmt::format("app:resource:item-{:05}", i);
      // For i = 8 the type is "url", the version is "1.1.0" and the value is items/8/1.1.0/archive
      // "8".zip plus a newline, so the quotes and the newline both need escaping.
      resources[slot] = {
          {"slot", slot},
          {"type", i % 2 ? "bucket" : "url"},
          {"value", fmt::format("items/{}/1.{}.0/archive \"{}\".zip\n", i, i % 7, i)},
          {"version", fmt::format("1.{}.0", i % 7)},
          {"metadata",
           {{"size", 1000 + i},
            {"ratio", 0.25 + i * 1e-3},
            {"sha256", vessa::crypto::sha256_hex(slot)},
            {"tags", Json::array({"a", "b\u00e9", i})},
            {"nested", {{"z", true}, {"a", nullptr}, {"m", -i}}}}}};
    }
    return Json{{"schemaVersion", 3},
                {"appResourceId", "ar_2024-05-01_12-30_abc1234"},
                {"createdAt", "2024-05-01T12:30:00Z"},
                {"resources", resources}};
  }();
  return doc;
}

void BM_CanonicalDigest(benchmark::State& state) {
  const Json& doc = document();
  for (auto _ : state) {
    auto text = vessa::resources::signature::canonical_compact_text(doc);
    benchmark::DoNotOptimize(vessa::crypto::sha256_hex(*text));
  }
  // Both benchmarks count the dump() size as their bytes, so their throughput figures share one
  // basis.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(doc.dump().size()));
}
// The unit also sets the scale of the times the reporter stores, which main prints as "ms".
BENCHMARK(BM_CanonicalDigest)->Unit(benchmark::kMillisecond);

void BM_DumpDigestBaseline(benchmark::State& state) {
  const Json& doc = document();
  for (auto _ : state) benchmark::DoNotOptimize(vessa::crypto::sha256_hex(doc.dump()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(doc.dump().size()));
}
BENCHMARK(BM_DumpDigestBaseline)->Unit(benchmark::kMillisecond);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      // The stored value is time per iteration in the benchmark's own unit. A repeated run under
      // the same name overwrites the earlier one, and a failed run leaves no entry.
      if (!run.error_occurred) times[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ours = reporter.times.find("BM_CanonicalDigest");
  auto base = reporter.times.find("BM_DumpDigestBaseline");
  // A benchmark filter or a failed run can leave either time absent, and then no ratio is printed.
  if (ours != reporter.times.end() && base != reporter.times.end() && base->second > 0) {
    std::printf("canonical_bench: %zu-byte document\n", document().dump().size());
    vessa::bench::print_ratio("canonical_sha256/dump_sha256", "ms", ours->second, base->second,
                              vessa::bench::at_most(1.5));
  }
  benchmark::Shutdown();
  return 0;
}
