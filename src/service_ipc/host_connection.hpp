#pragma once

#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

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

}  // namespace vessa::service_ipc
