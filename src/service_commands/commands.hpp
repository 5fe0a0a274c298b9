#pragma once

#include <memory>

#include "base/result.hpp"
#include "command_table/commands.hpp"
#include "command_table/dispatcher.hpp"
#include "external_app/state.hpp"
#include "service_commands/manager_restart.hpp"
#include "service_ipc/host_connection.hpp"
#include "services/shared.hpp"

// The supervisor state the service commands receive (and any other family's commands that take
// `ServiceSupervisor`): the shell's one shared supervisor.
template <>
struct vessa::command_table::StateType<vessa::command_table::states::ServiceSupervisor> {
  using type = vessa::services::SharedSupervisor;
};

template <>
struct vessa::command_table::StateType<vessa::command_table::states::ExternalAppState> {
  using type = vessa::external_app::ExternalAppState;
};
template <>
struct vessa::command_table::StateType<vessa::command_table::states::HostConnectionState> {
  using type = vessa::service_ipc::HostConnectionState;
};

namespace vessa::service_commands {

struct Deps {
  // The shell's supervisor; null while it is not managed (the supervisor commands then answer
  // the table's "state not managed" text).
  std::shared_ptr<services::SharedSupervisor> supervisor;
  // The external-app bridge's state (shared with the socket server) and the host connection
  // memory; null while not managed, as above.
  std::shared_ptr<external_app::ExternalAppState> external_app;
  std::shared_ptr<service_ipc::HostConnectionState> host_connections;
  // Page events to every window (the application handle). host_is_connected and
  // renderer_reconnect_requested are registered only with it.
  std::shared_ptr<external_app::ExternalEventEmitter> page_events;
  // The Premiere manager bootstrap; trigger_manager_extension_restart is registered only with it.
  std::shared_ptr<ManagerBootstrap> manager_bootstrap;
};

// Provides the supervisor, external-app and host connection states and registers
// host_server_request, compute_request, compute_inspect_task, service_start, service_stop,
// service_status, external_app_respond, external_app_claim_display_zerkas,
// external_app_ack_display_zerka and, with their dependencies, host_is_connected,
// renderer_reconnect_requested and trigger_manager_extension_restart. Blocking work is checked
// on the async worker and handed to the blocking pool, which answers.
Status register_commands(command_table::Registry& registry, const Deps& deps);

}  // namespace vessa::service_commands
