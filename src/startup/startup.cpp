/*
 * Asks the front one HTTP question and combines the answer with the runtime's services-ready flag
 * into a snapshot, which to_json turns into an ordered object. The flag is read after the probe
 * has finished, so a change made while the request was running still counts.
 */
#include "startup/startup.hpp"

#include <chrono>

#include "net/net.hpp"
#include "observability/event_log.hpp"

namespace vessa::startup {

std::string_view mode_text(StartupMode mode) {
  switch (mode) {
    case StartupMode::online:
      return "online";
    case StartupMode::offline_cached:
      return "offline-cached";
    // Leaves the switch for the final return, which also gives a value outside the three
    // enumerators a text.
    case StartupMode::offline_cold_service_cache:
      break;
  }
  return "offline-cold-service-cache";
}

nlohmann::ordered_json to_json(const StartupSnapshot& snapshot) {
  nlohmann::ordered_json out;
  out["mode"] = std::string(mode_text(snapshot.mode));
  out["frontOnline"] = snapshot.front_online;
  out["servicesReady"] = snapshot.services_ready;
  return out;
}

net::ClientOptions probe_client_options() {
  net::ClientOptions options;
  // A front that does not take the connection is given up at once, well inside the whole 5 s.
  options.connect_timeout = std::chrono::seconds(2);
  options.total_timeout = std::chrono::seconds(5);
  options.redirects = net::RedirectPolicy::follow(3);
  return options;
}

StartupSnapshot StartupRuntime::inspect(const std::string& probe_url) const {
  net::Client client(probe_client_options());
  bool online = false;
  auto response = client.get(probe_url);
  if (response) {
    const int status = response->status();
    // An answer outside 2xx, say 503, counts as offline but still logs its status; a request
    // without a response logs the error instead.
    online = status >= 200 && status <= 299;
    observability::log_event(online ? "INFO" : "WARN", "vessa", "startup.front_probe",
                             {{"reachable", online}, {"status", status}});
  } else {
    observability::log_event("WARN", "vessa", "startup.front_probe_failed",
                             {{"error", response.error().message}});
  }
  StartupSnapshot snapshot;
  snapshot.front_online = online;
  snapshot.services_ready = services_ready();
  // A reachable front outranks the flag: online with services not ready is still online, and the
  // flag only separates the two offline modes.
  snapshot.mode = online                    ? StartupMode::online
                  : snapshot.services_ready ? StartupMode::offline_cached
                                            : StartupMode::offline_cold_service_cache;
  return snapshot;
}

}  // namespace vessa::startup
