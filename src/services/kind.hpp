#pragma once

#include <array>
#include <string_view>

#include "base/result.hpp"

namespace vessa::services {

// The two native services. Wherever both are handled in turn, HostServer comes first.
enum class ServiceKind { HostServer, ComputeRouter };

inline constexpr std::array<ServiceKind, 2> kServiceKinds = {ServiceKind::HostServer,
                                                             ServiceKind::ComputeRouter};

// "hostServer" / "host-server"; "compute" / "computeRouter" / "compute-router" (exact);
// anything else: "unknown service: {}".
Result<ServiceKind> parse_service_kind(std::string_view text);

// "HostServer" / "ComputeRouter": the form messages show.
std::string_view display_name(ServiceKind kind);
// "hostServer" / "compute": socket file names and page event prefixes.
std::string_view socket_name(ServiceKind kind);
// "host-server" / "compute-router": log file stem and artifact id.
std::string_view log_name(ServiceKind kind);
// "KESTRO_HOST_SERVER_BIN" / "KESTRO_COMPUTE_ROUTER_BIN".
std::string_view executable_variable(ServiceKind kind);

}  // namespace vessa::services
