/*
 * Samples this process's resident memory through ps and logs it with the uptime from a background
 * thread. The loop logs first and then waits on a condition variable, so a stop request cuts the
 * wait short instead of lasting out the interval. Handle and thread share the flag, mutex and
 * condition variable through a shared_ptr, which lets the handle be moved while the thread keeps
 * using the same state.
 */
#include "observability/metrics.hpp"

#include <chrono>
#include <cstdio>
#include <string>

#include <unistd.h>

#include "base/thread.hpp"
#include "observability/event_log.hpp"
#include "observability/session.hpp"
#include "observability/text.hpp"
#include "system_tools/system_tools.hpp"

namespace vessa::observability {
namespace {

constexpr size_t kOutputLimit = 1024;
constexpr auto kInterval = std::chrono::seconds(60);

bool space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

void metrics_loop(ProcessMetrics::Stop& stop) {
  for (;;) {
    auto rss = current_rss_bytes();
    auto uptime = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::steady_clock::now() - process_started());
    nlohmann::json fields = nlohmann::json::object();
    fields["rssBytes"] = rss ? nlohmann::json(*rss) : nlohmann::json(nullptr);
    fields["uptimeSeconds"] = static_cast<uint64_t>(uptime.count());
    log_event("INFO", "vessa", "process.metrics", std::move(fields));
    // The mutex is taken only after sampling and logging, so stop() can set the flag while ps
    // runs. The predicate is checked before sleeping, which catches a request made during the
    // sample; a timeout yields false and starts the next round.
    std::unique_lock lock(stop.mutex);
    if (stop.wake.wait_for(lock, kInterval, [&] { return stop.requested; })) return;
  }
}

}  // namespace

std::optional<uint64_t> parse_rss_kib(std::string_view output) {
  if (text::to_valid_utf8(output) != output) return std::nullopt;
  while (!output.empty() && space(output.front())) output.remove_prefix(1);
  while (!output.empty() && space(output.back())) output.remove_suffix(1);
  if (!output.empty() && output.front() == '+') output.remove_prefix(1);
  if (output.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : output) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With
    // 1844674407370955161 read so far, a final 5 gives exactly UINT64_MAX and passes, while a
    // final 6 is refused.
    if (value > (UINT64_MAX - static_cast<uint64_t>(c - '0')) / 10) return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  // The conversion to bytes can overflow too; " 2048\n" becomes 2097152.
  if (value > UINT64_MAX / 1024) return std::nullopt;
  return value * 1024;
}

std::optional<uint64_t> current_rss_bytes() {
  system_tools::RunOptions options;
  options.input = std::string();
  options.output_cap = kOutputLimit + 1;
  options.error_cap = kOutputLimit;
  auto ran = system_tools::run(system_tools::Tool::ps,
                               {"-o", "rss=", "-p", std::to_string(::getpid())}, options);
  if (!ran || !ran->status.success() || ran->output.total > kOutputLimit) return std::nullopt;
  return parse_rss_kib(ran->output.bytes);
}

ProcessMetrics& ProcessMetrics::operator=(ProcessMetrics&& other) noexcept {
  if (this != &other) {
    // The old thread must be joined while stop_ still belongs to it, before both members are
    // replaced.
    stop();
    stop_ = std::move(other.stop_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

ProcessMetrics::~ProcessMetrics() {
  stop();
}

void ProcessMetrics::stop() {
  // A default-made handle has a null stop_, so this return must come before the dereference.
  if (!thread_.joinable()) return;
  {
    // Without the mutex, the flag could change between the loop's predicate check and its sleep;
    // the notification would be lost and join would wait out the interval.
    std::lock_guard lock(stop_->mutex);
    stop_->requested = true;
  }
  stop_->wake.notify_all();
  (void)thread_.join();
}

ProcessMetrics start_process_metrics() {
  ProcessMetrics metrics;
  auto stop = std::make_shared<ProcessMetrics::Stop>();
  auto thread = base::spawn_thread({.name = "kestro-process-metrics", .stack_size = std::nullopt},
                                   [stop] { metrics_loop(*stop); });
  if (!thread) {
    std::string line = "[observability] failed to start metrics thread: " + thread.error() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return metrics;
  }
  metrics.stop_ = std::move(stop);
  metrics.thread_ = std::move(*thread);
  return metrics;
}

}  // namespace vessa::observability
