/*
 * Decides what an error report may contain before it leaves the process, and prepares the settings
 * and envelope text for sending it. `build_metadata` validates the compiled-in settings,
 * `parse_dsn` splits the service address, and `sentry_client_options` joins both into client
 * options whose hook is `before_send`. That hook drops events below error level, then removes or
 * replaces free text, paths and machine details, and finally writes its own tags and release data.
 * `event_envelope` serialises whatever it is given, so it must run after the hook, as the client
 * does.
 */
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/strings.hpp"
#include "observability/sentry_native/sentry_native.hpp"
#include "observability/session.hpp"
#include "observability/text.hpp"
#include "url/url.hpp"

namespace vessa::observability::sentry_native {
namespace {

// Event names that may leave the process as written. The array size has to match the entries: too
// many do not compile, and a spare slot would be an empty view that matches an empty name.
constexpr std::array<std::string_view, 20> kAllowList = {
    "service.restart_failed",
    "startup.desktop_failed",
    "updater.startup_failed",
    "migration.transition_failed",
    "onboarding.transition_failed",
    "updater.command_check_failed",
    "choice_ring.activation_failed",
    "service.native_startup_failed",
    "updater.install_launch_failed",
    "updater.install_handoff_blocked",
    "updater.restart_evidence_failed",
    "updater.service_shutdown_failed",
    "choice_ring.native_capture_stopped",
    "updater.automatic_reapply_deferred",
    "global_shortcut.registration_failed",
    "updater.dev_electron_handover_failed",
    "single_instance.queued_window_missing",
    "single_instance.window_present_failed",
    "migration.electron_rollback_download_failed",
    "single_instance.queued_window_present_failed",
};

constexpr std::string_view kComponent = "kestro-vessa";
// Stands in for an exception type that could carry data: a generic error of the native code.
constexpr std::string_view kPlaceholderExceptionType = "NativeError";

bool identifier(const std::optional<std::string>& value) {
  return value && text::valid_identifier(*value);
}

// Drops the whole value instead of repairing it when it fails the identifier test; an absent value
// stays absent.
void keep_identifier(std::optional<std::string>& value) {
  if (!identifier(value)) value.reset();
}

std::string trim(std::string_view text) {
  return std::string(base::trim(text));
}

// Clears the tags first, so whatever scopes or callers added is gone and just these remain. `name`
// must therefore be a copy and not refer into the map.
void set_tags(Event& event, const SentryMetadata& metadata,
              const std::optional<std::string>& name) {
  event.tags.clear();
  event.tags["component"] = std::string(kComponent);
  event.tags["process"] = "vessa";
  event.tags["session_id"] = initialize_session();
  event.tags["target"] = metadata.target;
  event.tags["source_sha"] = metadata.source_sha;
  if (name) event.tags["event"] = *name;
}

}  // namespace

bool remote_error_event(std::string_view name) {
  return std::find(kAllowList.begin(), kAllowList.end(), name) != kAllowList.end();
}

Result<Dsn> parse_dsn(std::string_view input) {
  auto parsed = url::Url::parse(input);
  if (!parsed) return fail(parsed.error());
  Dsn dsn;
  dsn.scheme = parsed->scheme();
  if (dsn.scheme != "https" && dsn.scheme != "http") return fail("unsupported DSN scheme");
  dsn.public_key = parsed->username();
  if (dsn.public_key.empty()) return fail("DSN has no public key");
  dsn.host = parsed->hostname();
  if (dsn.host.empty()) return fail("DSN has no host");
  dsn.port = parsed->port_number();
  if (parsed->query_view() || parsed->fragment_view()) return fail("DSN has a query or fragment");
  // Trailing slashes go first, then the last segment is the project id and the rest a path prefix:
  // "/base/42/" gives project "42" and path "/base", while "/42" leaves the path empty. A path of
  // slashes alone ends up empty and is refused for want of a project id.
  std::string path = parsed->pathname();
  while (!path.empty() && path.back() == '/') path.pop_back();
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return fail("DSN has no project id");
  dsn.project_id = path.substr(slash + 1);
  dsn.path = path.substr(0, slash);
  if (dsn.project_id.empty() || !std::all_of(dsn.project_id.begin(), dsn.project_id.end(),
                                             [](char c) { return c >= '0' && c <= '9'; }))
    return fail("DSN project id is not a number");
  dsn.text = std::string(input);
  return dsn;
}

std::string Dsn::envelope_url() const {
  // `path` has its leading slash or is empty, so it joins without a separator: host example.test,
  // port 9000, path "/base" and project 42 give the authority example.test:9000 followed by
  // /base/api/42/envelope/.
  std::string authority = port ? fmt::format("{}:{}", host, *port) : host;
  return fmt::format("{}://{}{}/api/{}/envelope/", scheme, authority, path, project_id);
}

std::string Dsn::auth_header() const {
  return fmt::format("Sentry sentry_version=7, sentry_key={}, sentry_client=kestro-vessa-native/{}",
                     public_key, "1.0.0");
}

Result<SentryMetadata> build_metadata(const CompiledSettings& settings) {
  SentryMetadata m;
  m.release = trim(settings.release);
  if (m.release.empty()) return fail("compiled release is missing");
  if (m.release != "kestro-vessa@" + trim(settings.app_version))
    return fail("compiled release is invalid");
  m.environment = trim(settings.environment);
  if (m.environment.empty()) return fail("compiled environment is missing");
  if (m.environment != "production" && m.environment != "staging" && m.environment != "development")
    return fail("compiled environment is invalid");
  m.target = trim(settings.target);
  if (m.target.empty()) return fail("compiled target is missing");
  static constexpr std::array<std::string_view, 5> kTargets = {
      "macos-x64", "macos-arm64", "windows-x64", "windows-arm64", "macos-universal"};
  if (std::find(kTargets.begin(), kTargets.end(), m.target) == kTargets.end())
    return fail("compiled target is invalid");
  m.source_sha = trim(settings.source_sha);
  if (m.source_sha.empty()) return fail("compiled SHA is missing");
  if (m.source_sha.size() != 40 ||
      !std::all_of(m.source_sha.begin(), m.source_sha.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      }))
    return fail("compiled SHA is invalid");
  // Upper-case digits are accepted but stored in lower case, so one commit gives the same tag
  // however it was written.
  for (char& c : m.source_sha)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return m;
}

ClientOptions sentry_client_options(const Dsn& dsn, const SentryMetadata& metadata) {
  ClientOptions options;
  options.dsn = dsn;
  options.release = metadata.release;
  options.environment = metadata.environment;
  // The lambda holds its own copy of the metadata because the options can outlive the reference
  // passed in here.
  options.before_send = [metadata](Event event) { return before_send(std::move(event), metadata); };
  return options;
}

// Names survive only as valid identifiers; paths, source lines and variables go in any case. The
// addresses stay, since they are what ties a frame to a debug image once its names are gone.
void sanitize_stacktrace(Stacktrace& stacktrace) {
  stacktrace.registers.clear();
  for (auto& frame : stacktrace.frames) {
    keep_identifier(frame.function);
    keep_identifier(frame.symbol);
    keep_identifier(frame.module);
    keep_identifier(frame.addr_mode);
    frame.package.reset();
    frame.filename.reset();
    frame.abs_path.reset();
    frame.context_line.reset();
    frame.pre_context.clear();
    frame.post_context.clear();
    frame.vars = nlohmann::json::object();
  }
}

std::optional<Event> before_send(Event event, const SentryMetadata& metadata) {
  if (event.level == Level::debug || event.level == Level::info || event.level == Level::warning)
    return std::nullopt;

  // Copied out now because `set_tags` clears the map later. An "event" tag missing from the allow
  // list leaves this empty, and the event goes on as an unnamed error.
  std::optional<std::string> name;
  if (auto it = event.tags.find("event"); it != event.tags.end() && remote_error_event(it->second))
    name = it->second;

  // A message passes unchanged only if it equals the allow-listed name: tag and message both
  // "updater.startup_failed" keep it, and any other text is replaced. An event without a message
  // does not gain one.
  if (event.message && (!name || *event.message != *name)) event.message = "Kestro runtime error";
  // Named events are grouped by component and name, whatever their stack. The "{{ default }}"
  // token leaves the grouping of all others to the service.
  event.fingerprint = name ? std::vector<std::string>{std::string(kComponent), *name}
                           : std::vector<std::string>{"{{ default }}"};

  event.culprit.reset();
  event.transaction.reset();
  event.logentry.reset();
  event.logger.reset();
  event.request.reset();
  event.user.reset();
  event.server_name.reset();
  event.template_info.reset();
  event.modules = nlohmann::json::object();
  // This also discards the system and runtime contexts that the client's default integrations
  // added.
  event.contexts = nlohmann::json::object();
  event.extra = nlohmann::json::object();
  event.breadcrumbs.clear();

  for (auto& ex : event.exceptions) {
    if (!text::valid_identifier(ex.type)) ex.type = std::string(kPlaceholderExceptionType);
    // Exception texts can quote paths or user data, so a present one is replaced by a constant,
    // whatever it says.
    if (ex.value) ex.value = "runtime error";
    keep_identifier(ex.module);
    ex.thread_id.reset();
    if (ex.stacktrace) sanitize_stacktrace(*ex.stacktrace);
    if (ex.raw_stacktrace) sanitize_stacktrace(*ex.raw_stacktrace);
    if (ex.mechanism) {
      auto& m = *ex.mechanism;
      if (!text::valid_identifier(m.type)) m.type = "panic";
      m.description.reset();
      m.help_link.reset();
      m.data = nlohmann::json::object();
      m.errno_name.reset();
      m.signal_name.reset();
      m.signal_code_name.reset();
    }
  }
  if (event.stacktrace) sanitize_stacktrace(*event.stacktrace);
  for (auto& thread : event.threads) {
    thread.id.reset();
    thread.name.reset();
    if (thread.stacktrace) sanitize_stacktrace(*thread.stacktrace);
    if (thread.raw_stacktrace) sanitize_stacktrace(*thread.raw_stacktrace);
  }
  // No file path of this machine leaves it. A ProGuard image names a mapping file by its UUID
  // only and stays as it is.
  for (auto& image : event.debug_images) {
    if (image.kind == "proguard") continue;
    if (image.name) image.name = "native-image";
    if (image.code_file) image.code_file = "native-code-file";
    if (image.debug_file) image.debug_file = "native-debug-file";
  }

  // Runs after the clean-up so that session, target and release data come from the metadata and
  // session here, not from the event's producer.
  set_tags(event, metadata, name);
  event.release = metadata.release;
  event.environment = metadata.environment;
  event.dist = metadata.target;
  event.platform = "native";
  return event;
}

std::string event_envelope(const Event& event, const Dsn& dsn) {
  // Invalid UTF-8 is replaced instead of making `dump` throw, so a damaged string does not cost
  // the report. The text is built before the item header because "length" must be its exact size
  // in bytes, and the compact form has no line breaks to clash with those between the envelope's
  // parts.
  std::string payload =
      to_json(event).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  nlohmann::json header = {{"event_id", event.event_id}, {"dsn", dsn.text}};
  if (!event.sdk.empty()) header["sdk"] = event.sdk;
  nlohmann::json item = {
      {"type", "event"}, {"length", payload.size()}, {"content_type", "application/json"}};
  return header.dump() + "\n" + item.dump() + "\n" + payload + "\n";
}

}  // namespace vessa::observability::sentry_native
