#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/json.hpp"

namespace vessa::service_ipc::commands {

// A page answer: the success value, or the rejection value (a JSON string, or a structured
// error where the command defines one).
using CommandAnswer = tl::expected<base::json::Json, base::json::Json>;

// A request past its checks. `run` is the blocking part (the request to the service, then its
// "….request.finished" record) and answers the call; it belongs on the blocking pool. When `run`
// fails or never runs, `worker_failure` answers where the request has an answer of its own for
// that; otherwise the command's worker-failure text does.
struct Request {
  std::function<CommandAnswer()> run;
  std::optional<base::json::Json> worker_failure;
};

// The refusal of a request that did not pass its checks, or the request to run.
using Checked = tl::expected<Request, base::json::Json>;

// host_server_request: the main window only ("service IPC is restricted to the main window"),
// then the request id and the route are checked. Past the checks "host.request.started" is
// logged at once and "host.request.finished" by `run`, after its one request to the host server.
Checked host_server_request(std::string_view window_label, std::string request_id,
                            std::string route_name, base::json::Json args);

// compute_request: "startTask" is refused with the structured ServiceIpcError and answers a
// failed worker with "service IPC unavailable"; every other event is refused with a text and
// leaves a failed worker to the command's text. Logged as "compute.request.started" /
// "compute.request.finished".
Checked compute_request(std::string_view window_label, std::string request_id, std::string event,
                        base::json::Json args);

}  // namespace vessa::service_ipc::commands
