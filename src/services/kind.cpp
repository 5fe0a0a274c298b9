/*
 * Maps the two service kinds to and from their spellings in requests, messages, socket names, log
 * names and environment variables.
 */
#include "services/kind.hpp"

#include <fmt/format.h>

namespace vessa::services {

Result<ServiceKind> parse_service_kind(std::string_view text) {
  if (text == "hostServer" || text == "host-server") return ServiceKind::HostServer;
  if (text == "compute" || text == "computeRouter" || text == "compute-router") {
    return ServiceKind::ComputeRouter;
  }
  return fail(fmt::format("unknown service: {}", text));
}

std::string_view display_name(ServiceKind kind) {
  // Here and in the functions below, a kind other than HostServer gets the compute router's name,
  // so a third kind would need a change in each.
  return kind == ServiceKind::HostServer ? "HostServer" : "ComputeRouter";
}

std::string_view socket_name(ServiceKind kind) {
  return kind == ServiceKind::HostServer ? "hostServer" : "compute";
}

std::string_view log_name(ServiceKind kind) {
  return kind == ServiceKind::HostServer ? "host-server" : "compute-router";
}

std::string_view executable_variable(ServiceKind kind) {
  return kind == ServiceKind::HostServer ? "KESTRO_HOST_SERVER_BIN" : "KESTRO_COMPUTE_ROUTER_BIN";
}

}  // namespace vessa::services
