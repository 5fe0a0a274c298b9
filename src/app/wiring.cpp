#include "app/wiring.hpp"

#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "adobe/dispatch/dispatch.hpp"
#include "adobe/paths.hpp"
#include "app_lifecycle/commands.hpp"
#include "app_lifecycle/seams.hpp"
#include "app_lifecycle/second_instance.hpp"
#include "app_lifecycle/startup_state.hpp"
#include "cep_extension_install/coordinator/commands.hpp"
#include "desktop_runtime/desktop_runtime.hpp"
#include "diagnostics/diagnostics.hpp"
#include "host_application/commands.hpp"
#include "host_process/commands.hpp"
#include "host_setup_commands/commands.hpp"
#include "launcher/launcher.hpp"
#include "manager_bootstrap/coordinator.hpp"
#include "permissions/accessibility.hpp"
#include "preload/bridge/bridge.hpp"
#include "preload/browser/browser.hpp"
#include "preload/clipboard/clipboard.hpp"
#include "preload/commands.hpp"
#include "preload/environment/environment.hpp"
#include "preload/filesystem/filesystem.hpp"
#include "preload/identity/identity.hpp"
#include "preload/paths/paths.hpp"
#include "preload/paths/policy.hpp"
#include "preload/resource_install/commands.hpp"
#include "preload/storage.hpp"
#include "preload_commands/commands.hpp"
#include "quests/commands.hpp"
#include "resource_io/commands.hpp"
#include "runtime_paths/runtime_paths.hpp"
#include "startup/startup.hpp"
#include "zerka_resources_cache/commands.hpp"

namespace vessa::app {
namespace {

template <typename T>
std::function<std::shared_ptr<T>()> registered(std::function<framework::App*()> app) {
  return [app = std::move(app)]() -> std::shared_ptr<T> {
    framework::App* running = app ? app() : nullptr;
    return running ? running->state<T>() : nullptr;
  };
}

class TriggerOnlyBootstrap final : public service_commands::ManagerBootstrap {
 public:
  Result<Coordinated> coordinate_ppro_manager_bootstrap_trigger_only() override {
    auto attempt = manager_bootstrap::coordinate_ppro_manager_bootstrap_trigger_only();
    if (!attempt) return fail(attempt.error());
    return Coordinated{base::json::Json(manager_bootstrap::to_json(attempt->state)),
                       attempt->led_attempt};
  }
};

}  // namespace

std::shared_ptr<service_commands::ManagerBootstrap> manager_bootstrap() {
  return std::make_shared<TriggerOnlyBootstrap>();
}

preload::Namespaces preload_namespaces() {
  namespace pl = preload;
  pl::Namespaces n;
  n.fs_command = pl::filesystem::fs_command;
  n.path_command = pl::filesystem::path_command;
  n.clipboard_command = pl::clipboard::clipboard_command;
  n.zerka_resource_files_command = pl::resource_install::commands::zerka_resource_files_command;
  n.encrypted_computer_id = [] { return pl::identity::encrypted_computer_id(); };
  n.open_link_in_browser = pl::browser::open_link_in_browser;
  n.get_path = pl::environment::get_path;
  n.shared_variables = [] { return pl::environment::shared_variables(); };
  n.home_path = []() -> std::optional<std::string> {
    auto home = pl::paths::home_path();
    if (!home) return std::nullopt;
    return home->string();
  };
  n.create_diagnostics_archive = [](const nlohmann::json& renderer) -> pl::Answer {
    auto summary = diagnostics::create_archive(renderer);
    if (!summary) return fail(summary.error());
    return diagnostics::to_json(*summary);
  };
  n.accessibility_trusted = [] { return permissions::is_process_trusted(); };
  n.adobe_dispatch = adobe::dispatch::dispatch;
  n.adobe_electron_dispatch = [](std::string_view method,
                                 const nlohmann::json& args) -> pl::Answer {
    auto answered = adobe::dispatch::electron_dispatch(method, args);
    if (!answered)
      return fail(fmt::format("electron.{} is not handled by the Adobe dispatch", method));
    return std::move(*answered);
  };
  n.secure_path = pl::paths::secure_path;
  n.path_is_within_root = pl::paths::path_is_within_root;
  n.assert_renderer_resource_mutation_access = pl::paths::assert_renderer_resource_mutation_access;
  return n;
}

Status register_wired_commands(command_table::Registry& registry, const Wiring& wiring) {
  // The page file policy guards the Premiere Pro CEP folder where the Adobe paths put it.
  auto cep = preload::paths::cep_services();
  cep.ppro_cep_root = []() -> Result<std::filesystem::path> {
    auto paths = adobe::paths::directory_paths(true);
    if (!paths) return fail(paths.error());
    return paths->extension_root;
  };
  // A page change inside that folder needs a permit of a pending CEP install.
  cep.acquire_renderer_mutation = cep_extension_install::commands::acquire_renderer_mutation;
  preload::paths::set_cep_services(std::move(cep));
  if (auto s = host_process::register_commands(registry); !s) return s;
  if (auto s = host_setup_commands::register_commands(registry); !s) return s;
  if (auto s = host_application::register_commands(registry); !s) return s;
  auto namespaces = std::make_shared<const preload::Namespaces>(preload_namespaces());
  if (auto s = preload::preload_commands::register_commands(registry, {*namespaces}); !s) return s;

  quests::CommandDeps quests;
  quests.storage = [](std::string_view storage, std::string_view item) {
    return preload::storage::storage_value(storage, item);
  };
  if (auto s = quests::register_commands(registry, quests); !s) return s;

  app_lifecycle::CommandDeps lifecycle;
  lifecycle.app = wiring.app;
  lifecycle.preload_dispatch = [namespaces](std::string_view name_space, std::string_view method,
                                            const nlohmann::json& args) {
    return preload::dispatch(*namespaces, name_space, method, args);
  };
  lifecycle.build = wiring.build;
  if (auto s = app_lifecycle::register_commands(registry, lifecycle); !s) return s;

  resource_io::CommandDeps files;
  files.policy = std::make_shared<const preload::paths::RendererPolicy>();
  files.temp_directory = [] { return runtime_paths::temp_directory(); };
  if (auto s = resource_io::register_commands(registry, files); !s) return s;

  if (auto s = zerka_resources_cache::register_commands(
          registry, {registered<zerka_resources_cache::Runtime>(wiring.app)});
      !s)
    return s;

  preload_commands::CommandDeps custom;
  custom.runtime = registered<preload_commands::SharedLocalCustomConfigRuntime>(wiring.app);
  custom.front_proxy = wiring.front_proxy;
  custom.facts.build = wiring.build;
  return preload_commands::register_commands(registry, std::move(custom));
}

void manage_wired_states(framework::Builder& builder) {
  builder.manage(std::make_shared<app_lifecycle::StartupState>(app_lifecycle::parse_startup_json(
      desktop_runtime::process_arguments(), app_lifecycle::kOpenZerkaPanelRequestPrefix)));
  builder.manage(std::make_shared<startup::StartupRuntime>());
}

void manage_window_states(framework::App& app) {
  app.manage(std::make_shared<launcher::WindowServices>(launcher::framework_window_services(
      app, [](std::string_view mode) { return preload::bridge::preload_bridge_for_mode(mode); })));
  app.manage(
      std::make_shared<app_lifecycle::WindowLayering>(app_lifecycle::framework_window_layering()));
}

}  // namespace vessa::app
