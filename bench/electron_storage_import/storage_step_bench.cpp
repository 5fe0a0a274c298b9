// The migration's whole storage step on a previous app whose storage/common.json is 16 MB: the
// source read and parsed, the launch-at-login preference, the store import into a fresh user-data
// directory with its markers, the completion check and the document written. The destination is
// not the process's own user-data directory, so the store is read back from its file each time
// it is asked: more work than the shell's in-memory store does, never less. (16 MB, not MiB: the
// store read back from another directory's file is capped at 16 MiB, and the keys' namespace
// prefix makes the store a little larger than the namespace file.)
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/env.hpp"
#include "common/ratio_line.hpp"
#include "common/stored_document.hpp"
#include "migration_flow/state.hpp"
#include "migration_flow/steps.hpp"

namespace {

namespace fs = std::filesystem;
namespace mf = vessa::migration_flow;

constexpr std::size_t kCommonBytes = 16'000'000;

struct World {
  fs::path root;
  fs::path source;
  World() {
    std::string pattern = (fs::temp_directory_path() / "vessa-storage-step-bench-XXXXXX").string();
    root = fs::canonical(::mkdtemp(pattern.data()));
    source = root / "Kestro";
    fs::create_directories(source / "storage");
    std::ofstream(source / "storage" / "common.json", std::ios::binary)
        << vessa::bench::stored_document(kCommonBytes);
    std::ofstream(source / "storage" / "default.json", std::ios::binary)
        << R"({"autoLaunchEnabled":"false"})";
    std::ofstream(source / "onboarding.json", std::ios::binary) << R"({"onboarded":true})";
    // The process's own store lives elsewhere: each destination below is a directory of its own.
    fs::create_directories(root / "own");
    ::setenv("KESTRO_USER_DATA_DIR", (root / "own").c_str(), 1);
  }
  ~World() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// The step's mean time in the last run the library settled on.
double g_step_ms = 0;

void BM_StorageStep(benchmark::State& state) {
  static const World world;
  mf::StepEffects effects;
  effects.accessibility = [] { return mf::MigrationAccessibilityStatus{true, true}; };
  effects.apply_auto_launch = [](bool enabled) -> vessa::Result<bool> { return enabled; };
  std::size_t run = 0;
  std::chrono::steady_clock::duration stepping{};
  std::size_t steps = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path destination = world.root / ("user-data-" + std::to_string(run++));
    fs::create_directories(destination);
    mf::MigrationFlowState at_storage;
    at_storage.revision = 1;
    at_storage.status = mf::MigrationFlowStatus::in_progress;
    at_storage.current_step = mf::MigrationFlowStep::storage;
    if (!mf::write_state(destination, at_storage)) {
      state.SkipWithError("cannot write the document");
      break;
    }
    state.ResumeTiming();

    const auto started = std::chrono::steady_clock::now();
    auto advanced =
        mf::advance_locked(destination, world.source, mf::MigrationFlowStep::storage, effects);
    stepping += std::chrono::steady_clock::now() - started;
    ++steps;
    if (!advanced || !advanced->storage_imported) {
      std::fprintf(stderr, "%s\n", advanced ? "not imported" : advanced.error().c_str());
      state.SkipWithError("the storage step failed");
      break;
    }
    benchmark::DoNotOptimize(advanced);

    state.PauseTiming();
    std::error_code ec;
    fs::remove_all(destination, ec);
    state.ResumeTiming();
  }
  if (steps > 0)
    g_step_ms =
        std::chrono::duration<double, std::milli>(stepping).count() / static_cast<double>(steps);
}
BENCHMARK(BM_StorageStep)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // A bound on the step's own time: it has no baseline of its own.
  if (g_step_ms > 0)
    vessa::bench::print_bound("migration_storage_step_16MB", "ms", g_step_ms, 2000);
  return g_step_ms > 0 ? 0 : 1;
}
