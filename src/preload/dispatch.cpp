#include "preload/dispatch.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/utf8.hpp"
#include "preload/args/args.hpp"
#include "preload/storage.hpp"
#include "runtime_paths/runtime_paths.hpp"

namespace vessa::preload {
namespace {

using nlohmann::json;

Answer refuse(std::string text) {
  return fail(std::move(text));
}

Answer not_wired(std::string_view namespace_name, std::string_view method) {
  return refuse(
      fmt::format("{}.{} is not available: its native module is not wired into the Vessa shell",
                  namespace_name, method));
}

Answer call_or_refuse(const MethodCall& call, std::string_view namespace_name,
                      std::string_view method, const json& args) {
  if (!call) return not_wired(namespace_name, method);
  return call(method, args);
}

Answer os_namespace(const Namespaces& namespaces, std::string_view method) {
  if (method == "arch") return json("x64");
  if (method == "platform") return json("darwin");
  if (method == "tmpdir") {
    return json(base::utf8::to_valid(runtime_paths::system_temp_directory().string()));
  }
  if (method == "homedir") {
    if (!namespaces.home_path) return not_wired("os", method);
    return json(namespaces.home_path().value_or(""));
  }
  return refuse(fmt::format("node-os.{} is not allowlisted", method));
}

Answer config_namespace(std::string_view method, const json& args) {
  if (method == "getAutoLaunchStatus") {
    return json{{"error", "native auto-launch status is not available"}, {"success", false}};
  }
  if (method == "changeAutoLaunchState") {
    auto state = string_arg(args, 0, "state");
    if (!state) return refuse(state.error());
    if (*state != "enable" && *state != "disable") {
      return refuse("auto-launch state must be enable or disable");
    }
    return refuse(fmt::format(
        "auto-launch {} is not available until the native autostart integration is installed",
        *state));
  }
  return refuse(fmt::format("config.{} is not allowlisted", method));
}

constexpr std::array<std::string_view, 12> kDedicatedElectronMethods = {
    "requestNest",
    "requestRestoreFromDockedIcon",
    "sendChoiceRingActionSelected",
    "sendChoiceRingAssignmentCancelled",
    "sendChoiceRingAssignmentDone",
    "sendChoiceRingDismissed",
    "sendChoiceRingEmptyCellClicked",
    "sendChoiceRingHeartbeat",
    "sendChoiceRingOpenMainWindow",
    "sendChoiceRingOpenSettings",
    "sendChoiceRingRendererReady",
    "sendChoiceRingSetVirtualPosition",
};

Answer electron_namespace(const Namespaces& namespaces, std::string_view method, const json& args) {
  if (method == "getPath") {
    if (!namespaces.get_path) return not_wired("electron", method);
    return namespaces.get_path(optional_string_arg(args, 0, "name").value_or("userData"));
  }
  if (method == "getVersion") return json(app_version());
  if (method == "getClipboard" || method == "setClipboard") {
    return call_or_refuse(namespaces.clipboard_command, "electron", method, args);
  }
  if (method == "getComputerId") {
    if (!namespaces.encrypted_computer_id) return not_wired("electron", method);
    auto id = namespaces.encrypted_computer_id();
    if (!id) return refuse(id.error());
    return json(*id);
  }
  if (method == "getDockedMode") return json(false);
  if (method == "getPlatformInfo") return json{{"arch", "x86_64"}, {"platform", "macos"}};
  if (method == "openLinkInBrowser") {
    if (!namespaces.open_link_in_browser) return not_wired("electron", method);
    return namespaces.open_link_in_browser(args);
  }
  if (method == "getSharedVariables") {
    if (!namespaces.shared_variables) return not_wired("electron", method);
    return namespaces.shared_variables();
  }
  if (method == "getAccessibilityStatus") {
    if (!namespaces.accessibility_trusted) return not_wired("electron", method);
    return json(namespaces.accessibility_trusted());
  }
  if (method == "createDiagnosticsArchive") {
    const json* diagnostics = nullptr;
    if (args.is_array() && !args.empty()) {
      diagnostics = &args[0];
    } else if (args.is_object()) {
      diagnostics = arg(args, 0, "rendererDiagnostics");
    }
    if (diagnostics == nullptr) return refuse("renderer diagnostics are required");
    if (!namespaces.create_diagnostics_archive) return not_wired("electron", method);
    return namespaces.create_diagnostics_archive(*diagnostics);
  }
  if (method == "getAdobeHostInstallationStatus") {
    return call_or_refuse(namespaces.adobe_electron_dispatch, "electron", method, args);
  }
  if (std::find(kDedicatedElectronMethods.begin(), kDedicatedElectronMethods.end(), method) !=
      kDedicatedElectronMethods.end()) {
    return refuse(fmt::format("electron.{} must use its dedicated Vessa command", method));
  }
  return refuse(fmt::format("electron.{} is not implemented by the Vessa shell", method));
}

}  // namespace

std::string app_version() {
  auto version = base::env::get("KESTRO_APP_VERSION");
  if (!version || !base::utf8::is_valid(*version)) return "2.4.0";
  return *version;
}

Answer dispatch(const Namespaces& namespaces, std::string_view namespace_name,
                std::string_view method, const json& args) {
  const std::string_view ns = namespace_name;
  if (ns == "fs" || ns == "node-fs") return call_or_refuse(namespaces.fs_command, ns, method, args);
  if (ns == "path" || ns == "node-path") {
    return call_or_refuse(namespaces.path_command, ns, method, args);
  }
  if (ns == "os" || ns == "node-os") return os_namespace(namespaces, method);
  if (ns == "logger") return legacy_commands::logger_command(namespaces, method, args);
  if (ns == "config") return config_namespace(method, args);
  if (ns == "storage") return storage::storage_command(method, args);
  if (ns == "updater") return legacy_commands::updater_command(namespaces, method, args);
  if (ns == "resources") return legacy_commands::resources_command(method, args);
  if (ns == "electron") return electron_namespace(namespaces, method, args);
  if (ns == "hotKeys" || ns == "notification" || ns == "ringTriggers") {
    return refuse(fmt::format("{}.{} is not yet ported to the Vessa shell", ns, method));
  }
  if (ns == "compute" || ns == "hostServer") {
    return refuse(fmt::format("{}.{} requires the native service transport", ns, method));
  }
  if (ns == "childProcess" || ns == "node-childProcess") {
    return refuse("arbitrary child_process execution is forbidden in Vessa");
  }
  if (ns == "cepDirectoryAccess" || ns == "adobeDirectoryAccess") {
    return call_or_refuse(namespaces.adobe_dispatch, ns, method, args);
  }
  if (ns == "zerkaResourceFiles") {
    return call_or_refuse(namespaces.zerka_resource_files_command, ns, method, args);
  }
  return refuse(fmt::format("preload namespace/method is not implemented: {}.{}", ns, method));
}

}  // namespace vessa::preload
