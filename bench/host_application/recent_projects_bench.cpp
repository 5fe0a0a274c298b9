// The recent-project scan of Premiere Pro over one 16 MiB preference file (every reference found,
// its file looked up) against `grep -Eo` with the same pattern over the same file. Each iteration
// runs both, alternating, so the machine's noise falls on both alike; the counter "ratio" is the
// scan's time over grep's (goal: at most 1.5). Growth row: the scan over files of 160 KiB,
// 1.6 MiB and 16 MiB, the time per KiB at the largest over that at the smallest.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "base/env.hpp"
#include "common/benchmark_main.hpp"
#include "host_application/recent_projects.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// grep -E has no \d; [0-9] is the same ASCII class.
constexpr const char* kGrepPattern =
    "<BE\\.Prefs\\.MRU\\.Document\\.[0-9]+>([^<]{1,4096})</BE\\.Prefs\\.MRU\\.Document\\.[0-9]+>";

void run_grep(const std::string& file) {
  pid_t child = ::fork();
  if (child == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    if (null < 0 || ::dup2(null, 1) < 0) ::_exit(127);
    ::execl("/usr/bin/grep", "grep", "-Eo", kGrepPattern, file.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    std::abort();
  }
}

// Preference lines of the usual shape, with a most-recently-used entry every 4096 lines, up to
// exactly `size` bytes (16 MiB, the most the scan reads, unless told).
std::string preference_text(const fs::path& projects,
                            std::size_t size = vessa::host_application::kMaxFileBytes) {
  std::string text;
  text.reserve(size);
  for (std::size_t line = 0; text.size() < size; ++line) {
    if (line % 4096 == 0) {
      auto n = std::to_string(line / 4096);
      text += "<BE.Prefs.MRU.Document." + n + ">" + (projects / ("p" + n + ".prproj")).string() +
              "</BE.Prefs.MRU.Document." + n + ">\n";
    } else {
      auto n = std::to_string(line);
      text += "<BE.Prefs.Panel.Layout." + n + ">workspace-" + n + " 0 1 0.5 true</BE.Prefs.Panel" +
              ".Layout." + n + ">\n";
    }
  }
  text.resize(size - 1);
  text += '\n';
  return text;
}

// A home with Premiere Pro's preference file of `size` bytes and the projects it names; answers
// the folder and the file.
std::pair<fs::path, fs::path> make_home(std::size_t size = vessa::host_application::kMaxFileBytes) {
  char pattern[] = "/tmp/vessa-recent-bench-XXXXXX";
  const fs::path dir = fs::canonical(::mkdtemp(pattern));
  const fs::path profile = dir / "home/Documents/Adobe/Premiere Pro/25.0/Profile-1";
  fs::create_directories(profile);
  fs::create_directories(dir / "projects");
  for (int i = 0; i < 64; ++i) {
    std::ofstream(dir / "projects" / ("p" + std::to_string(i) + ".prproj")) << "project";
  }
  const auto prefs = profile / "Adobe Premiere Pro Prefs";
  std::ofstream(prefs, std::ios::binary) << preference_text(dir / "projects", size);
  vessa::base::env::set("HOME", (dir / "home").string());
  return {dir, prefs};
}

void BM_RecentProjectScanVsGrep(benchmark::State& state) {
  const auto [dir, prefs] = make_home();
  Clock::duration baseline{}, candidate{};
  std::size_t found = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    run_grep(prefs.string());
    auto t1 = Clock::now();
    auto projects = vessa::host_application::recent_projects(vessa::adobe::AdobeHost::premiere_pro);
    auto t2 = Clock::now();
    if (!projects) std::abort();
    found = projects->size();
    baseline += t1 - t0;
    candidate += t2 - t1;
  }
  fs::remove_all(dir);
  using ms = std::chrono::duration<double, std::milli>;
  double n = static_cast<double>(state.iterations());
  state.counters["projects"] = static_cast<double>(found);
  state.counters["grep_ms"] = ms(baseline).count() / n;
  state.counters["scan_ms"] = ms(candidate).count() / n;
  state.counters["ratio"] = ms(candidate).count() / ms(baseline).count();
  vessa::bench::recorded_ratios().record("recent_project_scan/grep", "ms",
                                         ms(candidate).count() / n, ms(baseline).count() / n,
                                         vessa::bench::at_most(1.5));
}

// Growth: the scan over a file of state.range(0) bytes.
void BM_RecentProjectScanGrowth(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto [dir, prefs] = make_home(size);
  Clock::duration spent{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto projects = vessa::host_application::recent_projects(vessa::adobe::AdobeHost::premiere_pro);
    spent += Clock::now() - t0;
    if (!projects) std::abort();
    benchmark::DoNotOptimize(projects);
  }
  fs::remove_all(dir);
  vessa::bench::recorded_ratios().record_growth(
      "recent_project_scan_growth_16MiB/160KiB", "us/KiB", static_cast<double>(size) / 1024,
      std::chrono::duration<double, std::micro>(spent).count() /
          static_cast<double>(state.iterations()));
}

}  // namespace

BENCHMARK(BM_RecentProjectScanVsGrep)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RecentProjectScanGrowth)
    ->Arg(160 * 1024)
    ->Arg(1600 * 1024)
    ->Arg(static_cast<std::int64_t>(vessa::host_application::kMaxFileBytes))
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5);
VESSA_BENCHMARK_MAIN_WITH_RATIOS();
