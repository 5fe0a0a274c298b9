#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/thread.hpp"

namespace vessa::observability {

// The thread "kestro-process-metrics": one "process.metrics" event at once and then 60 s after
// the end of each sample, until its handle goes. The handle stops the thread and joins it (at
// most one sample in flight), so whoever owns it decides that no record is written after the
// sinks it writes to (the event log, error reporting) have closed.
class ProcessMetrics {
 public:
  ProcessMetrics() = default;
  ProcessMetrics(ProcessMetrics&&) noexcept = default;
  ProcessMetrics& operator=(ProcessMetrics&& other) noexcept;
  ProcessMetrics(const ProcessMetrics&) = delete;
  ProcessMetrics& operator=(const ProcessMetrics&) = delete;
  ~ProcessMetrics();

  // Whether the thread runs.
  [[nodiscard]] bool running() const { return thread_.joinable(); }

  struct Stop {
    std::mutex mutex;
    std::condition_variable wake;
    bool requested = false;
  };

 private:
  friend ProcessMetrics start_process_metrics();
  void stop();

  std::shared_ptr<Stop> stop_;
  base::JoinHandle<void> thread_;
};

// Starts the thread; when it cannot be started, "[observability] failed to start metrics
// thread: {}" goes to standard error and the handle runs nothing.
ProcessMetrics start_process_metrics();

// The resident set size of this process in bytes, as the platform's ps reports it (kibibytes);
// none when ps cannot be run, fails, or prints something other than one number.
std::optional<uint64_t> current_rss_bytes();

// The reading of ps's output: trimmed, digits with an optional leading "+", times 1024.
std::optional<uint64_t> parse_rss_kib(std::string_view output);

}  // namespace vessa::observability
