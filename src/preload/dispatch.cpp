/*
 * Routes a page call, given as namespace and method, to the handler that answers it. One constant
 * table holds, for each row, the windows that may call, the blocking worker if it needs one, and
 * the handler; find_method picks the row and the caller applies its access mask and worker. The
 * handlers share one signature, and they forward to the feature modules, answer fixed values or
 * refuse with a text. Native abilities arrive as callbacks in Namespaces, and the handlers here
 * that call one directly refuse when it is unset. No mutable state is kept.
 */
#include "preload/dispatch.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/utf8.hpp"
#include "preload/args/args.hpp"
#include "preload/browser/browser.hpp"
#include "preload/clipboard/clipboard.hpp"
#include "preload/environment/environment.hpp"
#include "preload/filesystem/filesystem.hpp"
#include "preload/identity/identity.hpp"
#include "preload/paths/paths.hpp"
#include "preload/resource_install/commands.hpp"
#include "preload/storage.hpp"
#include "runtime_paths/runtime_paths.hpp"

namespace vessa::preload {
namespace {

using nlohmann::json;

Reply refuse(std::string text) {
  return fail(std::move(text));
}

Reply not_wired(std::string_view namespace_name, std::string_view method) {
  return refuse(
      fmt::format("{}.{} is not available: its native module is not wired into the Vessa shell",
                  namespace_name, method));
}

// Tests the callback before using it, so an unwired ability gives the page a readable refusal. The
// method name is passed on because one callback serves several methods of a namespace.
Reply call_or_refuse(const MethodCall& call, std::string_view namespace_name,
                     std::string_view method, const json& args) {
  if (!call) return not_wired(namespace_name, method);
  return call(method, args);
}

// ---- handlers, one per row shape (every handler has the table's signature) ----

Reply fs_methods(const Namespaces&, std::string_view, std::string_view method, const json& args) {
  return filesystem::fs_command(method, args);
}

Reply path_methods(const Namespaces&, std::string_view, std::string_view method, const json& args) {
  return filesystem::path_command(method, args);
}

// The architecture and platform are constants, not probes of the machine. They use other spellings
// than get_platform_info, "x64" and "darwin" against "x86_64" and "macos", so a change to one
// belongs in both.
Reply os_methods(const Namespaces&, std::string_view, std::string_view method, const json&) {
  if (method == "arch") return json("x64");
  if (method == "platform") return json("darwin");
  if (method == "tmpdir") {
    return json(base::utf8::to_valid(runtime_paths::system_temp_directory().string()));
  }
  // An unknown home directory is answered as an empty string, not as a failure.
  if (method == "homedir") {
    auto home = paths::home_path();
    return json(home ? home->string() : std::string());
  }
  return refuse(fmt::format("node-os.{} is not allowlisted", method));
}

Reply logger_methods(const Namespaces&, std::string_view, std::string_view method,
                     const json& args) {
  return legacy_commands::logger_command(method, args);
}

Reply config_methods(const Namespaces&, std::string_view, std::string_view method,
                     const json& args) {
  // This is a successful reply whose body says success is false, so the page receives an object to
  // read; changeAutoLaunchState below fails the call itself.
  if (method == "getAutoLaunchStatus") {
    return json{{"error", "native auto-launch status is not available"}, {"success", false}};
  }
  if (method == "changeAutoLaunchState") {
    // The state is checked although both valid values are refused too: "enable" gets the text
    // about the missing integration, while "on" is told which values exist.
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

// Its row names a worker, so the page command runs this on the blocking pool; the handler must not
// rely on the calling thread.
Reply storage_methods(const Namespaces&, std::string_view, std::string_view method,
                      const json& args) {
  return storage::storage_command(method, args);
}

Reply updater_methods(const Namespaces& namespaces, std::string_view, std::string_view method,
                      const json& args) {
  return legacy_commands::updater_command(namespaces, method, args);
}

Reply resources_methods(const Namespaces&, std::string_view, std::string_view method,
                        const json& args) {
  return legacy_commands::resources_command(method, args);
}

// When no name can be read from the arguments, the page gets the userData path.
Reply get_path(const Namespaces&, std::string_view, std::string_view, const json& args) {
  return environment::get_path(optional_string_arg(args, 0, "name").value_or("userData"));
}

Reply get_version(const Namespaces&, std::string_view, std::string_view, const json&) {
  return json(app_version());
}

Reply clipboard_methods(const Namespaces&, std::string_view, std::string_view method,
                        const json& args) {
  return clipboard::clipboard_command(method, args);
}

// Runs on the blocking pool as well, under the identity worker's name. A failure to obtain the id
// passes its text on unchanged.
Reply get_computer_id(const Namespaces&, std::string_view, std::string_view, const json&) {
  auto id = identity::encrypted_computer_id();
  if (!id) return refuse(id.error());
  return json(*id);
}

Reply get_docked_mode(const Namespaces&, std::string_view, std::string_view, const json&) {
  return json(false);
}

Reply get_platform_info(const Namespaces&, std::string_view, std::string_view, const json&) {
  return json{{"arch", "x86_64"}, {"platform", "macos"}};
}

Reply open_link_in_browser(const Namespaces&, std::string_view, std::string_view,
                           const json& args) {
  return browser::open_link_in_browser(args);
}

Reply get_shared_variables(const Namespaces&, std::string_view, std::string_view, const json&) {
  return environment::shared_variables();
}

// Without the callback the call is refused instead of answering false, so the page can tell "not
// trusted" from "cannot be known".
Reply get_accessibility_status(const Namespaces& namespaces, std::string_view ns,
                               std::string_view method, const json&) {
  if (!namespaces.accessibility_trusted) return not_wired(ns, method);
  return json(namespaces.accessibility_trusted());
}

Reply create_diagnostics_archive(const Namespaces& namespaces, std::string_view ns,
                                 std::string_view method, const json& args) {
  // Accepts both argument shapes: [x] yields x, and {"rendererDiagnostics": x} yields x. An empty
  // array, a bare string or null leaves the pointer null and is refused before the callback is
  // looked at. The pointer refers into args and is valid only during this call.
  const json* diagnostics = nullptr;
  if (args.is_array() && !args.empty()) {
    diagnostics = &args[0];
  } else if (args.is_object()) {
    diagnostics = arg(args, 0, "rendererDiagnostics");
  }
  if (diagnostics == nullptr) return refuse("renderer diagnostics are required");
  if (!namespaces.create_diagnostics_archive) return not_wired(ns, method);
  return namespaces.create_diagnostics_archive(*diagnostics);
}

// Goes to adobe_electron_dispatch, a separate callback from the adobe_dispatch that serves the
// directory access namespaces; either may be wired without the other.
Reply adobe_host_installation_status(const Namespaces& namespaces, std::string_view ns,
                                     std::string_view method, const json& args) {
  return call_or_refuse(namespaces.adobe_electron_dispatch, ns, method, args);
}

// The declared size must match the list: a larger one would add empty entries, which would match a
// call with an empty method name.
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

// Every other electron method, the main window's alone: those with a page command of their own
// are pointed to it, the rest refused.
Reply other_electron_method(const Namespaces&, std::string_view, std::string_view method,
                            const json&) {
  if (std::find(kDedicatedElectronMethods.begin(), kDedicatedElectronMethods.end(), method) !=
      kDedicatedElectronMethods.end()) {
    return refuse(fmt::format("electron.{} must use its dedicated Vessa command", method));
  }
  return refuse(fmt::format("electron.{} is not implemented by the Vessa shell", method));
}

Reply not_yet_ported(const Namespaces&, std::string_view ns, std::string_view method, const json&) {
  return refuse(fmt::format("{}.{} is not yet ported to the Vessa shell", ns, method));
}

// Stands for whole namespaces, so the refusal names the method asked for, whether or not such a
// method exists.
Reply needs_service_transport(const Namespaces&, std::string_view ns, std::string_view method,
                              const json&) {
  return refuse(fmt::format("{}.{} requires the native service transport", ns, method));
}

// Refuses without looking at method or arguments, under both spellings of the namespace in the
// table.
Reply child_process_forbidden(const Namespaces&, std::string_view, std::string_view, const json&) {
  return refuse("arbitrary child_process execution is forbidden in Vessa");
}

Reply adobe_directory_access(const Namespaces& namespaces, std::string_view ns,
                             std::string_view method, const json& args) {
  return call_or_refuse(namespaces.adobe_dispatch, ns, method, args);
}

Reply zerka_resource_files(const Namespaces&, std::string_view, std::string_view method,
                           const json& args) {
  return resource_install::commands::zerka_resource_files_command(method, args);
}

Reply not_implemented(const Namespaces&, std::string_view ns, std::string_view method,
                      const json&) {
  return refuse(fmt::format("preload namespace/method is not implemented: {}.{}", ns, method));
}

// Window masks for the rows. Both wider masks include the main window, so a row opened to other
// windows stays open to it. A caller is allowed when its window_bit shares a bit with the mask.
constexpr std::uint8_t kMain = kMainWindow;
constexpr std::uint8_t kLocal = kMainWindow | kLocalSurfaces;
constexpr std::uint8_t kEveryWindow = kMainWindow | kLocalSurfaces | kMigrationSetup;

// A row carrying one of these names runs on the blocking pool, and the name also appears in the
// text of a failed worker. Rows with an empty name are answered in place.
constexpr std::string_view kStorageWorker = "storage";
constexpr std::string_view kIdentityWorker = "computer identity";

// The columns are namespace, method, windows, worker and handler; an empty method stands for the
// rest of its namespace. Order matters: if the empty electron row stood above getPath, it would
// win for getPath too, closing it to the local surfaces and answering "not implemented". Each
// namespace here has such an empty row, so a new method needs a row of its own only when its
// windows, worker or handler differ.
constexpr std::array kMethods = std::to_array<Method>({
    {"fs", "", kMain, "", fs_methods},
    {"node-fs", "", kMain, "", fs_methods},
    {"path", "", kMain, "", path_methods},
    {"node-path", "", kMain, "", path_methods},
    {"os", "", kLocal, "", os_methods},
    {"node-os", "", kLocal, "", os_methods},
    {"logger", "log", kLocal, "", logger_methods},
    {"logger", "info", kLocal, "", logger_methods},
    {"logger", "warn", kLocal, "", logger_methods},
    {"logger", "error", kLocal, "", logger_methods},
    {"logger", "initLogger", kLocal, "", logger_methods},
    {"logger", "writeScopedLog", kLocal, "", logger_methods},
    {"logger", "initScopedLogger", kLocal, "", logger_methods},
    {"logger", "waitForLoggerDrain", kLocal, "", logger_methods},
    {"logger", "", kMain, "", logger_methods},
    {"config", "", kMain, "", config_methods},
    {"storage", "", kLocal, kStorageWorker, storage_methods},
    // The local surfaces may ask, but nothing answers it yet.
    {"https", "", kLocal, "", not_implemented},
    {"updater", "", kMain, "", updater_methods},
    {"resources", "", kMain, "", resources_methods},
    {"electron", "getPath", kEveryWindow, "", get_path},
    {"electron", "getVersion", kEveryWindow, "", get_version},
    {"electron", "getClipboard", kMain, "", clipboard_methods},
    {"electron", "setClipboard", kMain, "", clipboard_methods},
    {"electron", "getComputerId", kLocal, kIdentityWorker, get_computer_id},
    {"electron", "getDockedMode", kMain, "", get_docked_mode},
    {"electron", "getPlatformInfo", kEveryWindow, "", get_platform_info},
    {"electron", "openLinkInBrowser", kLocal, "", open_link_in_browser},
    {"electron", "getSharedVariables", kEveryWindow, "", get_shared_variables},
    {"electron", "getAccessibilityStatus", kLocal, "", get_accessibility_status},
    {"electron", "createDiagnosticsArchive", kMain, "", create_diagnostics_archive},
    {"electron", "getAdobeHostInstallationStatus", kMain, "", adobe_host_installation_status},
    {"electron", "", kMain, "", other_electron_method},
    {"hotKeys", "", kMain, "", not_yet_ported},
    {"notification", "", kMain, "", not_yet_ported},
    {"ringTriggers", "", kMain, "", not_yet_ported},
    {"compute", "", kMain, "", needs_service_transport},
    {"hostServer", "", kMain, "", needs_service_transport},
    {"childProcess", "", kMain, "", child_process_forbidden},
    {"node-childProcess", "", kMain, "", child_process_forbidden},
    {"cepDirectoryAccess", "", kMain, "", adobe_directory_access},
    {"adobeDirectoryAccess", "", kMain, "", adobe_directory_access},
    {"zerkaResourceFiles", "", kMain, "", zerka_resource_files},
});

// Chosen for a namespace absent from the table. The main window passes the access check and reads
// "not implemented", while other windows are told they are not authorized.
constexpr Method kUnknownNamespace{"", "", kMain, "", not_implemented};

}  // namespace

// Turns a label into the single bit tested against a row's mask. The five local surfaces share one
// bit, so a row cannot admit one of them and shut out another. A label not listed, "Main"
// included, gives 0 and matches no row.
std::uint8_t window_bit(std::string_view window_label) {
  if (window_label == "main") return kMainWindow;
  static constexpr std::array<std::string_view, 5> kLocalSurfaceLabels = {
      "onboarding", "choice-ring", "announcement", "quest-unlock", "resource-splash"};
  if (std::find(kLocalSurfaceLabels.begin(), kLocalSurfaceLabels.end(), window_label) !=
      kLocalSurfaceLabels.end()) {
    return kLocalSurfaces;
  }
  if (window_label == "migration-setup") return kMigrationSetup;
  return 0;
}

// The span views constant data with static storage, so it stays valid for the life of the process.
std::span<const Method> method_table() {
  return kMethods;
}

// Always returns a row, never a null or a temporary, so callers may keep the reference. For
// example, logger/info stops at its own row, open to the local surfaces, while a logger method
// with no row falls through to the empty one, which is for the main window alone.
const Method& find_method(std::string_view namespace_name, std::string_view method) {
  // Named methods come first in the table, so the first row of the namespace that names this
  // method or none wins.
  auto row = std::find_if(kMethods.begin(), kMethods.end(), [&](const Method& candidate) {
    return candidate.namespace_name == namespace_name &&
           (candidate.method.empty() || candidate.method == method);
  });
  return row == kMethods.end() ? kUnknownNamespace : *row;
}

std::string app_version() {
  auto version = base::env::get("KESTRO_APP_VERSION");
  // The version goes into a JSON reply, and serializing invalid UTF-8 would throw, so such a value
  // is treated like an unset variable.
  if (!version || !base::utf8::is_valid(*version)) return "2.4.0";
  return *version;
}

// Looks at neither the row's windows nor its worker: the handler runs on the calling thread for
// whoever calls. Access must be checked beforehand, as the page command does before it calls the
// row's handler itself.
Reply dispatch(const Namespaces& namespaces, std::string_view namespace_name,
               std::string_view method, const json& args) {
  return find_method(namespace_name, method).handler(namespaces, namespace_name, method, args);
}

}  // namespace vessa::preload
