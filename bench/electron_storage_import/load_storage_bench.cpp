// The previous app's three stored namespaces of 16 MiB each read by `load_storage` (the bounded
// reads, the strict parse into the items keyed, their string values decoded) beside the bare
// bounded read and strict parse of the same three files, in the same run. Prints load / bare
// (goal at most 1.2). Growth row: load_storage of three namespaces of 160 KiB, 1.6 MiB and 16 MiB
// each, the time per KiB at the largest over that at the smallest. Seven turns of each side, in
// turns; the table shows the best turn's ratio and that of the medians.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "common/ratio_line.hpp"
#include "common/stored_document.hpp"
#include "electron_storage_import/source.hpp"

namespace {

namespace fs = std::filesystem;
namespace esi = vessa::electron_storage_import;

constexpr std::size_t kFileBytes = 16 * 1024 * 1024;

struct Source {
  fs::path root;
  explicit Source(std::size_t file_bytes = kFileBytes) {
    std::string pattern = (fs::temp_directory_path() / "vessa-load-storage-bench-XXXXXX").string();
    root = fs::canonical(::mkdtemp(pattern.data()));
    fs::create_directories(root / "storage");
    for (std::string_view name : esi::kNamespaces) {
      std::ofstream(root / "storage" / (std::string(name) + ".json"), std::ios::binary)
          << vessa::bench::stored_document(file_bytes);
    }
  }
  ~Source() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

const Source& source() {
  static const Source made;
  return made;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// One load of the three namespaces, in ms.
double load_turn(const fs::path& root) {
  auto start = std::chrono::steady_clock::now();
  auto loaded = esi::load_storage(root);
  if (!loaded || !*loaded) std::abort();
  benchmark::DoNotOptimize(loaded);
  return ms_since(start);
}

// The bare bounded read and strict parse of the same three files, in ms.
double bare_turn(const fs::path& root) {
  const fs::path storage = root / "storage";
  vessa::base::json::ReadOptions options;
  options.cap = kFileBytes;
  options.no_follow = true;
  auto start = std::chrono::steady_clock::now();
  for (std::string_view name : esi::kNamespaces) {
    auto bytes =
        vessa::base::json::read_file_capped(storage / (std::string(name) + ".json"), options);
    if (!bytes) std::abort();
    auto parsed = vessa::base::json::parse_strict(*bytes);
    if (!parsed) std::abort();
    benchmark::DoNotOptimize(parsed);
  }
  return ms_since(start);
}

double per_iteration_ns(const benchmark::State& state, std::chrono::steady_clock::time_point t0) {
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return state.iterations() == 0 || state.error_occurred()
             ? 0
             : seconds * 1e9 / static_cast<double>(state.iterations());
}

// Growth: one load of three namespaces of state.range(0) bytes each.
std::vector<vessa::bench::GrowthPoint> g_growth;

void BM_LoadStorageGrowth(benchmark::State& state) {
  const auto file_bytes = static_cast<std::size_t>(state.range(0));
  const Source made(file_bytes);
  (void)load_turn(made.root);  // as above: the first load at a size also faults its heap in
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto loaded = esi::load_storage(made.root);
    if (!loaded || !*loaded) state.SkipWithError("load_storage failed");
    benchmark::DoNotOptimize(loaded);
  }
  double ns = per_iteration_ns(state, start);
  double kib = 3.0 * static_cast<double>(file_bytes) / 1024;
  auto known = std::find_if(g_growth.begin(), g_growth.end(),
                            [&](const vessa::bench::GrowthPoint& p) { return p.size == kib; });
  if (known == g_growth.end())
    g_growth.push_back({kib, ns / 1e3});
  else
    known->cost = ns / 1e3;
}
BENCHMARK(BM_LoadStorageGrowth)
    ->Arg(160 * 1024)
    ->Arg(1600 * 1024)
    ->Arg(static_cast<std::int64_t>(kFileBytes))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The two sides in turns, each after a first turn of both that is not counted: a process's
  // first 48 MiB of documents fault their heap in, and glibc only then moves the 16 MiB reads
  // off fresh mappings, so whichever side ran first would pay for both.
  const fs::path& root = source().root;
  (void)load_turn(root);
  (void)bare_turn(root);
  std::vector<double> loads, bares;
  for (int turn = 0; turn < 7; ++turn) {
    loads.push_back(load_turn(root));
    bares.push_back(bare_turn(root));
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Three namespaces of 16 MiB each.
  vessa::bench::print_ratio_of_rounds("load_storage/read_and_parse", "ms", loads, bares,
                                      vessa::bench::at_most(1.2));
  std::sort(g_growth.begin(), g_growth.end(),
            [](const auto& a, const auto& b) { return a.size < b.size; });
  if (g_growth.size() == 3)
    vessa::bench::print_growth("load_storage_growth_16MiB/160KiB", "us/KiB", g_growth);
  return 0;
}
