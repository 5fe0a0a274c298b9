// The cache's put and get of a 1 MiB envelope against the plain durable write and the capped read
// plus strict parse of the same bytes. Each iteration runs the baseline and the candidate back to
// back so the machine's noise falls on both alike; the counter "ratio" is the candidate's time
// over the baseline's (goals: put at most 1.5, get at most 1.3). Growth rows: put and get of
// payloads of 10, 100 and 1,000 Zerkas, the cost per Zerka at the largest over that at the
// smallest.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "base/json.hpp"
#include "common/benchmark_main.hpp"
#include "filesystem/temporary_file.hpp"
#include "zerka_resources_cache/runtime.hpp"
#include "zerka_resources_cache/validation.hpp"

namespace {

namespace zrc = vessa::zerka_resources_cache;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kAppResourceId = "ar_2026-12-15";

void must(bool ok) {
  if (!ok) std::abort();
}

// A payload of many Zerkas with a few resolved items each, as a page with a large library would
// store: `zerkas` of them, or (zerkas 0) as many as make its envelope about `bytes` long.
Json payload_of(std::size_t bytes, int zerkas = 0) {
  Json pairs = Json::array();
  std::size_t estimate = 0;
  for (int z = 0; zerkas > 0 ? z < zerkas : estimate < bytes; ++z) {
    std::string zerka_id = fmt::format("zerka-{:05d}", z);
    Json items = Json::array();
    for (const char* slot : {"front", "compute", "sfx:click", "asset:thumbnail"}) {
      items.push_back(
          Json{{"id", fmt::format("zerka:{}:{}", zerka_id, slot)},
               {"url", fmt::format("https://cdn.kestro.example/{}/{}/bundle-"
                                   "0123456789abcdef.tar.gz",
                                   zerka_id, slot)},
               {"version", "3.14.159"},
               {"metadata", Json{{"size", 123456}, {"label", "Ünïcødé label"}, {"ratio", 0.75}}},
               {"provenance", "official"}});
    }
    Json manifest{{"schemaVersion", 2},
                  {"zerkaId", zerka_id},
                  {"appResourceId", kAppResourceId},
                  {"resolutionId", "res-" + zerka_id},
                  {"zerkaResourceId", "zr-" + zerka_id},
                  {"resolvedAt", "2026-12-15T09:30:00.125Z"},
                  {"resources", std::move(items)}};
    pairs.push_back(Json{{"zerkaId", zerka_id}, {"resource", std::move(manifest)}});
    if (zerkas == 0 && z % 16 == 15) {
      Json probe{{"schemaVersion", 2}, {"appResourceId", kAppResourceId}, {"resources", pairs}};
      estimate = zrc::validation::serialize_cache_json(probe, UINT64_MAX)->size();
    }
  }
  return Json{{"schemaVersion", 2}, {"appResourceId", kAppResourceId}, {"resources", pairs}};
}

struct Setup {
  std::filesystem::path dir;
  std::shared_ptr<zrc::Runtime> runtime;
  zrc::CacheRequest request;
  std::filesystem::path envelope_path;
  Json payload;
  std::string bytes;  // the stored envelope

  explicit Setup(int zerkas = 0) {
    char pattern[] = "/tmp/vessa-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
    runtime = *zrc::Runtime::create(dir);
    runtime->begin_document();
    auto capability =
        runtime->claim(*runtime->document_ready({"6f9619ff-8b86-d011-b42d-00c04fc964ff"}));
    must(capability.has_value());
    must(runtime->bind({capability->capability, capability->epoch, "user-42@example.com"})
             .has_value());
    request = {capability->capability, capability->epoch, kAppResourceId};
    envelope_path = runtime->authorized_context(request)->envelope_path;
    payload = payload_of(1024 * 1024, zerkas);
    must(runtime->put(request, payload).has_value());
    auto read = vessa::base::json::read_file_capped(envelope_path, {.cap = 33554432});
    must(read.has_value());
    bytes = *read;
  }
  ~Setup() { std::filesystem::remove_all(dir); }
};

void report(benchmark::State& state, Clock::duration baseline, Clock::duration candidate,
            const char* baseline_name, const char* candidate_name, std::size_t bytes,
            const char* ratio_name, vessa::bench::Goal goal) {
  using us = std::chrono::duration<double, std::micro>;
  double n = static_cast<double>(state.iterations());
  state.counters[baseline_name] = us(baseline).count() / n;
  state.counters[candidate_name] = us(candidate).count() / n;
  state.counters["ratio"] = us(candidate).count() / us(baseline).count();
  state.counters["envelope_bytes"] = static_cast<double>(bytes);
  vessa::bench::recorded_ratios().record(ratio_name, "us", us(candidate).count() / n,
                                         us(baseline).count() / n, goal);
}

void BM_PutVsDurableWrite(benchmark::State& state) {
  Setup setup;
  auto baseline_path = setup.dir / "baseline.json";
  Clock::duration baseline{}, candidate{};
  for (auto _ : state) {
    Json payload = setup.payload;  // put takes its payload by value; the copy is not timed
    auto t0 = Clock::now();
    must(vessa::filesystem::write_file_durably(baseline_path, setup.bytes).has_value());
    auto t1 = Clock::now();
    auto stored = setup.runtime->put(setup.request, std::move(payload));
    auto t2 = Clock::now();
    must(stored.has_value());  // the answer the page receives is freed outside the timing
    baseline += t1 - t0;
    candidate += t2 - t1;
  }
  report(state, baseline, candidate, "write_file_durably_us", "put_us", setup.bytes.size(),
         "cache_put/durable_write", vessa::bench::at_most(1.5));
}

void BM_GetVsCappedReadAndParse(benchmark::State& state) {
  Setup setup;
  Clock::duration baseline{}, candidate{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto read = vessa::base::json::read_file_capped(setup.envelope_path, {.cap = 33554432});
    must(read.has_value());
    auto parsed = vessa::base::json::parse_strict(*read);
    auto t1 = Clock::now();
    must(parsed.has_value());
    benchmark::DoNotOptimize(parsed);
    auto got = setup.runtime->get(setup.request);
    auto t2 = Clock::now();
    must(got.has_value() && got->has_value());
    benchmark::DoNotOptimize(got);
    baseline += t1 - t0;
    candidate += t2 - t1;
  }
  report(state, baseline, candidate, "read_and_parse_us", "get_us", setup.bytes.size(),
         "cache_get/read_and_parse", vessa::bench::at_most(1.3));
}

// Growth: one put, then one get, of a payload of state.range(0) Zerkas.
void BM_PutGrowth(benchmark::State& state) {
  const int zerkas = static_cast<int>(state.range(0));
  Setup setup(zerkas);
  Clock::duration spent{};
  for (auto _ : state) {
    Json payload = setup.payload;
    auto t0 = Clock::now();
    auto stored = setup.runtime->put(setup.request, std::move(payload));
    spent += Clock::now() - t0;
    must(stored.has_value());
  }
  vessa::bench::recorded_ratios().record_growth(
      "cache_put_growth_1000/10_zerkas", "us/zerka", zerkas,
      std::chrono::duration<double, std::micro>(spent).count() /
          static_cast<double>(state.iterations()));
}

void BM_GetGrowth(benchmark::State& state) {
  const int zerkas = static_cast<int>(state.range(0));
  Setup setup(zerkas);
  Clock::duration spent{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto got = setup.runtime->get(setup.request);
    spent += Clock::now() - t0;
    must(got.has_value() && got->has_value());
    benchmark::DoNotOptimize(got);
  }
  vessa::bench::recorded_ratios().record_growth(
      "cache_get_growth_1000/10_zerkas", "us/zerka", zerkas,
      std::chrono::duration<double, std::micro>(spent).count() /
          static_cast<double>(state.iterations()));
}

}  // namespace

BENCHMARK(BM_PutGrowth)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_GetGrowth)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_PutVsDurableWrite)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_GetVsCappedReadAndParse)->Unit(benchmark::kMillisecond)->MinTime(2.0);
VESSA_BENCHMARK_MAIN_WITH_RATIOS();
