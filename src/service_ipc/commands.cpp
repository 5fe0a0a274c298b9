/*
 * Checks page requests for the host server and the compute router, and packages those that pass as
 * closures for later blocking execution. Control runs in two phases: the checks and the "started"
 * record happen in the caller, while the transport call and the "finished" record happen in `run`.
 * The request id appears in both records and ties them together. Compute requests split further on
 * "startTask", whose refusals are structured errors instead of texts.
 */
#include "service_ipc/commands.hpp"

#include <chrono>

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

// Measured on steady_clock, so a change of the system time can't distort a duration or make it
// negative.
std::int64_t elapsed_ms(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

}  // namespace

Checked host_server_request(std::string_view window_label, std::string request_id,
                            std::string route_name, Json args) {
  if (window_label != "main") return reject(std::string(kMainWindowOnly));
  if (auto valid = validation::validate_request_id(request_id); !valid)
    return reject(valid.error());
  if (auto valid = validation::validate_route(route_name); !valid) return reject(valid.error());
  // The duration counts from here, so it includes the wait for a blocking-pool thread.
  auto start = Clock::now();
  // Must stay ahead of the closure below, which moves request_id and route_name out of the
  // parameters.
  observability::log_event("INFO", "vessa", "host.request.started",
                           {{"requestId", request_id}, {"route", route_name}});
  Request request;
  request.run = [start, request_id = std::move(request_id), route_name = std::move(route_name),
                 args = std::move(args)]() -> CommandAnswer {
    auto result =
        transport::request_with_id(services::ServiceKind::HostServer, request_id, route_name, args);
    // Logged before the answer is moved out, and for failures too, so a transport call that
    // returns always leaves a finished record. The arguments and the error itself are not part of
    // it.
    observability::log_event(result ? "INFO" : "WARN", "vessa", "host.request.finished",
                             {{"durationMs", elapsed_ms(start)},
                              {"requestId", request_id},
                              {"route", route_name},
                              {"success", result.has_value()}});
    if (!result) return reject(result.error());
    return std::move(*result);
  };
  return request;
}

Checked compute_request(std::string_view window_label, std::string request_id, std::string event,
                        Json args) {
  // Decided before any check, because even the window refusal depends on it, and before `event` is
  // moved into the closure.
  const bool start_task = event == "startTask";
  if (window_label != "main") {
    if (start_task) return reject(ServiceIpcError::protocol_invalid());
    return reject(std::string(kMainWindowOnly));
  }
  // Both validators run before the loop starts, and the loop reports the first failure in list
  // order. With a bad id and a bad event, the refusal is the one for the id.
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
  Request request;
  // Prepared now because it is needed when `run` can't produce an answer. Other events leave it
  // empty.
  if (start_task) request.worker_failure = ServiceIpcError::service_ipc_unavailable().to_json();
  request.run = [start, start_task, request_id = std::move(request_id), event = std::move(event),
                 args = std::move(args)]() -> CommandAnswer {
    // Both branches fold their outcome into this one value, so the finished record below is
    // written in a single place for either kind of event.
    CommandAnswer result;
    if (start_task) {
      auto answer = transport::request_compute_start_task_with_id_timeout(
          request_id, args, transport::kStartTaskReadTimeoutSeconds);
      if (answer) {
        result = std::move(*answer);
      } else {
        result = reject(answer.error());
      }
    } else {
      auto answer =
          transport::request_with_id(services::ServiceKind::ComputeRouter, request_id, event, args);
      if (answer) {
        result = std::move(*answer);
      } else {
        result = reject(answer.error());
      }
    }
    observability::log_event(result ? "INFO" : "WARN", "vessa", "compute.request.finished",
                             {{"durationMs", elapsed_ms(start)},
                              {"event", event},
                              {"requestId", request_id},
                              {"success", result.has_value()}});
    return result;
  };
  return request;
}

}  // namespace vessa::service_ipc::commands
