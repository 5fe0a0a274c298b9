/*
 * Asks the host server whether an Adobe host is connected, and separately remembers the last
 * recorded state of each host to detect changes. The query does not update the memory; a caller
 * has to pass its outcome to record(), which names the event to announce, if there is one.
 */
#include "service_ipc/host_connection.hpp"

#include <fmt/format.h>

#include "service_ipc/transport.hpp"

namespace vessa::service_ipc {

using base::json::Json;

Json AdobeHostConnectionProof::to_json() const {
  return {{"connected", connected}, {"host", host}};
}

Result<AdobeHostConnectionProof> host_connection_proof(std::string_view host) {
  if (host != "ppro" && host != "aeft") return fail("Adobe host must be ppro or aeft");
  auto answer = transport::request_with_id(
      services::ServiceKind::HostServer, transport::next_request_id(),
      fmt::format("{}://isConnected", host), Json{{"host", std::string(host)}});
  if (!answer) return fail(answer.error());
  if (!answer->is_object()) return fail("host-server returned an invalid isConnected response");
  // A missing or non-boolean member is an error and not "disconnected", so a malformed answer
  // can't pass for a real state.
  auto it = answer->find("isConnected");
  if (it == answer->end() || !it->is_boolean()) {
    return fail("host-server returned an invalid isConnected response");
  }
  return AdobeHostConnectionProof{it->get<bool>(), std::string(host)};
}

namespace {
constexpr std::string_view kStatePoisoned = "host connection state poisoned";
}

Result<std::optional<std::string>> HostConnectionState::record(const std::string& host,
                                                               bool connected) {
  return hosts_.with(kStatePoisoned, [&](auto& hosts) -> std::optional<std::string> {
    // A host seen for the first time counts as previously disconnected. Recording true, true,
    // false yields the connected event, nothing, then the disconnected event; a first false yields
    // nothing.
    auto [it, inserted] = hosts.try_emplace(host, connected);
    bool was_connected = !inserted && it->second;
    it->second = connected;
    if (connected && !was_connected) return std::string("host-server:connected");
    if (!connected && was_connected) return std::string("host-server:disconnected");
    return std::nullopt;
  });
}

// Forgets the hosts without reporting disconnections, so the next true for a host announces it as
// connected again.
Status HostConnectionState::reset() {
  return hosts_.with(kStatePoisoned, [](auto& hosts) { hosts.clear(); });
}

}  // namespace vessa::service_ipc
