#pragma once

// The dispatcher of the page's legacy preload interface: a namespace, a method and the method's
// arguments in; a JSON value or an error text out. One table names every namespace and method
// the interface knows, the windows that may call it, whether it runs on the blocking pool and the
// handler that answers it; the access list, the choice of pool and the routing all read it.
// Namespaces answered by other subsystems are reached through `Namespaces`; a member left unset
// answers "{namespace}.{method} is not available: its native module is not wired into the Vessa
// shell", never a made-up answer.
//
// Fixed texts: "{} must be a string", "node-os.{} is not allowlisted", "config.{} is not
// allowlisted", "auto-launch state must be enable or disable", "auto-launch {} is not available
// until the native autostart integration is installed", "renderer diagnostics are required",
// "electron.{} must use its dedicated Vessa command", "electron.{} is not implemented by the
// Vessa shell", "{}.{} is not yet ported to the Vessa shell", "{}.{} requires the native service
// transport", "arbitrary child_process execution is forbidden in Vessa", "preload
// namespace/method is not implemented: {}.{}".

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace vessa::preload {

using Reply = Result<nlohmann::json>;
using MethodCall = std::function<Reply(std::string_view method, const nlohmann::json& args)>;

// What the dispatcher calls in other subsystems; src/app fills it with the real ones.
struct Namespaces {
  // "adobeDirectoryAccess" and "cepDirectoryAccess".
  MethodCall adobe_dispatch;
  // "electron" "getAdobeHostInstallationStatus".
  MethodCall adobe_electron_dispatch;
  // "electron" "createDiagnosticsArchive", with the renderer diagnostics.
  std::function<Reply(const nlohmann::json& renderer_diagnostics)> create_diagnostics_archive;
  // "electron" "getAccessibilityStatus": whether the process is trusted for Accessibility.
  std::function<bool()> accessibility_trusted;

  // The user's release channel chosen at start-up ("stable" or "beta"); nothing while unset.
  std::function<std::optional<std::string>()> selected_release_channel;
};

// The windows a method admits, as bits. "main" may call everything; the local surfaces
// ("onboarding", "choice-ring", "announcement", "quest-unlock", "resource-splash") and
// "migration-setup" only what their bit admits; any other label nothing. Exact, case-sensitive.
enum Windows : std::uint8_t {
  kMainWindow = 1U << 0U,
  kLocalSurfaces = 1U << 1U,
  kMigrationSetup = 1U << 2U,
};

// The bit of a window label; 0 for a label no method admits.
std::uint8_t window_bit(std::string_view window_label);

using Handler = Reply (*)(const Namespaces& namespaces, std::string_view namespace_name,
                          std::string_view method, const nlohmann::json& args);

struct Method {
  std::string_view namespace_name;
  // Empty: any method of the namespace not named by a row of its own.
  std::string_view method;
  std::uint8_t windows = kMainWindow;
  // The worker text of a method that runs on the blocking pool; empty answers inline.
  std::string_view blocking_worker;
  Handler handler = nullptr;
};

// Every row, a namespace's named methods before its catch-all.
std::span<const Method> method_table();

// The row that answers a call: the method's own, else its namespace's catch-all, else the row of
// an unknown namespace (main window only, answered as not implemented).
const Method& find_method(std::string_view namespace_name, std::string_view method);

// Routes one call. Names compare exactly. Reentrant; holds no lock of its own.
Reply dispatch(const Namespaces& namespaces, std::string_view namespace_name,
               std::string_view method, const nlohmann::json& args);

// The application version pages see: KESTRO_APP_VERSION, or "2.4.0" when it is unset or not
// valid UTF-8.
std::string app_version();

}  // namespace vessa::preload

namespace vessa::preload::legacy_commands {

// "updater": the legacy update check against the v2 feed (it reports, never installs).
Reply updater_command(const Namespaces& namespaces, std::string_view method,
                      const nlohmann::json& args);
// "resources": read-only views of the active App Resources V3 document.
Reply resources_command(std::string_view method, const nlohmann::json& args);
// "logger": the page's log lines, scoped logs and the choice of its log file.
Reply logger_command(std::string_view method, const nlohmann::json& args);
// The page's log path confined to the runtime log directory: "runtime log path has no parent
// directory", "logger path must stay inside the runtime log directory", or the intake's text.
Result<std::filesystem::path> secure_logger_path(std::string_view page_path);

}  // namespace vessa::preload::legacy_commands
