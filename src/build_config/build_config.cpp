/*
 * Looks up values fixed at build time in the kCompiled table, and gathers those that BuildSettings
 * holds into one shared object.
 */
#include "build_config/build_config.hpp"

namespace vessa::build_config {
namespace {

#include "build_config_values.inc"

std::optional<std::string> owned(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  return std::string(*value);
}

}  // namespace

std::span<const CompiledVariable> compiled_build_configuration() {
  return kCompiled;
}

std::optional<std::string_view> compiled_value(std::string_view name) {
  for (const auto& entry : kCompiled) {
    if (entry.name == name) return entry.value;
  }
  return std::nullopt;
}

std::string_view app_version() {
  return VESSA_APP_VERSION;
}

const BuildSettings& compiled_settings() {
  // Built on the first call, and once only even when threads race to it; later calls return the
  // same object without searching the table again.
  static const BuildSettings settings{
      .front_url = owned(compiled_value("FRONT_URL")),
      .current_env = owned(compiled_value("CURRENT_ENV")),
      .canonical_staging_front_url = std::string(kCanonicalStagingFrontUrl),
      .debug_build = VESSA_DEBUG_BUILD != 0,
  };
  return settings;
}

}  // namespace vessa::build_config
