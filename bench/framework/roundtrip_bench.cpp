// A page command's round trip on the sim backend through the production path: the call is posted
// to the event loop, the calling page is classified, the access table admits it, the shell's
// command handler runs (the origin guard, then the dispatcher reading the table), `health`
// answers, and the answer reaches the caller. Reports calls per second and the median latency;
// the baseline is a bare post-and-answer through the same loop, measured in the same run, and the
// ratio of the two medians is printed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "app/command_handler.hpp"
#include "app/dispatch.hpp"
#include "app_config/context.hpp"
#include "base/env.hpp"
#include "common/ratio_line.hpp"
#include "framework/app.hpp"
#include "framework/sim/sim.hpp"

namespace {

using namespace vessa::framework;

struct Running {
  vessa::base::env::ScopedOverride env;
  std::shared_ptr<vessa::base::Executor> executor = std::make_shared<vessa::base::Executor>();
  std::shared_ptr<vessa::command_table::Dispatcher> dispatcher;
  std::unique_ptr<sim::Driver> driver;
  std::unique_ptr<App> app;
  std::thread loop;

  Running() {
    // A packaged run: the built-in page in the main window passes the origin guard.
    env.set("VESSA_PACKAGED", "true").set("KESTRO_VESSA_NATIVE_LOCAL_CUSTOM_FRONT", std::nullopt);
    dispatcher = vessa::app::make_dispatcher(vessa::app::executor_pools(executor)).value();
    auto pair = sim::make();
    driver = std::make_unique<sim::Driver>(pair.driver);
    Builder builder(std::move(pair.backend));
    builder.executor(executor).invoke_handler(vessa::app::command_handler(dispatcher));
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
    dispatcher->shutdown();
  }
};

// The medians of the last run of each benchmark, for the ratio printed at the end.
double g_round_trip_median = 0;
double g_baseline_median = 0;

double report(benchmark::State& state, std::vector<double>& latencies) {
  std::sort(latencies.begin(), latencies.end());
  double median = latencies.empty() || state.error_occurred() ? 0 : latencies[latencies.size() / 2];
  state.counters["median_us"] = median;
  state.counters["calls_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  return median;
}

void BM_CommandRoundTrip(benchmark::State& state) {
  Running running;
  std::vector<double> latencies;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto answer = running.driver->invoke("main", "health").get();
    if (!answer) state.SkipWithError("health was refused");
    benchmark::DoNotOptimize(answer);
    latencies.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  g_round_trip_median = report(state, latencies);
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
  g_baseline_median = report(state, latencies);
}
BENCHMARK(BM_LoopBaseline)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_round_trip_median > 0 && g_baseline_median > 0) {
    vessa::bench::print_ratio("round_trip/loop_post", "us", g_round_trip_median, g_baseline_median,
                              vessa::bench::no_goal(vessa::bench::Better::lower));
  }
  return 0;
}
