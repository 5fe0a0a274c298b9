#include "service_ipc/commands.hpp"

#include <chrono>

#include <fmt/format.h>

#include "observability/event_log.hpp"
#include "service_ipc/errors.hpp"
#include "service_ipc/transport.hpp"
#include "service_ipc/validation.hpp"

namespace vessa::service_ipc::commands {
namespace {

using base::json::Json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kMainWindowOnly = "service IPC is restricted to the main window";

tl::unexpected<Json> reject(const std::string& text) {
  return tl::unexpected<Json>(Json(text));
}
tl::unexpected<Json> reject(const ServiceIpcError& error) {
  return tl::unexpected<Json>(error.to_json());
}

std::int64_t elapsed_ms(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

}  // namespace

CommandAnswer host_server_request(base::Executor& executor, std::string_view window_label,
                                  const std::string& request_id, const std::string& route_name,
                                  const Json& args) {
  if (window_label != "main") return reject(std::string(kMainWindowOnly));
  if (auto valid = validation::validate_request_id(request_id); !valid)
    return reject(valid.error());
  if (auto valid = validation::validate_route(route_name); !valid) return reject(valid.error());
  auto start = Clock::now();
  observability::log_event("INFO", "vessa", "host.request.started",
                           {{"requestId", request_id}, {"route", route_name}});
  auto task = executor.spawn_blocking([request_id, route_name, args] {
    return transport::request_with_id(services::ServiceKind::HostServer, request_id, route_name,
                                      args);
  });
  auto joined = task.get();
  if (!joined) return reject(fmt::format("host IPC worker failed: {}", joined.error()));
  Result<Json>& result = *joined;
  observability::log_event(result ? "INFO" : "WARN", "vessa", "host.request.finished",
                           {{"durationMs", elapsed_ms(start)},
                            {"requestId", request_id},
                            {"route", route_name},
                            {"success", result.has_value()}});
  if (!result) return reject(result.error());
  return std::move(*result);
}

CommandAnswer compute_request(base::Executor& executor, std::string_view window_label,
                              const std::string& request_id, const std::string& event,
                              const Json& args) {
  const bool start_task = event == "startTask";
  if (window_label != "main") {
    if (start_task) return reject(ServiceIpcError::protocol_invalid());
    return reject(std::string(kMainWindowOnly));
  }
  for (auto valid :
       {validation::validate_request_id(request_id), validation::validate_compute_event(event)}) {
    if (!valid) {
      if (start_task) return reject(ServiceIpcError::protocol_invalid());
      return reject(valid.error());
    }
  }
  auto start = Clock::now();
  observability::log_event("INFO", "vessa", "compute.request.started",
                           {{"requestId", request_id}, {"event", event}});
  auto task = executor.spawn_blocking([start_task, request_id, event, args]() -> CommandAnswer {
    if (start_task) {
      auto answer = transport::request_compute_start_task_with_id_timeout(
          request_id, args, transport::kStartTaskReadTimeoutSeconds);
      if (!answer) return reject(answer.error());
      return std::move(*answer);
    }
    auto answer =
        transport::request_with_id(services::ServiceKind::ComputeRouter, request_id, event, args);
    if (!answer) return reject(answer.error());
    return std::move(*answer);
  });
  auto joined = task.get();
  if (!joined) {
    if (start_task) return reject(ServiceIpcError::service_ipc_unavailable());
    return reject(fmt::format("compute IPC worker failed: {}", joined.error()));
  }
  CommandAnswer& result = *joined;
  observability::log_event(result ? "INFO" : "WARN", "vessa", "compute.request.finished",
                           {{"durationMs", elapsed_ms(start)},
                            {"event", event},
                            {"requestId", request_id},
                            {"success", result.has_value()}});
  return std::move(result);
}

}  // namespace vessa::service_ipc::commands
