// One page `setStorage` of a 1 KiB value (snapshot, compare, serialise, owner-only temporary,
// flush, rename, directory flush) beside the bare durable write of the same bytes (a fresh
// temporary sibling, write, flush, rename, directory flush) in the same run, and a set that
// changes nothing (no write at all). Prints real set / bare write (goal at most 1.2) and real
// set / no-op set (goal at least 100).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "common/ratio_line.hpp"
#include "filesystem/temporary_file.hpp"
#include "preload/storage.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vessa::preload::storage::StorageState;

struct Directory {
  fs::path path;
  Directory() {
    std::string pattern = (fs::temp_directory_path() / "vessa-storage-bench-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~Directory() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

const std::string kValueA(1024, 'a');
const std::string kValueB(1024, 'b');

StorageState make_state(const fs::path& directory) {
  return StorageState([directory]() -> vessa::Result<fs::path> { return directory; });
}

double g_set_ns = 0;
double g_bare_ns = 0;
double g_noop_ns = 0;

double per_iteration_ns(const benchmark::State& state, double seconds) {
  return state.iterations() == 0 || state.error_occurred()
             ? 0
             : seconds * 1e9 / static_cast<double>(state.iterations());
}

void BM_StorageSet1KiB(benchmark::State& state) {
  Directory dir;
  StorageState storage = make_state(dir.path);
  // The first use records the storage name's import; keep it out of the measure.
  (void)storage.storage_command("getStorage", json::array({"default", "k"}));
  bool flip = false;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    flip = !flip;
    auto done = storage.storage_command("setStorage",
                                        json::array({"default", "k", flip ? kValueA : kValueB}));
    if (!done) state.SkipWithError(done.error().c_str());
  }
  g_set_ns = per_iteration_ns(
      state, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}
BENCHMARK(BM_StorageSet1KiB)->UseRealTime();

void BM_BareDurableWrite1KiB(benchmark::State& state) {
  Directory dir;
  const fs::path destination = dir.path / "storage.json";
  // The same bytes the store writes for that map.
  const std::string bytes_a =
      json{{"default::k", kValueA}, {"__vessa::legacy-storage-imported::default", true}}.dump();
  const std::string bytes_b =
      json{{"default::k", kValueB}, {"__vessa::legacy-storage-imported::default", true}}.dump();
  bool flip = false;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    flip = !flip;
    if (!vessa::filesystem::write_file_durably(destination, flip ? bytes_a : bytes_b, 0600)) {
      state.SkipWithError("the bare write failed");
    }
  }
  g_bare_ns = per_iteration_ns(
      state, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}
BENCHMARK(BM_BareDurableWrite1KiB)->UseRealTime();

void BM_StorageNoopSet1KiB(benchmark::State& state) {
  Directory dir;
  StorageState storage = make_state(dir.path);
  (void)storage.storage_command("setStorage", json::array({"default", "k", kValueA}));
  const json args = json::array({"default", "k", kValueA});
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto done = storage.storage_command("setStorage", args);
    benchmark::DoNotOptimize(done);
  }
  g_noop_ns = per_iteration_ns(
      state, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}
BENCHMARK(BM_StorageNoopSet1KiB)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_set_ns > 0 && g_bare_ns > 0) {
    vessa::bench::print_ratio("storage_set/bare_durable_write", "us", g_set_ns / 1e3,
                              g_bare_ns / 1e3, vessa::bench::at_most(1.2));
  }
  if (g_set_ns > 0 && g_noop_ns > 0) {
    vessa::bench::print_ratio("storage_set/noop_set", "us", g_set_ns / 1e3, g_noop_ns / 1e3,
                              vessa::bench::at_least(100));
  }
  return 0;
}
