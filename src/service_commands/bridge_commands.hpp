#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "app_authority/gates.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "external_app/state.hpp"
#include "service_ipc/commands.hpp"
#include "service_ipc/host_connection.hpp"

// The page's side of the external-app bridge and of the host connection, as plain functions the
// registered bodies call.
namespace vessa::service_commands {

using service_ipc::commands::CommandAnswer;

// external_app_respond past its window check (window "main" only): the blocking part hands the
// page's answer to the waiting connection and waits until the reply has been written to its peer
// (a peer that does not read holds it up to the socket's write time-out), so it runs on the
// blocking pool, never on the thread that dispatched the call. Null on success.
using RespondJob = tl::expected<std::function<CommandAnswer(const external_app::ExternalAppState&)>,
                                base::json::Json>;
RespondJob external_app_respond(const app_authority::CallingWindow& window, std::string request_id,
                                bool success, std::optional<std::string> error);
// Window "main" only; the pending deliveries, oldest first.
CommandAnswer external_app_claim_display_zerkas(const app_authority::CallingWindow& window,
                                                const external_app::ExternalAppState& state);
// Window "main" only. Null on success.
CommandAnswer external_app_ack_display_zerka(const app_authority::CallingWindow& window,
                                             const external_app::ExternalAppState& state,
                                             std::string_view delivery_id);

// host_is_connected past its checks ("service IPC is restricted to the main window", "Adobe
// host must be ppro or aeft"): the blocking part asks the host server, records the answer and
// tells every window of a change. The JSON boolean of the answer, or the failure text.
using HostCheck =
    tl::expected<std::function<CommandAnswer(service_ipc::HostConnectionState&)>, base::json::Json>;
HostCheck host_is_connected(std::string_view window_label, std::string host,
                            std::shared_ptr<external_app::ExternalEventEmitter> events);

// Window "main" only: forgets every host and asks the page layer to reconnect both services
// ("electron:reconnect-host-server-requested", then "electron:reconnect-compute-requested").
CommandAnswer renderer_reconnect_requested(const app_authority::CallingWindow& window,
                                           service_ipc::HostConnectionState& state,
                                           external_app::ExternalEventEmitter& events);

}  // namespace vessa::service_commands
