// A command round trip page -> native -> page in WebKit: a trivial synchronous command called
// 10,000 times in sequence from page JavaScript, timed in the page.
#include <cstdio>

#include <fmt/format.h>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "display.hpp"
#include "framework/gtk/ui_thread.hpp"
#include "framework/gtk/web_window.hpp"

using namespace vessa::framework::gtk;
using nlohmann::json;

namespace {

constexpr int kCalls = 10000;
GMainLoop* done_loop = nullptr;

constexpr const char* kPage = R"(<html><body><script>
// The page clock is coarse (about a millisecond), so latency is taken per batch of 100 calls and
// the median is that of the batches' per-call means.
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
  await __VESSA__.core.invoke('done', {total, median: means[means.length >> 1], p90: means[Math.floor(means.length * 0.9)]});
}
</script></body></html>)";

}  // namespace

int main(int, char** argv) {
  vessa::bench::ensure_display(argv);
  if (auto ready = init_toolkit(); !ready) {
    std::fprintf(stderr, "%s\n", ready.error().c_str());
    return 1;
  }
  WindowHooks hooks;
  json result;
  hooks.on_command = [&](CommandCall call, std::shared_ptr<Reply> reply) {
    if (call.command == "done") {
      result = call.args;
      if (done_loop) g_main_loop_quit(done_loop);
    }
    reply->resolve(call.args["i"]);
  };
  WindowSpec spec;
  spec.label = "bench";
  spec.width = 200;
  spec.height = 200;
  auto window = WebWindow::create(spec, hooks);
  if (!window) return 1;
  std::string page = kPage;
  (*window)->evaluate("0");
  // The page comes from a data-less load of our own HTML: no network in the measurement.
  std::string url = "data:text/html;charset=utf-8,";
  for (unsigned char c : page) url += c == ' ' || std::isalnum(c) ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
  (*window)->navigate(url);
  auto eval = [&](const std::string& script) {
    std::optional<vessa::Result<json>> answer;
    (*window)->evaluate(script, [&](vessa::Result<json> r) { answer = std::move(r); });
    pump_until([&] { return answer.has_value(); }, 60000);
    return answer ? *answer : vessa::Result<json>(vessa::fail("timed out"));
  };
  pump_until([&] { auto r = eval("typeof run === 'function' && !!window.__VESSA__"); return r && *r == true; }, 30000);
  eval("run(500); true");  // warm-up
  pump_until([&] { return result.is_object(); }, 60000);
  result = nullptr;
  eval(fmt::format("run({}); true", kCalls));
  // A plain main loop for the measured run: nothing but the calls wakes the GTK thread.
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  done_loop = loop;
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  if (!result.is_object()) {
    std::fprintf(stderr, "the page never finished\n");
    return 1;
  }
  double total_ms = result["total"].get<double>();
  std::printf("framework_gtk round trip (page -> native -> page, %d sequential calls in WebKit)\n", kCalls);
  std::printf("  calls/s        %.0f\n", kCalls / (total_ms / 1000.0));
  std::printf("  median latency %.1f us (per call, median of 100-call batches)\n", result["median"].get<double>() * 1000.0);
  std::printf("  p90 latency    %.1f us (same measure)\n", result["p90"].get<double>() * 1000.0);
  return 0;
}
