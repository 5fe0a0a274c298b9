// A page command's round trip on the sim backend: the call is posted to the event loop, the
// calling page is classified, the access table admits it, the hook runs, the registered
// synchronous command answers, and the answer reaches the caller. Reports calls per second and
// the median latency; the baseline is a bare post-and-answer through the same loop, measured in
// the same run, so the ratio shows what the channel adds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "app_config/context.hpp"
#include "framework/app.hpp"
#include "framework/sim/sim.hpp"

namespace {

using namespace vessa::framework;

struct Running {
  std::unique_ptr<sim::Driver> driver;
  std::unique_ptr<App> app;
  std::thread loop;

  Running() {
    auto pair = sim::make();
    driver = std::make_unique<sim::Driver>(pair.driver);
    Builder builder(std::move(pair.backend));
    builder.invoke_handler([](Invocation inv) {
      if (inv.command != "health") return false;
      inv.resolve(nlohmann::json("vessa-ready"));
      return true;
    });
    app = std::move(*builder.build(std::move(*vessa::app_config::make_context())));
    loop = std::thread([this] { app->run(nullptr); });
    driver->wait_running();
    WindowOptions options;
    options.label = "main";
    options.url = PageUrl::app("offline.html");
    (void)app->create_window(options);
  }
  ~Running() {
    app->exit(0);
    loop.join();
  }
};

void report(benchmark::State& state, std::vector<double>& latencies) {
  std::sort(latencies.begin(), latencies.end());
  state.counters["median_us"] = latencies.empty() ? 0 : latencies[latencies.size() / 2];
  state.counters["calls_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_CommandRoundTrip(benchmark::State& state) {
  Running running;
  std::vector<double> latencies;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto answer = running.driver->invoke("main", "health").get();
    benchmark::DoNotOptimize(answer);
    latencies.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  report(state, latencies);
}
BENCHMARK(BM_CommandRoundTrip)->UseRealTime();

void BM_LoopBaseline(benchmark::State& state) {
  Running running;
  std::vector<double> latencies;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    running.driver->on_loop([] {});
    latencies.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  report(state, latencies);
}
BENCHMARK(BM_LoopBaseline)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
