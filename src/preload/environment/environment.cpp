/*
 * Builds the page's configuration snapshot and answers single folder lookups, both worked out
 * afresh at each call from environment variables, build settings and the runtime path helpers. A
 * missing user data directory ends the snapshot with an error, while an absent variable, home
 * directory or resource id becomes an empty text, so its key is still there. The one piece of
 * state is the focused-host callback, which set_focused_hosts_source stores and shared_variables
 * calls, both under the same mutex.
 */
#include "preload/environment/environment.hpp"

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/utf8.hpp"
#include "build_config/build_config.hpp"
#include "preload/paths/paths.hpp"
#include "resources/cache.hpp"
#include "resources/signature.hpp"
#include "runtime_paths/runtime_paths.hpp"

namespace vessa::preload::environment {

namespace fs = std::filesystem;

namespace {

// Held both to replace the callback below and to call it. It is not recursive, so the callback
// must not call set_focused_hosts_source or shared_variables.
std::mutex focused_mutex;
// The slot is built on first use, so it can be set during static initialisation whatever the order
// of the source files.
std::function<std::string()>& focused_source() {
  static std::function<std::string()> source;
  return source;
}

// A path may hold bytes that are not UTF-8, and nlohmann's dump throws on such strings by default,
// so the text is made valid here. It may then differ from the real path.
std::string text_of(const fs::path& path) {
  return base::utf8::to_valid(path.string());
}

// The value when set and valid Unicode, else the empty text.
std::string plain(std::string_view name) {
  auto value = base::env::get(name);
  return value && base::utf8::is_valid(*value) ? *value : std::string();
}

// The fallback serves an unset value and one that is not valid UTF-8 alike: with APP_NAME unset
// the page reads "Kestro".
std::string with_default(std::string_view name, std::string_view fallback) {
  auto value = base::env::get(name);
  return value && base::utf8::is_valid(*value) ? *value : std::string(fallback);
}

Result<fs::path> user_data() {
  auto dir = runtime_paths::initialized_user_data_directory();
  if (!dir) return fail(fmt::format("Vessa setup invariant violated: {}", dir.error()));
  return *dir;
}

}  // namespace

void set_focused_hosts_source(std::function<std::string()> serialized) {
  std::lock_guard guard(focused_mutex);
  focused_source() = std::move(serialized);
}

Result<nlohmann::json> shared_variables() {
  auto user_data_path = user_data();
  if (!user_data_path) return fail(user_data_path.error());
  // The map sorts its keys, so the order of the inserts below does not matter to the ascending
  // order promised in the header.
  std::map<std::string, std::string> entries;
  for (std::string_view name : {"ACADEMY_URL",
                                "AEFT_DOWNLOAD_URL",
                                "AEFT_EXTENSION_VERSION",
                                "AEFT_VERSION",
                                "API_URL",
                                "COMPUTE_ROUTER_URL",
                                "COMPUTE_URL",
                                "DAVINCI_DOWNLOAD_URL",
                                "HOST_SERVER_URL",
                                "KESTRO_CORE_API_CORE_URL",
                                "KESTRO_CORE_API_FEATURE_URL",
                                "ONBOARDING_URL",
                                "PANEL_ENV",
                                "PPRO_DOWNLOAD_URL",
                                "PPRO_EXTENSION_VERSION",
                                "TAR_PATH",
                                "UPDATER_URL",
                                "WEBAPP_URL",
                                "WEBSITE_URL",
                                "STORAGE_ORIGIN"}) {
    // An unset name still gets its key, with an empty text, so the set of keys does not depend on
    // the environment.
    entries[std::string(name)] = plain(name);
  }
  auto again = user_data();
  if (!again) return fail(again.error());
  // The directory above user data: "/a/b/Vessa" gives "/a/b". A bare root has nothing above it and
  // is answered as "/".
  entries["APP_DATA_PATH"] = again->has_relative_path() ? text_of(again->parent_path()) : "/";
  auto for_resources = user_data();
  if (!for_resources) return fail(for_resources.error());
  entries["RESOURCES_PATH"] = text_of(*for_resources / "resources");
  entries["USER_DATA_PATH"] = text_of(*user_data_path);
  entries["APP_ID"] = with_default("APP_ID", "io.kestro");
  entries["APP_NAME"] = with_default("APP_NAME", "Kestro");
  entries["FRONT_URL"] =
      with_default("FRONT_URL", build_config::compiled_settings().canonical_staging_front_url);
  entries["VERSION"] = with_default("KESTRO_APP_VERSION", build_config::app_version());
  auto id = resources::cache::current_app_resource_id();
  // The lookup can fail, or succeed without an id. The first test covers the failure and the
  // second the absent id.
  entries["APP_RESOURCE_ID"] = id && *id ? **id : std::string();
  auto source = resources::signature::current_app_resource_resolution_source();
  entries["APP_RESOURCE_RESOLUTION_SOURCE"] =
      source == resources::signature::AppResourceResolutionSource::AssignedKey ? "assigned-key"
                                                                               : "official";
  {
    std::lock_guard guard(focused_mutex);
    // The callback runs with the lock held, so it cannot be replaced in mid-call; a slow one holds
    // up set_focused_hosts_source.
    entries["FOCUSED_HOSTS_MRU"] = focused_source() ? focused_source()() : "[]";
  }
  auto home = paths::home_path();
  // A missing home directory does not fail the snapshot, whereas get_path("home") returns an error
  // for it.
  entries["HOME_DIR_PATH"] = home ? text_of(*home) : std::string();
  entries["LOG_FILE_PATH"] = text_of(runtime_paths::main_log_path());
  entries["LOG_FOLDER_PATH"] = text_of(runtime_paths::log_directory());
  entries["TEMP_FOLDER_PATH"] = text_of(runtime_paths::temp_directory());
  return nlohmann::json(entries);
}

Result<nlohmann::json> get_path(std::string_view name) {
  if (name == "userData") {
    auto dir = user_data();
    if (!dir) return fail(dir.error());
    return text_of(*dir);
  }
  if (name == "appData") {
    // This asks the paths helper, whereas the APP_DATA_PATH entry is derived from the user data
    // directory, so a change to one does not carry over to the other.
    auto dir = paths::app_data_path();
    if (!dir) return fail(dir.error());
    return text_of(*dir);
  }
  // macOS reports the per-user temporary directory here; this build's equivalent is TMPDIR when
  // set and absolute, else /tmp.
  if (name == "temp") return text_of(runtime_paths::system_temp_directory());
  if (name == "home") {
    auto home = paths::home_path();
    if (!home) return fail(std::string("home directory is unavailable"));
    return text_of(*home);
  }
  if (name == "logs") return text_of(runtime_paths::log_directory());
  return fail(fmt::format("electron.getPath({}) is not allowlisted", name));
}

}  // namespace vessa::preload::environment
