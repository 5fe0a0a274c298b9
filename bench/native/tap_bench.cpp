// The event tap's cost per mouse move while the ring is open: the callback reads the capture
// flags and the clock, and moves the virtual cursor and queues the move under the queue's lock.
// The baseline in the same run is a bare push onto a mutex-guarded deque; the ratio is printed
// (the goal is at most 2).

#include <benchmark/benchmark.h>

#include <deque>
#include <memory>
#include <mutex>

#include "common/ratio_line.hpp"
#include "native/desktop/sim.hpp"
#include "native/macos_ring.hpp"
#include "native/queue.hpp"

namespace {

namespace native = vessa::native;
namespace macos = vessa::native::macos;

constexpr int kCallbacks = 1'000'000;

void BM_TapMove(benchmark::State& state) {
  auto queue = std::make_shared<native::NativeEventQueue>();
  auto desktop = std::make_shared<native::desktop::SimDesktop>();
  macos::MacRingState ring(macos::default_allowed_apps(), native::NativeEventDispatcher(queue),
                           desktop, macos::UnixClock::system());
  const std::uint64_t now = macos::system_unix_millis();
  ring.healthy = true;
  ring.activated_at_ms = now;
  ring.last_heartbeat_ms = now;
  ring.active = true;
  std::atomic<bool> stop{false};
  // Moves that go back and forth keep the offset inside the ring.
  native::desktop::MouseEvent there{0, 0, 1, 1, 0, 0};
  native::desktop::MouseEvent back{0, 0, -1, -1, 0, 0};
  bool forth = true;
  for (auto _ : state) {
    auto answer = macos::hook::handle_event(ring, stop, native::desktop::event_type::kMouseMoved,
                                            forth ? there : back);
    benchmark::DoNotOptimize(answer);
    forth = !forth;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BaselineDequePush(benchmark::State& state) {
  std::mutex mutex;
  std::deque<native::NativeEvent> events;
  double x = 0;
  for (auto _ : state) {
    std::lock_guard lock(mutex);
    events.emplace_back(std::in_place_type<native::events::MouseMove>, x, x);
    // Kept short, as the queue's coalescing keeps its own.
    if (events.size() == 4096) events.clear();
    x += 1;
  }
  benchmark::DoNotOptimize(events);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_TapMove)->Iterations(kCallbacks);
BENCHMARK(BM_BaselineDequePush)->Iterations(kCallbacks);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      const double per_item = run.GetAdjustedRealTime();
      if (run.benchmark_name().find("TapMove") != std::string::npos) tap_ = per_item;
      if (run.benchmark_name().find("Baseline") != std::string::npos) baseline_ = per_item;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    if (tap_ > 0 && baseline_ > 0) {
      vessa::bench::print_ratio("tap_move/deque_push", "ns", tap_, baseline_,
                                vessa::bench::at_most(2));
    }
  }

 private:
  double tap_ = 0;
  double baseline_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter ratio;
  const auto ran = benchmark::RunSpecifiedBenchmarks(&ratio);
  benchmark::Shutdown();
  return ran > 0 ? 0 : 1;
}
