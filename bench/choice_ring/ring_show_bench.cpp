// The ring's show at its largest: a session opened on the sim backend through the real activation
// (the application's wired states, the ring window shown and focused, the kept readiness read and
// merged with the hand-off, "ring:show" written and delivered to the listening ring page) while
// the main page has reported 1024 items of 256-byte ids, beside one `dump()` of that readiness,
// measured in the same run. Prints show / dump (goal at most 2).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "app/wiring.hpp"
#include "app_config/context.hpp"
#include "app_lifecycle/doubles.hpp"
#include "choice_ring/session/activation.hpp"
#include "choice_ring/session/release.hpp"
#include "choice_ring/session/session.hpp"
#include "common/page_event_ratio.hpp"
#include "framework/app.hpp"
#include "framework/sim/sim.hpp"
#include "launch_flags/launch_flags.hpp"
#include "native/platform.hpp"
#include "ring_readiness/ring_readiness.hpp"

namespace {

using namespace vessa;
using framework::App;
using framework::Builder;

// The largest report the main page may make: every item, each id at the longest allowed.
ring_readiness::RingReadinessState largest_readiness() {
  ring_readiness::RingReadinessState state;
  state.app_status = "ready";
  state.hub_ready = true;
  for (std::size_t i = 0; i < ring_readiness::kMaxZerkaStatuses; ++i) {
    std::string id = fmt::format("zerka-{:04}-", i);
    id.resize(ring_readiness::kMaxZerkaIdBytes, 'z');
    state.zerka_statuses.emplace(std::move(id), i % 3 == 0 ? "loading" : "ready");
  }
  return state;
}

struct Running {
  std::unique_ptr<framework::sim::Driver> driver;
  std::unique_ptr<App> app;
  std::thread loop;
  std::shared_ptr<native::NativePlatform> platform =
      std::make_shared<vessa::test::PlatformDouble>();

  Running() {
    launch_flags::RUNTIME_RESOURCES_READY = true;
    auto pair = framework::sim::make();
    driver = std::make_unique<framework::sim::Driver>(pair.driver);
    Builder builder(std::move(pair.backend));
    app::manage_wired_states(builder, vessa::test::window_builders());
    builder.manage<native::NativePlatform>(platform);
    app = std::move(*builder.build(std::move(*app_config::make_context())));
    loop = std::thread([this] { app->run(nullptr); });
    driver->wait_running();
    framework::WindowOptions options;
    options.label = "choice-ring";
    options.visible = false;
    options.url = framework::PageUrl::app("index.html");
    (void)app->create_window(options);
    listen();
    (*app->state<choice_ring::SharedRendererState>()->lock())->ready = true;
    **app->state<ring_readiness::SharedRingReadiness>()->lock() = largest_readiness();
    choice_ring::activation::RING_ACTIVATION_READY = true;
  }
  ~Running() {
    choice_ring::activation::RING_ACTIVATION_READY = false;
    app->exit(0);
    loop.join();
    launch_flags::RUNTIME_RESOURCES_READY = false;
  }
  void listen() {
    (void)driver
        ->invoke("choice-ring", "plugin:event|listen", {{"event", "ring:show"}, {"handler", 1}})
        .get();
  }
  Status open() {
    auto opened = choice_ring::activation::activate_ring_runtime_with_assignment(
        *app, *app->state<choice_ring::SharedChoiceRing>(), *platform, std::nullopt, 100, 200);
    if (!opened) return vessa::fail(opened.error());
    return {};
  }
  // Ends the session and starts a new document: the sim keeps every script a document ran.
  void close() {
    choice_ring::commands::emergency_release_ring(*app, "benchmark");
    driver->set_url("choice-ring", driver->window("choice-ring")->url);
    listen();
  }
};

// ring:show with 1024 items of 256-byte ids, over one dump of that readiness.
vessa::bench::RatioAtExit g_ratio("ring_show/readiness_dump");

void BM_RingShow(benchmark::State& state) {
  Running running;
  g_ratio.send_ns = vessa::bench::mean_send_ns(
      state, [&] { return running.open(); },
      [&] { return running.driver->events("choice-ring").size(); }, [&] { running.close(); });
}
BENCHMARK(BM_RingShow)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DumpOfTheReadiness(benchmark::State& state) {
  g_ratio.dump_ns = vessa::bench::mean_dump_ns(state, ring_readiness::to_json(largest_readiness()));
}
BENCHMARK(BM_DumpOfTheReadiness)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
