#pragma once

// The dispatcher of the page's legacy preload interface: a namespace, a method and the method's
// arguments in; a JSON value or an error text out. Namespaces answered by other modules are
// reached through `Namespaces`; a member left unset answers
// "{namespace}.{method} is not available: its native module is not wired into the Vessa shell",
// never a made-up answer.
//
// Fixed texts: "{} must be a string", "node-os.{} is not allowlisted", "config.{} is not
// allowlisted", "auto-launch state must be enable or disable", "auto-launch {} is not available
// until the native autostart integration is installed", "renderer diagnostics are required",
// "electron.{} must use its dedicated Vessa command", "electron.{} is not implemented by the
// Vessa shell", "{}.{} is not yet ported to the Vessa shell", "{}.{} requires the native service
// transport", "arbitrary child_process execution is forbidden in Vessa", "preload
// namespace/method is not implemented: {}.{}".

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace vessa::preload {

using Answer = Result<nlohmann::json>;
using MethodCall = std::function<Answer(std::string_view method, const nlohmann::json& args)>;

// What the dispatcher calls in other modules; src/app fills it with the real ones.
struct Namespaces {
  // "fs", "node-fs" and "path", "node-path": the file and path emulation.
  MethodCall fs_command;
  MethodCall path_command;
  // "electron" "getClipboard" and "setClipboard".
  MethodCall clipboard_command;
  // "zerkaResourceFiles".
  MethodCall zerka_resource_files_command;
  // "adobeDirectoryAccess" and "cepDirectoryAccess".
  MethodCall adobe_dispatch;
  // "electron" "getAdobeHostInstallationStatus".
  MethodCall adobe_electron_dispatch;
  // "electron" "getComputerId": the encrypted machine id.
  std::function<Result<std::string>()> encrypted_computer_id;
  // "electron" "openLinkInBrowser", with the call's arguments.
  std::function<Answer(const nlohmann::json& args)> open_link_in_browser;
  // "electron" "getPath".
  std::function<Answer(std::string_view name)> get_path;
  // "electron" "getSharedVariables".
  std::function<Answer()> shared_variables;
  // "os" "homedir"; nothing when there is no home directory.
  std::function<std::optional<std::string>()> home_path;
  // "electron" "createDiagnosticsArchive", with the renderer diagnostics.
  std::function<Answer(const nlohmann::json& renderer_diagnostics)> create_diagnostics_archive;
  // "electron" "getAccessibilityStatus": whether the process is trusted for Accessibility.
  std::function<bool()> accessibility_trusted;

  // The logger's path confinement: the page path taken in (absolute, normalised, existing prefix
  // canonical), the containment test, and the renderer policy's mutation check.
  std::function<Result<std::filesystem::path>(std::string_view path)> secure_path;
  std::function<bool(const std::filesystem::path& path, const std::filesystem::path& root)>
      path_is_within_root;
  std::function<Status(const std::filesystem::path& path)> assert_renderer_resource_mutation_access;

  // The user's release channel chosen at start-up ("stable" or "beta"); nothing while unset.
  std::function<std::optional<std::string>()> selected_release_channel;
};

// Routes one call. Names compare exactly. Reentrant; holds no lock of its own.
Answer dispatch(const Namespaces& namespaces, std::string_view namespace_name,
                std::string_view method, const nlohmann::json& args);

// The application version pages see: KESTRO_APP_VERSION, or "2.4.0" when it is unset or not
// valid UTF-8.
std::string app_version();

}  // namespace vessa::preload

namespace vessa::preload::legacy_commands {

// "updater": the legacy update check against the v2 feed (it reports, never installs).
Answer updater_command(const Namespaces& namespaces, std::string_view method,
                       const nlohmann::json& args);
// "resources": read-only views of the active App Resources V3 document.
Answer resources_command(std::string_view method, const nlohmann::json& args);
// "logger": the page's log lines, scoped logs and the choice of its log file.
Answer logger_command(const Namespaces& namespaces, std::string_view method,
                      const nlohmann::json& args);
// The page's log path confined to the runtime log directory: "runtime log path has no parent
// directory", "logger path must stay inside the runtime log directory", or the intake's text.
Result<std::filesystem::path> secure_logger_path(const Namespaces& namespaces,
                                                 std::string_view page_path);

}  // namespace vessa::preload::legacy_commands
