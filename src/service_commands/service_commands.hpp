#pragma once

#include <functional>
#include <string_view>

#include <tl/expected.hpp>

#include "service_ipc/commands.hpp"
#include "services/shared.hpp"

namespace vessa::service_commands {

using service_ipc::commands::CommandAnswer;

// A service command past its checks. `run` is its blocking part: it locks the supervisor
// ("service supervisor poisoned"), does the work and answers; it belongs on the blocking pool.
// `worker_failed`, where set, is what a `run` that fails or never runs leaves behind besides the
// command's worker-failure answer.
struct ServiceWork {
  std::function<CommandAnswer(services::SharedSupervisor&)> run;
  std::function<void()> worker_failed;
};

// The refusal of a command that did not pass its checks, or its work.
using Checked = tl::expected<ServiceWork, base::json::Json>;

// The page's control of the two services. Each checks the window, then parses `kind`.
//   service_start   main or choice-ring  {"connected","success"}  writes "[services] …" lines
//   service_stop    main                 {"connected":false,"success":true}
//   service_status  main or choice-ring  {"connected"}
// service_start writes its "startup requested" line once the checks pass, and its "succeeded" or
// "failed" line when the work ends, however it ends.
Checked service_start(std::string_view window_label, std::string_view kind);
Checked service_stop(std::string_view window_label, std::string_view kind);
Checked service_status(std::string_view window_label, std::string_view kind);

}  // namespace vessa::service_commands
