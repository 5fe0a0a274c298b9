// replace_file against the bare sequence in plain C: write, fsync, rename, fsync of the directory.
// Each iteration runs both, alternating, so the machine's noise falls on both alike; the counter
// "ratio" is replace_file's time over the baseline's (goal: at most 1.10).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "common/benchmark_main.hpp"
#include "filesystem/replace_file.hpp"

namespace {

using Clock = std::chrono::steady_clock;

void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  // write may take only part of the buffer, so the loop resumes at `done`. A return of 0 aborts as
  // an error does, since it would otherwise leave `done` unchanged and spin forever.
  while (done < bytes.size()) {
    ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote <= 0) std::abort();
    done += static_cast<std::size_t>(wrote);
  }
}

// The steps are in the order durability needs: the bytes are flushed before the rename gives them
// the destination's name, and the directory is flushed last because the rename is a change to the
// directory.
void bare_c(const char* temporary, const char* destination, const char* directory,
            const std::string& bytes) {
  int fd = ::open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  write_all(fd, bytes);
  if (::fsync(fd) != 0) std::abort();
  ::close(fd);
  if (::rename(temporary, destination) != 0) std::abort();
  int dir = ::open(directory, O_RDONLY | O_CLOEXEC);
  if (::fsync(dir) != 0) std::abort();
  ::close(dir);
}

void with_replace_file(const std::filesystem::path& temporary,
                       const std::filesystem::path& destination, const std::string& bytes) {
  // Same flags and mode as the bare side. There is no fsync before the close here, so any flushing
  // is left to replace_file and counted in its time.
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  write_all(fd, bytes);
  ::close(fd);
  if (!vessa::filesystem::replace_file(temporary, destination)) std::abort();
}

void BM_ReplaceFileVsBareC(benchmark::State& state) {
  const std::string bytes(static_cast<std::size_t>(state.range(0)), 'x');
  char pattern[] = "/tmp/vessa-bench-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(pattern);
  auto temporary = dir / "doc.tmp";
  auto destination = dir / "doc.json";
  Clock::duration baseline{}, candidate{};
  // Both sides share the two paths. The rename uses up the temporary name, so the next side
  // creates it afresh, and after the very first rename each one lands on an existing destination.
  for (auto _ : state) {
    auto t0 = Clock::now();
    bare_c(temporary.c_str(), destination.c_str(), dir.c_str(), bytes);
    auto t1 = Clock::now();
    with_replace_file(temporary, destination, bytes);
    auto t2 = Clock::now();
    baseline += t1 - t0;
    candidate += t2 - t1;
  }
  std::filesystem::remove_all(dir);
  using us = std::chrono::duration<double, std::micro>;
  double n = static_cast<double>(state.iterations());
  state.counters["bare_c_us"] = us(baseline).count() / n;
  state.counters["replace_file_us"] = us(candidate).count() / n;
  // The totals are divided directly because both sides ran the same number of iterations.
  state.counters["ratio"] = us(candidate).count() / us(baseline).count();
  vessa::bench::recorded_ratios().record(
      state.range(0) == 1024 ? "replace_file_1KiB/bare_c" : "replace_file_1MiB/bare_c", "us",
      us(candidate).count() / n, us(baseline).count() / n, vessa::bench::at_most(1.10));
}

}  // namespace

BENCHMARK(BM_ReplaceFileVsBareC)
    ->Arg(1024)
    ->Arg(1024 * 1024)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(1.0);

VESSA_BENCHMARK_MAIN_WITH_RATIOS();
