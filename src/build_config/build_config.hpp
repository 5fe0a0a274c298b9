#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vessa::build_config {

// One variable of the compiled build configuration. A variable the build did not define has no
// value at all, which is not the same as an empty one.
struct CompiledVariable {
  std::string_view name;
  std::optional<std::string_view> value;
};

// The ten compiled variables in the order the start-up applies them: APP_ID, APP_BUNDLE_ID,
// KESTRO_LEGACY_ELECTRON_BUNDLE_ID, APP_NAME, CURRENT_ENV, FRONT_URL, APP_RESOURCE_ID,
// STORAGE_ORIGIN, VITE_ENV, VITE_SENTRY_DSN.
std::span<const CompiledVariable> compiled_build_configuration();

// The compiled value of one of those variables; nullopt when the build has none or the name is
// not one of them.
std::optional<std::string_view> compiled_value(std::string_view name);

// The application version the shell reports ("2.4.0").
std::string_view app_version();

// What the front authority and the window gates need of the build. The running shell uses
// `compiled_settings()`; tests build their own to cover other kinds of build.
struct BuildSettings {
  std::optional<std::string> front_url;     // the compiled FRONT_URL
  std::optional<std::string> current_env;   // the compiled CURRENT_ENV
  std::string canonical_staging_front_url;  // CANONICAL_STAGING_FRONT_URL
  bool debug_build = false;
};

const BuildSettings& compiled_settings();

}  // namespace vessa::build_config
