#include "observability/sentry_native/sentry_native.hpp"
#include "base/strings.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "observability/sentry_native/client.hpp"
#include "observability/session.hpp"

namespace vessa::observability::sentry_native {
namespace {

void print_line(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

std::string trim(std::string_view text) {
  return std::string(base::trim(text));
}

}  // namespace

const CompiledSettings& compiled_settings() {
  static const CompiledSettings settings{VESSA_SENTRY_DSN,         VESSA_SENTRY_RELEASE,
                                         VESSA_SENTRY_ENVIRONMENT, VESSA_SENTRY_TARGET,
                                         VESSA_SENTRY_SOURCE_SHA,  VESSA_APP_VERSION};
  return settings;
}

ClientGuard::ClientGuard(std::shared_ptr<Client> client) : client_(std::move(client)) {}
ClientGuard::ClientGuard(ClientGuard&& other) noexcept : client_(std::move(other.client_)) {}
ClientGuard& ClientGuard::operator=(ClientGuard&& other) noexcept {
  if (this != &other) {
    if (client_) client_->close();
    client_ = std::move(other.client_);
  }
  return *this;
}
ClientGuard::~ClientGuard() {
  if (!client_) return;
  client_->close();
  if (current_client() == client_) bind_client(nullptr);
}

std::optional<ClientGuard> init_sentry_with(
    const CompiledSettings& settings,
    const std::function<std::unique_ptr<Transport>(const Dsn&)>& make_transport) {
  std::string dsn_text = trim(settings.dsn);
  if (dsn_text.empty()) return std::nullopt;
  auto dsn = parse_dsn(dsn_text);
  if (!dsn) {
    print_line("[observability] invalid Sentry DSN; remote capture disabled");
    return std::nullopt;
  }
  auto metadata = build_metadata(settings);
  if (!metadata) {
    print_line(fmt::format("[observability] Sentry disabled: {}", metadata.error()));
    return std::nullopt;
  }
  auto client =
      std::make_shared<Client>(sentry_client_options(*dsn, *metadata), make_transport(*dsn));
  bind_client(client);
  std::string session = initialize_session();
  set_global_tag("component", "kestro-vessa");
  set_global_tag("process", "vessa");
  set_global_tag("session_id", session);
  set_global_tag("target", metadata->target);
  set_global_tag("source_sha", metadata->source_sha);
  if (!client->is_enabled()) {
    bind_client(nullptr);
    return std::nullopt;
  }
  if (client->options().default_integrations) install_panic_handler();
  return ClientGuard(client);
}

void capture_log_event(std::string_view name, std::string_view component) {
  auto client = current_client();
  if (!client) return;
  ScopeGuard scope({{"event", std::string(name)}}, {std::string(component), std::string(name)});
  Event event;
  event.level = Level::error;
  event.message = std::string(name);
  client->capture_event(std::move(event));
}

void flush_sentry() {
  if (auto client = current_client()) client->flush(std::chrono::milliseconds(2000));
}

}  // namespace vessa::observability::sentry_native
