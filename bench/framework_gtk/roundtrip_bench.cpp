// A command round trip through the framework (access check, hook, dispatch, answer) for a trivial
// synchronous command, 10,000 calls in sequence: page -> native -> page in WebKit on the GTK
// backend, timed in the page, beside the same calls made by the sim backend's driver.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_config/context.hpp"
#include "common/ratio_line.hpp"
#include "display.hpp"
#include "framework/access.hpp"
#include "framework/app.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "framework/sim/sim.hpp"

using namespace vessa;
using nlohmann::json;

namespace {

// Keep this a multiple of 100. With 10050 the page would run 101 batches (10100 calls) and the sim
// loop 100 (10000 calls), while both rates would still be worked out from 10050.
constexpr int kCalls = 10000;

// The page clock is coarse (about a millisecond), so latency is taken per batch of 100 calls and
// the median is that of the batches' per-call means.
constexpr std::string_view kPage = R"(<!doctype html><html><body><script>
async function run(n) {
  const batch = 100;
  const means = [];
  const start = performance.now();
  for (let b = 0; b < n / batch; b++) {
    const t = performance.now();
    for (let i = 0; i < batch; i++) await __VESSA__.core.invoke('ping', {i});
    means.push((performance.now() - t) / batch);
  }
  const total = performance.now() - start;
  means.sort((a, b) => a - b);
  await __VESSA__.core.invoke('done', {total, median: means[means.length >> 1]});
}
</script></body></html>)";
const framework::Asset kAssets[] = {{"/bench.html", "text/html", kPage, {}}};

// Starts from the app's own context and swaps in an access table holding just the two commands the
// page calls, plus the page itself. Both backends build from it, so they are measured under the
// same access rules.
Result<framework::Context> bench_context() {
  auto context = app_config::make_context();
  if (!context) return context;
  std::map<std::string, std::vector<framework::CommandAccessTable::SeedEntry>> seed;
  for (const char* name : {"ping", "done"}) seed[name].push_back({true, "", {"*"}, {"*"}});
  auto table = framework::CommandAccessTable::build(
      std::move(seed), [](std::string_view) { return std::optional<std::vector<std::string>>(); });
  if (!table) return fail(table.error());
  context->access_table = std::move(*table);
  context->assets = kAssets;
  context->policy.clear();
  return context;
}

struct Figures {
  double calls_per_second = 0;
  double median_us = 0;
};

// The page's one command, answered where the shell's handler would answer it.
framework::CommandHandler ping_handler() {
  // Returning false leaves the call unclaimed. The argument is echoed back, so the answer carries
  // a value as well as the request.
  return [](framework::AdmittedCall inv) {
    if (inv.command != "ping") return false;
    inv.resolve(inv.args["i"]);
    return true;
  };
}

// Driven by events while `run` blocks: ready opens the window, the finished page load starts a
// warm-up of 1000 calls, the page's first `done` starts the measured run of kCalls, and the second
// `done` ends the app. `result` and `runs` are captured by reference and read once `run` has
// returned.
Result<Figures> gtk_figures(char** argv) {
  auto context = bench_context();
  if (!context) return fail(context.error());
  auto backend = framework::gtk::make_gtk_backend({"io.kestro.bench", "Kestro", {argv[0]}});
  if (!backend) return fail(backend.error());
  framework::Builder builder(std::move(*backend));
  json result;
  int runs = 0;
  builder.invoke_handler([&](framework::AdmittedCall inv) {
    if (inv.command == "ping") {
      inv.resolve(inv.args["i"]);
      return true;
    }
    if (inv.command != "done") return false;
    // Stored on both runs, so the measured figures overwrite those of the warm-up.
    result = inv.args;
    // The first run warms the page up; the second is measured.
    if (++runs == 1)
      (void)inv.app->get_window("bench")->eval(fmt::format("run({})", kCalls));
    else
      inv.app->exit(0);
    // `done` is answered on both runs, because the page awaits it like any other call.
    inv.resolve(json(nullptr));
    return true;
  });
  auto app = builder.build(std::move(*context));
  if (!app) return fail(app.error());
  (*app)->run([&](framework::App& a, const framework::RunEvent& e) {
    if (e.kind == framework::RunEventKind::ready) {
      framework::WindowOptions options;
      options.label = "bench";
      options.width = 200;
      options.height = 200;
      options.url = framework::PageUrl::app("bench.html");
      if (!a.create_window(options)) a.exit(1);
    }
    // The `runs == 0` test keeps a load that finishes after the warm-up from starting another one.
    if (e.kind == framework::RunEventKind::page_load && e.stage == framework::LoadStage::finished &&
        runs == 0) {
      (void)a.get_window("bench")->eval("run(1000)");
    }
  });
  // Also catches a window that could not be created, where the app exits with `runs` still 0. Past
  // this check `result` holds the second run's numbers.
  if (runs < 2) return fail("the page never finished");
  // The page reports milliseconds: a total of 2500 gives 10000 / 2.5 = 4000 calls/s, and a median
  // of 0.25 becomes 250 us.
  return Figures{kCalls / (result["total"].get<double>() / 1000.0),
                 result["median"].get<double>() * 1000.0};
}

Result<Figures> sim_figures() {
  auto context = bench_context();
  if (!context) return fail(context.error());
  auto pair = framework::sim::make();
  framework::sim::Driver driver = pair.driver;
  framework::Builder builder(std::move(pair.backend));
  builder.invoke_handler(ping_handler());
  auto app = builder.build(std::move(*context));
  if (!app) return fail(app.error());
  // The app's loop needs a thread of its own, since this one plays the caller and blocks on each
  // answer. `wait_running` holds back the window and the calls until the loop is up.
  std::thread loop([&] { (*app)->run(nullptr); });
  driver.wait_running();
  framework::WindowOptions options;
  options.label = "bench";
  options.url = framework::PageUrl::app("bench.html");
  (void)(*app)->create_window(options);
  std::vector<double> batches;
  auto start = std::chrono::steady_clock::now();
  for (int b = 0; b < kCalls / 100; ++b) {
    auto t = std::chrono::steady_clock::now();
    // Waiting on each answer before the next call keeps the calls sequential, as `await` does in
    // the page.
    for (int i = 0; i < 100; ++i) driver.invoke("bench", "ping", json{{"i", i}}).get();
    batches.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t).count() /
        100);
  }
  double total_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  (*app)->exit(0);
  // The thread uses `app` by reference, so it must end before this function returns.
  loop.join();
  std::sort(batches.begin(), batches.end());
  // With 100 batches this takes index 50 of the sorted means, the same pick as the page's
  // `means.length >> 1`.
  return Figures{kCalls / total_s, batches[batches.size() / 2]};
}

}  // namespace

int main(int, char** argv) {
  // Comes first because it may replace this process with a new run of the same program, which
  // would repeat anything done before it.
  bench::ensure_display(argv);
  auto sim = sim_figures();
  auto gtk = gtk_figures(argv);
  if (!sim || !gtk) {
    std::fprintf(stderr, "%s\n", (!sim ? sim.error() : gtk.error()).c_str());
    return 1;
  }
  std::printf("framework command round trip, trivial synchronous command, %d sequential calls\n",
              kCalls);
  std::printf("  (median: per-call mean of 100-call batches, median over the batches)\n");
  std::printf("  %-34s %10.0f calls/s  median %8.1f us\n", "sim backend (driver -> app -> driver)",
              sim->calls_per_second, sim->median_us);
  std::printf("  %-34s %10.0f calls/s  median %8.1f us\n", "gtk backend (page -> native -> page)",
              gtk->calls_per_second, gtk->median_us);
  vessa::bench::print_ratio("gtk_round_trip/sim_round_trip", "us", gtk->median_us, sim->median_us,
                            vessa::bench::no_goal(vessa::bench::Better::lower));
  return 0;
}
