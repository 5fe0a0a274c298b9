// One validation pass of a staged CEP extension holding 100,000 entries (the largest candidate
// that passes) against `find -P` walking the same tree. Each iteration runs both, alternating, so
// the machine's noise falls on both alike; the counter "ratio" is the validation's time over
// find's (goal: at most 1.5).

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "cep_extension_install/cep_extension_install.hpp"
#include "common/benchmark_main.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

void run_find(const std::string& root) {
  pid_t child = ::fork();
  if (child == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0) ::_exit(126);
    ::execl("/usr/bin/find", "find", "-P", root.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    std::abort();
  }
}

// The manifest folder and file, then folders of 1,000 entries (the folder and 999 files).
void make_candidate(const fs::path& candidate) {
  fs::create_directories(candidate / "CSXS");
  std::ofstream(candidate / "CSXS" / "manifest.xml") << "<ExtensionManifest/>";
  std::size_t made = 2;
  for (std::size_t folder = 0; made < vessa::cep_extension_install::kMaxStagedEntries; ++folder) {
    auto dir = candidate / ("d" + std::to_string(folder));
    fs::create_directory(dir);
    ++made;
    for (std::size_t i = 0; i < 999 && made < vessa::cep_extension_install::kMaxStagedEntries;
         ++i, ++made) {
      int fd = ::open((dir / std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      if (fd < 0) std::abort();
      ::close(fd);
    }
  }
}

void BM_ValidationVsFind(benchmark::State& state) {
  char pattern[] = "/tmp/vessa-cep-bench-XXXXXX";
  fs::path dir = fs::canonical(::mkdtemp(pattern));
  const fs::path candidate = dir / "candidate";
  make_candidate(candidate);
  Clock::duration baseline{}, measured{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    run_find(candidate.string());
    auto t1 = Clock::now();
    if (!vessa::cep_extension_install::assert_staged_extension_is_valid(candidate)) std::abort();
    auto t2 = Clock::now();
    baseline += t1 - t0;
    measured += t2 - t1;
  }
  fs::remove_all(dir);
  using ms = std::chrono::duration<double, std::milli>;
  double n = static_cast<double>(state.iterations());
  state.counters["find_ms"] = ms(baseline).count() / n;
  state.counters["validation_ms"] = ms(measured).count() / n;
  state.counters["ratio"] = ms(measured).count() / ms(baseline).count();
  vessa::bench::recorded_ratios().record("validation/find", "ms", ms(measured).count() / n,
                                         ms(baseline).count() / n, vessa::bench::at_most(1.5));
}

}  // namespace

BENCHMARK(BM_ValidationVsFind)->Unit(benchmark::kMillisecond)->Iterations(5);
VESSA_BENCHMARK_MAIN_WITH_RATIOS();
