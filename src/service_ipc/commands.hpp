#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/executor.hpp"
#include "base/json.hpp"

namespace vessa::service_ipc::commands {

// A page answer: the success value, or the rejection value (a JSON string, or a structured
// error where the command defines one).
using CommandAnswer = tl::expected<base::json::Json, base::json::Json>;

// host_server_request: the main window only ("service IPC is restricted to the main window"),
// then the request id and the route are checked; "host.request.started" and
// "host.request.finished" are logged around one request to the host server, which runs on the
// blocking pool. A worker that cannot be joined answers "host IPC worker failed: {}".
CommandAnswer host_server_request(base::Executor& executor, std::string_view window_label,
                                  const std::string& request_id, const std::string& route_name,
                                  const base::json::Json& args);

// compute_request: "startTask" fails with the structured ServiceIpcError, every other event with
// a text. Logged as "compute.request.started" / "compute.request.finished".
CommandAnswer compute_request(base::Executor& executor, std::string_view window_label,
                              const std::string& request_id, const std::string& event,
                              const base::json::Json& args);

}  // namespace vessa::service_ipc::commands
