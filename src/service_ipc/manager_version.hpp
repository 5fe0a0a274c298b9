#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "service_ipc/errors.hpp"

namespace vessa::service_ipc {

// Whether `request` is exactly the "get-manager-version" task for `host`: {"domain": {"scope":
// "shared", "slug": "get-manager-version", "target": host}, "priority": 0, "user": {"computerId",
// "key", "token"}} with each user string 1..16384 bytes and free of control characters. The
// text says which rule failed (callers drop it).
Status validate_host_manager_version_request(std::string_view host,
                                             const base::json::Json& request);

// The manager extension's version in `host`, as the compute router reports it: the checks, then
// `start_step` (which makes sure the router runs), then "startTask" with 60 s to answer. One
// proof at a time in the process: a second one fails at once with service_ipc_unavailable; a
// start step or exchange that throws passes the exception on and leaves the next proof free.
// Every failure is a ServiceIpcError; the answer must be a trimmed printable text of 1..64 bytes.
tl::expected<std::string, ServiceIpcError> host_manager_version_proof_after(
    std::string_view request_id, std::string_view host, const base::json::Json& request,
    const std::function<Status()>& start_step);

}  // namespace vessa::service_ipc
