/*
 * Carries out the page's calls on the external-app bridge and the host connection, and the manager
 * restart. The page functions check the window first and answer failures as a JSON string on the
 * error side. Two of them return a job after their checks, so refusal is immediate while the slow
 * part runs later with a state passed in; the others finish within the call. The restart worker
 * checks no window, so its caller has to gate it.
 */
#include "service_commands/bridge_commands.hpp"

#include <utility>

#include "external_app/server.hpp"
#include "service_ipc/host_connection.hpp"

namespace vessa::service_commands {
namespace {

using base::json::Json;

// The bare unexpected value converts to the job types as well as to a plain answer, so one helper
// serves both the checks and the jobs.
tl::unexpected<Json> refuse(std::string text) {
  return tl::unexpected<Json>(Json(std::move(text)));
}

}  // namespace

RespondJob external_app_respond(const app_authority::CallingWindow& window, std::string request_id,
                                bool success, std::optional<std::string> error) {
  if (auto s = app_authority::require_command_window(window, "main"); !s) return refuse(s.error());
  // The job owns its strings because it runs after this call has returned; the state is borrowed
  // and must stay alive while the job runs.
  return [request_id = std::move(request_id), success,
          error = std::move(error)](const external_app::ExternalAppState& state) -> CommandAnswer {
    if (auto s = external_app::respond(state, request_id, success, error); !s) {
      return refuse(s.error());
    }
    return Json();
  };
}

CommandAnswer external_app_claim_display_zerkas(const app_authority::CallingWindow& window,
                                                const external_app::ExternalAppState& state) {
  if (auto s = app_authority::require_command_window(window, "main"); !s) return refuse(s.error());
  auto pending = display_queue::claim_pending_display_zerkas(*state.display_queue);
  if (!pending) return refuse(pending.error());
  // Starting from an array makes an empty queue answer [] rather than null.
  Json out = Json::array();
  for (const auto& delivery : *pending) out.push_back(delivery.page_json());
  return out;
}

CommandAnswer external_app_ack_display_zerka(const app_authority::CallingWindow& window,
                                             const external_app::ExternalAppState& state,
                                             std::string_view delivery_id) {
  if (auto s = app_authority::require_command_window(window, "main"); !s) return refuse(s.error());
  if (auto s = display_queue::acknowledge_display_zerka(*state.display_queue, delivery_id); !s) {
    return refuse(s.error());
  }
  return Json();
}

HostCheck host_is_connected(std::string_view window_label, std::string host,
                            std::shared_ptr<external_app::ExternalEventEmitter> events) {
  if (window_label != "main") return refuse("service IPC is restricted to the main window");
  if (host != "ppro" && host != "aeft") return refuse("Adobe host must be ppro or aeft");
  // Sharing the emitter keeps it alive until the job has run.
  return [host = std::move(host),
          events = std::move(events)](service_ipc::HostConnectionState& state) -> CommandAnswer {
    auto proof = service_ipc::host_connection_proof(host);
    if (!proof) return refuse(proof.error());
    auto event = state.record(host, proof->connected);
    if (!event) return refuse(event.error());
    // The event is optional: when record() gives none, no window is told and the job goes straight
    // to the boolean.
    if (*event) {
      if (auto s = events->emit_external(**event, Json{{"host", host}}); !s) {
        return refuse(s.error());
      }
    }
    return Json(proof->connected);
  };
}

CommandAnswer renderer_reconnect_requested(const app_authority::CallingWindow& window,
                                           service_ipc::HostConnectionState& state,
                                           external_app::ExternalEventEmitter& events) {
  if (auto s = app_authority::require_command_window(window, "main"); !s) return refuse(s.error());
  // Hosts are forgotten before the events go out, so a page reacting to them does not race with
  // the reset. If the first event fails, the second is not sent.
  if (auto s = state.reset(); !s) return refuse(s.error());
  for (const char* event :
       {"electron:reconnect-host-server-requested", "electron:reconnect-compute-requested"}) {
    if (auto s = events.emit_external(event, Json()); !s) return refuse(s.error());
  }
  return Json();
}

}  // namespace vessa::service_commands

#include "service_commands/manager_restart.hpp"

namespace vessa::service_commands {

Result<base::json::Json> manager_extension_restart_worker(ManagerBootstrap& bootstrap) {
  auto coordinated = bootstrap.coordinate_ppro_manager_bootstrap_trigger_only();
  if (!coordinated) return fail(coordinated.error());
  // The result is local, so its state can be moved out instead of copied.
  return std::move(coordinated->state);
}

}  // namespace vessa::service_commands
