// Display-queue store and claim under 8 threads, against the baseline of the same work on a bare
// mutex-guarded deque in the same run (the queue's own cost is its checks and lookups).

#include <benchmark/benchmark.h>

#include <deque>
#include <mutex>
#include <string>

#include "common/ratio_line.hpp"
#include "external_app/display_queue.hpp"

namespace {

using vessa::display_queue::DisplayZerkaOrigin;
namespace dq = vessa::display_queue;

dq::SharedQueue g_queue;
std::mutex g_baseline_mutex;
std::deque<std::string> g_baseline;

// One store and one claim per iteration; the delivery is acknowledged so the queue never fills.
void BM_StoreAndClaim(benchmark::State& state) {
  const nlohmann::json value = {{"zerkaId", "zerka-" + std::to_string(state.thread_index())}};
  for (auto _ : state) {
    auto stored = dq::store_display_zerka(g_queue, value, DisplayZerkaOrigin::Startup);
    if (!stored) {
      state.SkipWithError(stored.error().c_str());
      break;
    }
    auto claimed = dq::claim_pending_display_zerkas(g_queue);
    benchmark::DoNotOptimize(claimed);
    (void)dq::acknowledge_display_zerka(g_queue, stored->delivery_id);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BaselineDeque(benchmark::State& state) {
  for (auto _ : state) {
    {
      std::lock_guard lock(g_baseline_mutex);
      g_baseline.push_back("zerka");
    }
    {
      std::lock_guard lock(g_baseline_mutex);
      std::deque<std::string> copy = g_baseline;
      benchmark::DoNotOptimize(copy);
      g_baseline.pop_front();
    }
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_StoreAndClaim)->Threads(8)->UseRealTime();
BENCHMARK(BM_BaselineDeque)->Threads(8)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      auto it = run.counters.find("items_per_second");
      if (it == run.counters.end()) continue;
      if (run.benchmark_name().find("StoreAndClaim") != std::string::npos) queue_ = it->second;
      if (run.benchmark_name().find("Baseline") != std::string::npos) baseline_ = it->second;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // Under 8 threads each.
    if (queue_ > 0 && baseline_ > 0) {
      vessa::bench::print_ratio("store_and_claim/deque_baseline", "items/s", queue_, baseline_,
                                vessa::bench::no_goal(vessa::bench::Better::higher));
    }
  }

 private:
  double queue_ = 0, baseline_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
