// The hot-key footer at its largest: 256 actions of 64 KiB each (compact JSON) sent to one
// listening page on the sim backend (the table's snapshot, one object per action with its id,
// the framework's emit: the event script and its delivery), beside one `dump()` of that same
// array, measured in the same run. Prints footer / dump (goal at most 2).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "app_config/context.hpp"
#include "common/page_event_ratio.hpp"
#include "framework/app.hpp"
#include "framework/sim/sim.hpp"
#include "system_commands/hotkeys.hpp"

namespace {

using nlohmann::json;
using namespace vessa::framework;
using vessa::system_commands::HotKeysState;
using vessa::system_commands::kFooterEvent;
using vessa::system_commands::kMaxHotKeyActions;
using vessa::system_commands::kMaxHotKeyPayloadBytes;

// A footer entry as a front would describe it, filled to exactly the largest payload: a label,
// its keys, a trigger and a list of rows, then a note padding it to the limit.
json largest_payload(std::size_t n) {
  json rows = json::array();
  for (int i = 0; i < 480; ++i) {
    rows.push_back(
        {{"id", i}, {"text", fmt::format("row {} of action {}: {}", i, n, std::string(80, 'r'))}});
  }
  json payload = {{"label", fmt::format("Action {}", n)},
                  {"keys", {"Control", "Shift", "K"}},
                  {"trigger", {{"route", fmt::format("/actions/{}", n)}, {"n", n}}},
                  {"rows", std::move(rows)},
                  {"note", ""}};
  const std::size_t size = payload.dump().size();
  if (size < kMaxHotKeyPayloadBytes)
    payload["note"] = std::string(kMaxHotKeyPayloadBytes - size, 'x');
  return payload;
}

std::string action_id(std::size_t n) {
  return fmt::format("00000000-0000-4000-8000-{:012x}", n);
}

struct Running {
  std::unique_ptr<sim::Driver> driver;
  std::unique_ptr<App> app;
  std::thread loop;
  HotKeysState state;

  Running() {
    auto pair = sim::make();
    driver = std::make_unique<sim::Driver>(pair.driver);
    Builder builder(std::move(pair.backend));
    app = std::move(*builder.build(std::move(*vessa::app_config::make_context())));
    loop = std::thread([this] { app->run(nullptr); });
    driver->wait_running();
    WindowOptions options;
    options.label = "main";
    options.url = PageUrl::app("index.html");
    (void)app->create_window(options);
    listen();
    for (std::size_t i = 0; i < kMaxHotKeyActions; ++i) {
      if (!vessa::system_commands::subscribe_hotkey(state, action_id(i), largest_payload(i))) {
        std::fprintf(stderr, "a payload was refused\n");
      }
    }
  }
  ~Running() {
    app->exit(0);
    loop.join();
  }
  void listen() {
    (void)driver->invoke("main", "plugin:event|listen", {{"event", kFooterEvent}, {"handler", 1}})
        .get();
  }
  // A new document: the sim keeps every script a document ran, so each round starts afresh.
  void reload() {
    driver->set_url("main", driver->window("main")->url);
    listen();
  }
};

// The footer of 256 actions of 64 KiB each, over one dump of it.
vessa::bench::RatioAtExit g_ratio("hotkeys_footer/footer_dump");

void BM_HotKeysFooter(benchmark::State& state) {
  Running running;
  g_ratio.send_ns = vessa::bench::mean_send_ns(
      state,
      [&] { return vessa::system_commands::emit_hotkeys_footer(*running.app, running.state); },
      [&] { return running.driver->events("main").size(); }, [&] { running.reload(); });
}
BENCHMARK(BM_HotKeysFooter)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DumpOfTheFooter(benchmark::State& state) {
  HotKeysState table;
  for (std::size_t i = 0; i < kMaxHotKeyActions; ++i) {
    (void)vessa::system_commands::subscribe_hotkey(table, action_id(i), largest_payload(i));
  }
  const json footer = json::parse(vessa::system_commands::hotkeys_footer(table).value());
  g_ratio.dump_ns = vessa::bench::mean_dump_ns(state, footer);
}
BENCHMARK(BM_DumpOfTheFooter)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
