#include "service_commands/commands.hpp"

#include "service_commands/service_commands.hpp"
#include "service_ipc/commands.hpp"

namespace vessa::service_commands {
namespace {

using base::json::Json;
using command_table::Answer;
using command_table::CommandCall;

// The dispatcher has read and type-checked every parameter before a body runs.
std::string text_arg(const CommandCall& call, std::string_view key) {
  return call.arg<std::string>(key).value();
}

}  // namespace

Status register_commands(command_table::Dispatcher& dispatcher, CommandDeps deps) {
  auto executor = deps.executor;
  auto supervisor = deps.supervisor;
  dispatcher.declare_state("ServiceSupervisor", [supervisor] { return supervisor != nullptr; });
  struct Entry {
    const char* name;
    command_table::CommandBody body;
  };
  Entry entries[] = {
      {"host_server_request",
       [executor](const CommandCall& call) -> Answer {
         return service_ipc::commands::host_server_request(
             *executor, call.window().label, text_arg(call, "requestId"),
             text_arg(call, "routeName"), call.args().value("args", Json()));
       }},
      {"compute_request",
       [executor](const CommandCall& call) -> Answer {
         return service_ipc::commands::compute_request(
             *executor, call.window().label, text_arg(call, "requestId"), text_arg(call, "event"),
             call.args().value("args", Json()));
       }},
      {"service_start",
       [executor, supervisor](const CommandCall& call) -> Answer {
         return service_start(*executor, supervisor, call.window().label, text_arg(call, "kind"));
       }},
      {"service_stop",
       [executor, supervisor](const CommandCall& call) -> Answer {
         return service_stop(*executor, supervisor, call.window().label, text_arg(call, "kind"));
       }},
      {"service_status",
       [executor, supervisor](const CommandCall& call) -> Answer {
         return service_status(*executor, supervisor, call.window().label, text_arg(call, "kind"));
       }},
  };
  for (auto& entry : entries) {
    if (auto registered = dispatcher.register_body(entry.name, std::move(entry.body));
        !registered) {
      return registered;
    }
  }
  return ok();
}

}  // namespace vessa::service_commands
