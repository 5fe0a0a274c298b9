#include "preload/bridge/bridge.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "build_config/build_config.hpp"
#include "desktop_runtime/desktop_runtime.hpp"
#include "local_custom_config/model/model.hpp"

extern const char* const vessa_preload_bridge_js;

namespace vessa::preload::bridge {
namespace {

// The environment word of a build, read as every other reader of it reads it.
bool is_staging(std::optional<std::string_view> value) {
  return local_custom_config::model::parse_runtime_environment(value) ==
         local_custom_config::model::RuntimeResourceEnvironment::staging;
}

}  // namespace

std::string renderer_mode(std::string_view mode) {
  static constexpr std::array<std::string_view, 6> kModes = {
      "full", "ring", "resources", "onboarding", "announcement", "migration-setup"};
  if (std::find(kModes.begin(), kModes.end(), mode) != kModes.end()) return std::string(mode);
  return "full";
}

std::string_view preload_bridge_script() {
  return vessa_preload_bridge_js;
}

std::string assemble_preload_bridge(std::string_view mode, bool packaged,
                                    std::optional<std::string_view> compiled_environment) {
  const bool developer_configuration = packaged && is_staging(compiled_environment);
  // The mode is one of six fixed words, so it needs no quoting beyond the single quotes.
  std::string script =
      fmt::format("window.__KESTRO_RENDERER_MODE__ = '{}';\n", renderer_mode(mode));
  if (developer_configuration) script += "window.__KESTRO_VESSA_LOCAL_CUSTOM_CONFIG__ = true;\n";
  script += preload_bridge_script();
  if (!script.empty() && script.back() != '\n') script += '\n';
  if (!developer_configuration) {
    script += "if (window.__app_preload__) { delete window.__app_preload__.customConfig; }\n";
  }
  return script;
}

std::string preload_bridge_for_mode(std::string_view mode) {
  const auto& environment = build_config::compiled_settings().current_env;
  return assemble_preload_bridge(
      mode, desktop_runtime::packaged_runtime(),
      environment ? std::optional<std::string_view>(*environment) : std::nullopt);
}

}  // namespace vessa::preload::bridge
