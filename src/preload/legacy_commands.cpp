/*
 * Answers the page's updater, resources and logger calls. Each command function chooses by method
 * name and refuses names it does not know. Updater checks and resource calls rest on signed or
 * verified documents: an update's release is verified before its version is read, and resources
 * come from the verified cache. A log path given by the page must lie inside the runtime log
 * directory and pass the renderer policy before it reaches the logger.
 */
#include <system_error>

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "desktop_runtime/desktop_runtime.hpp"
#include "observability/event_log.hpp"
#include "observability/page_logs.hpp"
#include "preload/args/args.hpp"
#include "preload/dispatch.hpp"
#include "preload/paths/paths.hpp"
#include "preload/paths/policy.hpp"
#include "resources/cache.hpp"
#include "resources/resources.hpp"
#include "resources/signature.hpp"
#include "resources/v3_fetch.hpp"
#include "resources/v3_native.hpp"
#include "runtime_paths/runtime_paths.hpp"

namespace vessa::preload::legacy_commands {
namespace {

using nlohmann::json;

Reply refuse(std::string text) {
  return fail(std::move(text));
}

// A value that is not valid UTF-8 is treated like an unset one, since these texts go into the
// update request.
std::string env_text_or(std::string_view name, std::string_view fallback) {
  auto value = base::env::get(name);
  if (!value || !base::utf8::is_valid(*value)) return std::string(fallback);
  return *value;
}

// The order matters: fetch, find the release, verify its signature, and only then compare versions
// and build the answer. Without a configured feed the answer is "up-to-date", with no request made
// and no channel in it.
Reply update_check(const Namespaces& namespaces, const json& args) {
  auto feed = base::env::get("KESTRO_ZIR_V2_URL");
  if (!feed) return json{{"available", false}, {"status", "up-to-date"}};
  const std::string app_id = env_text_or("APP_ID", "io.kestro");
  // Not the version pages are shown: a shell that does not know its own version takes the
  // lowest, so any signed release counts as newer.
  const std::string running = env_text_or("KESTRO_APP_VERSION", "0.0.0");

  // A text argument wins and must be one of the two names. Without one, the selected channel is
  // asked for, and anything but "beta", a failure included, leaves "stable".
  std::string channel = "stable";
  if (const json* given = arg(args, 0, "channel"); given != nullptr && given->is_string()) {
    channel = given->get<std::string>();
    if (channel != "stable" && channel != "beta") {
      return refuse("Vessa release channel must be stable or beta");
    }
  } else if (namespaces.selected_release_channel) {
    if (auto selected = namespaces.selected_release_channel(); selected && *selected == "beta") {
      channel = "beta";
    }
  }
  // The feed and the reply both use the longer name, so "beta" is asked for and reported as
  // "beta-vessa".
  const std::string feed_channel = channel + "-vessa";

  auto document =
      resources::v3_fetch::fetch_update_v2(base::utf8::to_valid(*feed), app_id, "mac", running,
                                           feed_channel, desktop_runtime::packaged_runtime());
  if (!document) return refuse(document.error().message());
  // An empty document means the feed had nothing to offer, unlike the failure above, which is
  // passed to the page as an error.
  if (!*document) {
    return json{{"available", false}, {"channel", feed_channel}, {"status", "up-to-date"}};
  }
  const json& body = **document;
  auto release = body.is_object() ? body.find("release") : body.end();
  if (!body.is_object() || release == body.end()) {
    return refuse("updater response has no release");
  }
  // The key is picked for this release document, and a release that fails verification ends the
  // check before any of its content is returned.
  auto key = resources::signature::resource_public_key_for_document(*release);
  if (!key) return refuse(key.error().message());
  if (auto verified = resources::signature::verify_signed_document(*release, *key); !verified) {
    return refuse(verified.error().message());
  }
  std::string version;
  if (release->is_object()) {
    if (auto found = release->find("version"); found != release->end() && found->is_string()) {
      version = found->get<std::string>();
    }
  }
  // Only a strictly greater version is offered; any other ordering is reported as "up-to-date".
  const bool available =
      resources::v3_fetch::compare_versions(version, running) == std::strong_ordering::greater;
  auto artifact = body.find("artifact");
  // A missing artifact becomes null, so the key is present in this reply either way.
  return json{{"artifact", artifact == body.end() ? json(nullptr) : *artifact},
              {"available", available},
              {"channel", feed_channel},
              {"release", *release},
              {"status", available ? "available" : "up-to-date"}};
}

// Confines and checks the page's log path for "initLogger" and "initScopedLogger".
Result<std::filesystem::path> checked_log_path(std::string_view page_path) {
  auto confined = secure_logger_path(page_path);
  if (!confined) return confined;
  // Lying in the log directory is not enough: the policy for changes made by the page must also
  // agree.
  if (auto allowed = paths::assert_renderer_resource_mutation_access(*confined); !allowed) {
    return fail(allowed.error());
  }
  return confined;
}

}  // namespace

// Both check names lead to the same work. Installing and restarting have refusals of their own, so
// the page gets a reason rather than the general allowlist text.
Reply updater_command(const Namespaces& namespaces, std::string_view method, const json& args) {
  if (method == "getInfos" || method == "checkForUpdates") return update_check(namespaces, args);
  if (method == "quitAndInstall") {
    return refuse(
        "Vessa update installation is not available until a verified installer is downloaded");
  }
  if (method == "restart") return refuse("updater.restart must use the Vessa lifecycle command");
  return refuse(fmt::format("updater.{} is not allowlisted", method));
}

Reply resources_command(std::string_view method, const json& /*args*/) {
  // Names are checked first, so an unknown one is refused without reading the cache.
  if (method != "getV2Manifest" && method != "getNativeServiceManifests" &&
      method != "getAdditionalResources") {
    return refuse(fmt::format("resources.{} is not allowlisted", method));
  }
  auto document = resources::cache::verified_cached_app_resource_document();
  if (!document) return refuse(document.error().message());
  // No active document is an error naming the method, not an empty answer the page could take for
  // an empty list.
  if (!*document) {
    return refuse(
        fmt::format("resources.{} requires the active Core App Resources generation", method));
  }
  if (method == "getV2Manifest") return **document;
  if (method == "getNativeServiceManifests") {
    auto manifests = resources::v3_native::app_resource_v3_native_manifests(**document, true);
    if (!manifests) return refuse(manifests.error().message());
    return resources::manifests_to_json(*manifests);
  }
  // The check at the top leaves getAdditionalResources as the only name that gets here.
  auto additional = resources::cache::additional_resources_from_document(**document);
  if (!additional) return refuse(additional.error().message());
  return *additional;
}

// Both paths go through secure_path, so they are compared in the same form. With the main log at
// /logs/main.log, /logs/page.log is accepted and /other/page.log is refused.
Result<std::filesystem::path> secure_logger_path(std::string_view page_path) {
  auto page = paths::secure_path(page_path);
  if (!page) return page;
  auto main_log = paths::secure_path(base::utf8::to_valid(runtime_paths::main_log_path().string()));
  if (!main_log) return main_log;
  // The parent of "/" is "/" itself. Taken as the log directory, it would let in paths from the
  // whole disk.
  if (!main_log->has_parent_path() || main_log->parent_path() == *main_log) {
    return fail(std::string("runtime log path has no parent directory"));
  }
  if (!paths::path_is_within_root(*page, main_log->parent_path())) {
    return fail(std::string("logger path must stay inside the runtime log directory"));
  }
  return page;
}

Reply logger_command(std::string_view method, const json& args) {
  if (method == "log" || method == "info" || method == "warn" || method == "error") {
    auto record = observability::log_frontend(method, args);
    if (!record) return refuse(record.error());
    return json(*record);
  }
  if (method == "writeScopedLog") {
    auto scope = string_arg(args, 0, "scope");
    if (!scope) return refuse(scope.error());
    auto level = string_arg(args, 1, "level");
    if (!level) return refuse(level.error());
    // The entries are the third item of an array or the "args" member of an object; with neither,
    // an empty list is logged. The tests come first because reading a missing item of a const JSON
    // value is undefined.
    json entries = json::array();
    if (args.is_array() && args.size() > 2) {
      entries = args[2];
    } else if (args.is_object() && args.contains("args")) {
      entries = args["args"];
    }
    auto written = observability::log_scoped(*scope, *level, entries);
    if (!written) return refuse(written.error());
    return json(*written);
  }
  const bool init_logger = method == "initLogger";
  if (init_logger || method == "initScopedLogger") {
    std::string scope;
    if (!init_logger) {
      auto given = string_arg(args, 0, "scope");
      if (!given) return refuse(given.error());
      scope = std::move(*given);
    }
    // initLogger takes the path first; initScopedLogger takes the scope first and the path second.
    auto page_path = string_arg(args, init_logger ? 0 : 1, "logFilePath");
    if (!page_path) return refuse(page_path.error());
    auto confined = checked_log_path(*page_path);
    if (!confined) return refuse(confined.error());
    if (init_logger) {
      // The folder is created only after the path was checked, so a refused path leaves nothing on
      // disk. An existing folder is no error.
      if (confined->has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(confined->parent_path(), ec);
        if (ec) return refuse(base::os_error(ec.value()));
      }
      if (auto set = observability::set_log_path(*confined); !set) return refuse(set.error());
    } else if (auto set = observability::init_scoped_logger(scope, *confined); !set) {
      return refuse(set.error());
    }
    return json(nullptr);
  }
  // Answers at once, without waiting for anything.
  if (method == "waitForLoggerDrain") return json(nullptr);
  return refuse(fmt::format("logger.{} is not allowlisted", method));
}

}  // namespace vessa::preload::legacy_commands
