#pragma once

// The start-up probe: whether the front answers, and whether the native services could run from
// the local cache. Shared state registered with the framework; the desktop initialisation sets
// `services_ready` before its connectivity phase.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "net/net.hpp"

namespace vessa::startup {

enum class StartupMode : std::uint8_t {
  online = 0,
  offline_cached = 1,
  offline_cold_service_cache = 2
};

// "online", "offline-cached", "offline-cold-service-cache".
std::string_view mode_text(StartupMode mode);

struct StartupSnapshot {
  bool front_online = false;
  bool services_ready = false;
  StartupMode mode = StartupMode::offline_cold_service_cache;
};

// {"mode", "frontOnline", "servicesReady"} in that order.
nlohmann::ordered_json to_json(const StartupSnapshot& snapshot);

// What the probe's client is given: 2 s to connect, 5 s in all, at most 3 redirects.
net::ClientOptions probe_client_options();

class StartupRuntime {
 public:
  void set_services_ready(bool ready) { services_ready_.store(ready, std::memory_order_release); }
  bool services_ready() const { return services_ready_.load(std::memory_order_acquire); }

  // One GET (2 s to connect, 5 s in all, at most 3 redirects), the body unread; a 2xx status is
  // online. Logs "startup.front_probe" {"reachable", "status"} (INFO when reachable, else WARN) or
  // WARN "startup.front_probe_failed" {"error"}. Blocking; never fails.
  StartupSnapshot inspect(const std::string& probe_url) const;

 private:
  std::atomic<bool> services_ready_{false};
};

}  // namespace vessa::startup
