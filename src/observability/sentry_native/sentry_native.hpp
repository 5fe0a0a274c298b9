#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "observability/sentry_native/event.hpp"

// Error reporting to the Sentry service: a small client of our own that speaks the service's
// public envelope protocol. Two kinds of failure leave the process: the allow-listed event-log
// names logged at ERROR, and panics (an exception escaping a thread or main). Before any event is
// queued, the before-send filter strips everything that could carry personal or machine data.
namespace vessa::observability::sentry_native {

// A DSN of the service: scheme://public_key[:secret]@host[:port][/path]/project_id.
struct Dsn {
  std::string scheme, public_key, host, path, project_id;
  std::optional<uint16_t> port;
  std::string text;  // as parsed, for the envelope header

  // Where envelopes are posted: <scheme>://<host>[:port]<path>/api/<project>/envelope/
  std::string envelope_url() const;
  // The X-Sentry-Auth header value.
  std::string auth_header() const;
};
Result<Dsn> parse_dsn(std::string_view text);

// The compiled error-reporting settings of the shell; tests build their own.
struct CompiledSettings {
  std::string dsn, release, environment, target, source_sha, app_version;
};
const CompiledSettings& compiled_settings();

struct SentryMetadata {
  std::string release, environment, target, source_sha;
};
// Checks the compiled texts in order; the first failure is one of the "compiled … is missing/
// invalid" texts.
Result<SentryMetadata> build_metadata(const CompiledSettings& settings);

using BeforeSend = std::function<std::optional<Event>(Event)>;

struct ClientOptions {
  Dsn dsn;
  std::string release, environment;
  double sample_rate = 1.0;
  double traces_sample_rate = 0.0;
  bool attach_stacktrace = true;
  bool default_integrations = true;
  bool debug = false;
  bool send_default_pii = false;
  bool auto_session_tracking = false;
  std::chrono::milliseconds shutdown_timeout{2000};
  BeforeSend before_send;
};
ClientOptions sentry_client_options(const Dsn& dsn, const SentryMetadata& metadata);

// How envelopes leave the process. `send` runs on the client's sending thread.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual Status send(const std::string& envelope) = 0;
};

// Envelopes posted over HTTPS (src/net) to the DSN's ingest endpoint.
// The extra CA and host mappings tests need are the HTTP client's process-wide settings.
struct HttpTransportSettings {
  std::chrono::milliseconds timeout{10'000};
};
std::unique_ptr<Transport> make_http_transport(const Dsn& dsn,
                                               const HttpTransportSettings& settings);

class Client;

// Keeps the process's client alive; dropping it closes the client, waiting up to the shutdown
// time-out (2 s) for queued reports.
class ClientGuard {
 public:
  explicit ClientGuard(std::shared_ptr<Client> client);
  ClientGuard(ClientGuard&&) noexcept;
  ClientGuard& operator=(ClientGuard&&) noexcept;
  ~ClientGuard();
  Client& client() const { return *client_; }

 private:
  std::shared_ptr<Client> client_;
};

// Starts reporting from the compiled settings over HTTPS; nothing (reporting off) for a blank or
// invalid DSN or invalid metadata, with the standard-error line the case calls for.
std::optional<ClientGuard> init_sentry();
// The same from given settings and a transport made for the parsed DSN (tests and helper
// programs; init_sentry passes the HTTPS transport).
std::optional<ClientGuard> init_sentry_with(
    const CompiledSettings& settings,
    const std::function<std::unique_ptr<Transport>(const Dsn&)>& make_transport);

// True exactly for the 20 allow-listed event-log names (byte for byte).
bool remote_error_event(std::string_view name);

// Reports one allow-listed event by name: an error-level message tagged "event" and fingerprinted
// [component, name]. A no-operation while no client is bound.
void capture_log_event(std::string_view name, std::string_view component);

// Waits up to 2 s for queued reports of the current client; returns at once without one.
void flush_sentry();

// The before-send filter and its stack-trace step, owning a copy of the metadata.
std::optional<Event> before_send(Event event, const SentryMetadata& metadata);
void sanitize_stacktrace(Stacktrace& stacktrace);

// Serialises one event as an envelope (header, item header, payload), each line ended by "\n".
std::string event_envelope(const Event& event, const Dsn& dsn);

}  // namespace vessa::observability::sentry_native
