// copyFileSync of a 256 MiB file through the page's file emulation (intake, the renderer file
// policy, the copy through directory descriptors) against the system's `cp` of the same file.
// Each iteration runs both, alternating, so the machine's noise falls on both alike; the counter
// "ratio" is the emulation's time over cp's (goal: at most 1.3).

#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/env.hpp"
#include "common/benchmark_main.hpp"
#include "preload/filesystem/filesystem.hpp"

namespace {

using Clock = std::chrono::steady_clock;

void run_cp(const std::string& from, const std::string& to) {
  pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/cp", "cp", from.c_str(), to.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    std::abort();
  }
}

void BM_CopyThroughEmulationVsCp(benchmark::State& state) {
  char pattern[] = "/tmp/vessa-copy-bench-XXXXXX";
  std::filesystem::path dir = std::filesystem::canonical(::mkdtemp(pattern));
  std::filesystem::create_directories(dir / "user-data");
  vessa::base::env::set("KESTRO_USER_DATA_DIR", (dir / "user-data").string());
  const std::string source = (dir / "source.bin").string();
  {
    std::ofstream out(source, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 % 251);
    for (int i = 0; i < 256; ++i)
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  const std::string by_cp = (dir / "by-cp.bin").string();
  const std::string by_emulation = (dir / "by-emulation.bin").string();
  Clock::duration baseline{}, candidate{};
  for (auto _ : state) {
    std::filesystem::remove(by_cp);
    std::filesystem::remove(by_emulation);
    auto t0 = Clock::now();
    run_cp(source, by_cp);
    auto t1 = Clock::now();
    if (!vessa::preload::filesystem::fs_command("copyFileSync", {source, by_emulation}))
      std::abort();
    auto t2 = Clock::now();
    baseline += t1 - t0;
    candidate += t2 - t1;
  }
  std::filesystem::remove_all(dir);
  using ms = std::chrono::duration<double, std::milli>;
  double n = static_cast<double>(state.iterations());
  state.counters["cp_ms"] = ms(baseline).count() / n;
  state.counters["emulation_ms"] = ms(candidate).count() / n;
  state.counters["ratio"] = ms(candidate).count() / ms(baseline).count();
  vessa::bench::recorded_ratios().record("copy_file_sync/cp", "ms", ms(candidate).count() / n,
                                         ms(baseline).count() / n, vessa::bench::at_most(1.3));
}

}  // namespace

BENCHMARK(BM_CopyThroughEmulationVsCp)->Unit(benchmark::kMillisecond)->Iterations(5);
VESSA_BENCHMARK_MAIN_WITH_RATIOS();
