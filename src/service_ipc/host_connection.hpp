#pragma once

#include <string>
#include <string_view>

#include <optional>
#include <unordered_map>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/sync.hpp"

namespace vessa::service_ipc {

// Whether the host server sees an Adobe host ("ppro" or "aeft") connected.
struct AdobeHostConnectionProof {
  bool connected = false;
  std::string host;

  // {"connected":…,"host":…}
  base::json::Json to_json() const;
};

// One "{host}://isConnected" request with {"host"} under a shell-made id and the client's 10 s.
// Texts: "Adobe host must be ppro or aeft", the client's own texts, and
// "host-server returned an invalid isConnected response" when the answer holds no boolean.
Result<AdobeHostConnectionProof> host_connection_proof(std::string_view host);

// The last connection value seen per host, so that every window hears of a change once. The
// store and the read of the value it replaces are one step under the lock.
class HostConnectionState {
 public:
  // Stores `connected` for `host` and answers the event this change calls for:
  // "host-server:connected" when connected and the last value was not true,
  // "host-server:disconnected" when not connected and the last value was true, else none.
  // "host connection state poisoned" when a holder failed.
  Result<std::optional<std::string>> record(const std::string& host, bool connected);
  // Forgets every host, so the next connected answer is announced again.
  Status reset();

 private:
  base::Poisonable<std::unordered_map<std::string, bool>> hosts_;
};

}  // namespace vessa::service_ipc
