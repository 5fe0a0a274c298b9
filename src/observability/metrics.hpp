#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vessa::observability {

// Starts the detached thread "kestro-process-metrics": one "process.metrics" event at once and
// then 60 s after the end of each sample, for the life of the process.
void start_process_metrics();

// The resident set size of this process in bytes, as the platform's ps reports it (kibibytes);
// none when ps cannot be run, fails, or prints something other than one number.
std::optional<uint64_t> current_rss_bytes();

// The reading of ps's output: trimmed, digits with an optional leading "+", times 1024.
std::optional<uint64_t> parse_rss_kib(std::string_view output);

}  // namespace vessa::observability
