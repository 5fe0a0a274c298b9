// A page command's round trip on the sim backend through the production path: the call is posted
// to the event loop, the calling page is classified, the access table admits it, the shell's
// command handler runs (the origin guard, then the dispatcher reading the table), `health`
// answers, and the answer reaches the caller. Reports calls per second and the median latency;
// the baseline is a bare post-and-answer through the same loop, measured in the same run, and the
// ratio of the two medians is printed (goal at most 1.5). Both run again beside six threads that
// keep a CPU busy each (the shared machine's load, made part of the run), where the hand-offs
// between the calling thread, the event loop and the dispatcher's workers wait for a CPU; the
// ratio there has the same goal. Growth row: opening and closing 1, 10 and 100 windows, the time
// per window at the largest over that at the smallest.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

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

// Threads that each keep a CPU busy until the hogs go out of scope.
class CpuHogs {
 public:
  explicit CpuHogs(int count) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this] {
        std::uint64_t spins = 0;
        while (!stop_.load(std::memory_order_relaxed)) benchmark::DoNotOptimize(++spins);
      });
    }
  }
  ~CpuHogs() {
    stop_.store(true);
    for (auto& thread : threads_) thread.join();
  }
  CpuHogs(const CpuHogs&) = delete;
  CpuHogs& operator=(const CpuHogs&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

constexpr int kHogs = 6;

// The medians of the last run of each benchmark, quiet (index 0) and beside the hogs (1), for the
// ratios printed at the end.
double g_round_trip_median[2] = {0, 0};
double g_baseline_median[2] = {0, 0};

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
  CpuHogs hogs(static_cast<int>(state.range(0)));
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
  g_round_trip_median[state.range(0) > 0] = report(state, latencies);
}
BENCHMARK(BM_CommandRoundTrip)->Arg(0)->Arg(kHogs)->ArgName("hogs")->UseRealTime();

void BM_LoopBaseline(benchmark::State& state) {
  Running running;
  CpuHogs hogs(static_cast<int>(state.range(0)));
  std::vector<double> latencies;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    running.driver->on_loop([] {});
    latencies.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  g_baseline_median[state.range(0) > 0] = report(state, latencies);
}
BENCHMARK(BM_LoopBaseline)->Arg(0)->Arg(kHogs)->ArgName("hogs")->UseRealTime();

// Growth: state.range(0) windows opened on the built-in page, then closed, per iteration.
std::vector<vessa::bench::GrowthPoint> g_window_growth;

void BM_WindowsGrowth(benchmark::State& state) {
  Running running;
  const int count = static_cast<int>(state.range(0));
  std::chrono::steady_clock::duration spent{};
  int round = 0;
  for (auto _ : state) {
    std::vector<Window> windows;
    windows.reserve(static_cast<std::size_t>(count));
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
      WindowOptions options;
      options.label = "grown-" + std::to_string(round) + "-" + std::to_string(i);
      options.url = PageUrl::app("offline.html");
      auto window = running.app->create_window(options);
      if (!window) {
        state.SkipWithError("create_window failed");
        return;
      }
      windows.push_back(std::move(*window));
    }
    for (const auto& window : windows) {
      if (!window.close()) {
        state.SkipWithError("close failed");
        return;
      }
    }
    spent += std::chrono::steady_clock::now() - start;
    ++round;
  }
  double us = std::chrono::duration<double, std::micro>(spent).count() /
              static_cast<double>(state.iterations());
  auto known = std::find_if(g_window_growth.begin(), g_window_growth.end(),
                            [&](const auto& p) { return p.size == count; });
  if (known == g_window_growth.end())
    g_window_growth.push_back({static_cast<double>(count), us});
  else
    known->cost = us;
}
BENCHMARK(BM_WindowsGrowth)->Arg(1)->Arg(10)->Arg(100)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (int hogged : {0, 1}) {
    if (g_round_trip_median[hogged] > 0 && g_baseline_median[hogged] > 0) {
      vessa::bench::print_ratio(
          hogged ? "round_trip_6_hogs/loop_post_6_hogs" : "round_trip/loop_post", "us",
          g_round_trip_median[hogged], g_baseline_median[hogged], vessa::bench::at_most(1.5));
    }
  }
  std::sort(g_window_growth.begin(), g_window_growth.end(),
            [](const auto& a, const auto& b) { return a.size < b.size; });
  if (g_window_growth.size() == 3)
    vessa::bench::print_growth("windows_growth_100/1", "us/window", g_window_growth);
  return 0;
}
