#pragma once

// What the benchmarks of a large page event share: the event's sending timed on its own (the
// check of what the page got and its fresh document between rounds are left out), one `dump()`
// of the same payload as the baseline measured in the same run, and their ratio printed once the
// run is over (common/ratio_line.hpp).

#include <benchmark/benchmark.h>

#include <chrono>

#include "common/ratio_line.hpp"

namespace vessa::bench {

// The mean time of one `send()` in nanoseconds (0 once the benchmark was skipped); `send` answers
// a status (its error skips the benchmark with the text). After each round, untimed, `delivered()`
// must answer 1 (the events the page holds) and `renew()` gives the page a fresh document for the
// next.
template <typename Send, typename Delivered, typename Renew>
double mean_send_ns(benchmark::State& state, Send&& send, Delivered&& delivered, Renew&& renew) {
  std::chrono::steady_clock::duration spent{};
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto sent = send();
    spent += std::chrono::steady_clock::now() - start;
    if (!sent) state.SkipWithError(sent.error().c_str());
    state.PauseTiming();
    if (delivered() != 1) state.SkipWithError("the page did not get the event once");
    renew();
    state.ResumeTiming();
  }
  if (state.error_occurred()) return 0;
  return std::chrono::duration<double, std::nano>(spent).count() /
         static_cast<double>(state.iterations());
}

// The mean time of one `payload.dump()` in nanoseconds.
template <typename Json>
double mean_dump_ns(benchmark::State& state, const Json& payload) {
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto text = payload.dump();
    benchmark::DoNotOptimize(text);
  }
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
             .count() /
         static_cast<double>(state.iterations());
}

// Prints the RATIO line of `name` (send / dump, in ms, goal at most 2) when the program ends, from
// the last measure of each (none without both measured).
class RatioAtExit {
 public:
  explicit RatioAtExit(const char* name) : name_(name) {}
  RatioAtExit(const RatioAtExit&) = delete;
  RatioAtExit& operator=(const RatioAtExit&) = delete;
  ~RatioAtExit() {
    if (send_ns <= 0 || dump_ns <= 0) return;
    print_ratio(name_, "ms", send_ns / 1e6, dump_ns / 1e6, at_most(2));
  }
  double send_ns = 0;
  double dump_ns = 0;

 private:
  const char* name_;
};

}  // namespace vessa::bench
