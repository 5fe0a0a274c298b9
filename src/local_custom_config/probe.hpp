#pragma once

// Asks every URL of a validated document whether it answers: ordinary overrides with a HEAD
// request, compute entries (schema-2 `computes`, and schema-1 "runtime:compute:" overrides) with
// a GET of their task router document. One result per entry, disabled ones included, in document
// order (overrides, then computes). Entries are probed in batches of eight threads; a batch
// starts when the one before it has ended. A thread that throws contributes "Probe worker
// panicked" for its own entry; a thread the system refuses to start fails the probe as a whole
// (an exception the caller's job reports).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "local_custom_config/model/model.hpp"
#include "net/net.hpp"

namespace vessa::local_custom_config::probe {

using model::Json;

inline constexpr std::size_t kBatchSize = 8;
inline constexpr std::uint64_t kMaxTaskRouterBytes = 1'048'576;

enum class LocalResourceFamily { adobe, api, compute, front, resource, updater };
enum class LocalResourceProbeStatus { disabled, reachable, unreachable };

std::string_view to_string(LocalResourceFamily family);
std::string_view to_string(LocalResourceProbeStatus status);

struct LocalResourceProbeResult {
  std::optional<std::string> cause;
  std::optional<std::string> content_type;
  LocalResourceFamily family = LocalResourceFamily::resource;
  std::optional<std::uint16_t> http_status;
  LocalResourceProbeStatus status = LocalResourceProbeStatus::unreachable;
  std::string target;
  std::string url;
  bool operator==(const LocalResourceProbeResult&) const = default;
};
Json to_json(const LocalResourceProbeResult& result);
Json to_json(const std::vector<LocalResourceProbeResult>& results);

LocalResourceFamily resource_family(std::string_view target);
bool is_task_router(const Json& value, std::string_view expected_scope);
std::string request_error_cause(const net::Error& error, std::chrono::milliseconds timeout);

LocalResourceProbeResult disabled_probe_result(std::string target, std::string url,
                                               LocalResourceFamily family);
LocalResourceProbeResult unreachable_probe_result(std::string target, std::string url,
                                                  LocalResourceFamily family, std::string cause);
LocalResourceProbeResult probe_worker_panic_result(std::string target, std::string url,
                                                   LocalResourceFamily family);
LocalResourceProbeResult invalid_task_router_result(std::string target, std::string url,
                                                    std::optional<std::string> content_type,
                                                    std::optional<std::uint16_t> http_status,
                                                    std::string cause);

LocalResourceProbeResult probe_one(const model::LocalCustomResource& resource,
                                   const net::Client& client, std::chrono::milliseconds timeout);
LocalResourceProbeResult probe_compute_task_router(const std::string& target,
                                                   const std::string& url, bool enabled,
                                                   const std::string& scope,
                                                   const net::Client& client,
                                                   std::chrono::milliseconds timeout);
LocalResourceProbeResult probe_v2_compute(const model::LocalCustomCompute& compute,
                                          const net::Client& client,
                                          std::chrono::milliseconds timeout);

// Fault seams for tests: a hook run at the start of each probe thread (it may throw), and one
// asked before each thread is started (an error text stands for the system refusing it).
struct ProbeFaults {
  std::function<void(std::string_view target)> on_worker_start;
  std::function<Status()> before_spawn;
};

// Throws std::runtime_error when a probe thread cannot be started.
Result<std::vector<LocalResourceProbeResult>> probe_local_custom_resources(
    const model::LocalCustomConfig& config, std::chrono::milliseconds timeout,
    const ProbeFaults& faults = {});

}  // namespace vessa::local_custom_config::probe
