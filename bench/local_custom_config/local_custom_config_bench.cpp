// Two ratios, each against a baseline measured in the same run:
// - a 16 MiB asset through the front proxy's `respond` (token lookup, path rules, upstream GET,
//   CORS answer) against a direct `net` GET of the same asset from the same loopback server
//   (goal: at most 1.2), seven turns of each, taken in turns;
// - validating a document of 10,000 overrides against `parse_strict` of its text (goal: at
//   most 3).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <httplib.h>

#include "base/json.hpp"
#include "common/ratio_line.hpp"
#include "local_custom_config/front_proxy.hpp"
#include "local_custom_config/validation.hpp"
#include "net/net.hpp"

namespace {

namespace lcc = vessa::local_custom_config;
using Json = nlohmann::json;

constexpr std::size_t kAssetBytes = std::size_t{16} * 1024 * 1024;

struct Upstream {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::string asset = std::string(kAssetBytes, 'a');
  Upstream() {
    server.Get("/app/asset.js", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(asset, "application/javascript");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();
  }
  ~Upstream() {
    server.stop();
    thread.join();
  }
};

Upstream& upstream() {
  static Upstream instance;
  return instance;
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

constexpr int kRequestsPerTurn = 4;

// One turn of the proxy's `respond`: ms per 16 MiB asset.
double proxy_turn(const lcc::front_proxy::LocalFrontProxyRuntime& runtime,
                  const vessa::framework::SchemeRequest& request) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRequestsPerTurn; ++i) {
    auto response = runtime.respond(request);
    if (response.body.size() != kAssetBytes) std::abort();
    benchmark::DoNotOptimize(response);
  }
  return ms_since(start) / kRequestsPerTurn;
}

// One turn of the direct GET of the same asset from the same server.
double direct_turn(vessa::net::Client& client, const std::string& url) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRequestsPerTurn; ++i) {
    auto response = client.get(url, {{"Accept", "*/*"}});
    if (!response) std::abort();
    auto body = response->read_at_most(kAssetBytes + 1);
    if (!body || body->size() != kAssetBytes) std::abort();
    benchmark::DoNotOptimize(body);
  }
  return ms_since(start) / kRequestsPerTurn;
}

// The two sides in turns, each after a first turn of both that is not counted: the first 16 MiB
// bodies of a process (the server's copy and the client's) land on fresh mappings until glibc
// raises its mapping threshold past them, so whichever side ran first would pay that for both
// (measured: the side run first took 1.3-1.5 times as long, whichever it was).
void proxy_against_direct_get() {
  auto runtime = *lcc::front_proxy::LocalFrontProxyRuntime::create();
  auto session =
      runtime->prepare("bench", fmt::format("http://127.0.0.1:{}/app/", upstream().port));
  vessa::framework::SchemeRequest request;
  request.url = session->base_url + "/asset.js";
  vessa::net::Client client;
  auto url = fmt::format("http://127.0.0.1:{}/app/asset.js", upstream().port);
  (void)proxy_turn(*runtime, request);
  (void)direct_turn(client, url);
  std::vector<double> proxied, direct;
  for (int turn = 0; turn < 7; ++turn) {
    proxied.push_back(proxy_turn(*runtime, request));
    direct.push_back(direct_turn(client, url));
  }
  std::printf("proxy respond  %.1f ms per 16 MiB asset (median of %zu turns)\n",
              vessa::bench::median_of(proxied), proxied.size());
  std::printf("direct GET     %.1f ms per 16 MiB asset (median of %zu turns)\n",
              vessa::bench::median_of(direct), direct.size());
  vessa::bench::print_ratio_of_rounds("proxy_respond/direct_get", "ms", proxied, direct,
                                      vessa::bench::at_most(1.2));
}

const std::string& document_text() {
  static const std::string text = [] {
    Json overrides = Json::array();
    for (int i = 0; i < 10000; ++i) {
      overrides.push_back({{"enabled", i % 3 != 0},
                           {"note", "developer note"},
                           {"target", fmt::format("app:resource:item-{:05}", i)},
                           {"url", fmt::format("https://cdn.example.com/items/{}/bundle.js", i)}});
    }
    Json doc = {{"base", "effective-remote"},
                {"configId", "bench"},
                {"createdAt", "2026-12-01T10:00:00Z"},
                {"environment", "staging"},
                {"overrides", overrides},
                {"schemaVersion", 2},
                {"updatedAt", "2026-12-01T10:00:00Z"}};
    return doc.dump();
  }();
  return text;
}

void BM_Validate10000(benchmark::State& state) {
  auto candidate = *vessa::base::json::parse_strict(document_text());
  for (auto _ : state) {
    auto result = lcc::validation::validate_local_custom_config_for_front_origin(
        candidate, lcc::model::LocalCustomConfigEnvironment::staging, "https://app.kestro.example");
    if (!result.valid()) state.SkipWithError("rejected");
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_Validate10000)->Unit(benchmark::kMillisecond);

void BM_ParseStrictBaseline(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(vessa::base::json::parse_strict(document_text()));
}
BENCHMARK(BM_ParseStrictBaseline)->Unit(benchmark::kMillisecond);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (!run.error_occurred) times[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratio(const char* name, const std::string& ours, const std::string& base,
                   double goal) const {
    auto a = times.find(ours);
    auto b = times.find(base);
    if (a == times.end() || b == times.end() || b->second <= 0) return;
    vessa::bench::print_ratio(name, "ms", a->second, b->second, vessa::bench::at_most(goal));
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // A 16 MiB asset, through the proxy and directly.
  proxy_against_direct_get();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // A document of 10,000 overrides.
  reporter.print_ratio("validation/parse_strict", "BM_Validate10000", "BM_ParseStrictBaseline", 3);
  benchmark::Shutdown();
  return 0;
}
