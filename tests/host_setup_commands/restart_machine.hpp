#pragma once

// What the host setup restart tests run on: a machine whose runtime, home, user-data and
// temporary folders lie in the test's own folder, the stand-in service program for everything
// the supervisor starts, and host timings short enough for the fake host world.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "app/command_handler.hpp"
#include "app/dispatch.hpp"
#include "base/env.hpp"
#include "host_process/settings.hpp"
#include "host_setup_resources/aeft_fixture.hpp"
#include "service_commands/commands.hpp"
#include "services/fake_resources.hpp"
#include "support/host_world.hpp"

namespace vessa::test::host_setup {

// The folders below `dir` and the After Effects world, for a staging build of manager 2.4.0.
inline void restart_environment(base::env::ScopedOverride& env, const std::filesystem::path& dir,
                                const aeft::AeftWorld& aeft) {
  env.set("TEMP_FOLDER_PATH", (dir / "rt").string())
      .set("LOG_FOLDER_PATH", std::nullopt)
      .set("APP_ID", std::nullopt)
      .set("VESSA_FAKE_SERVICE_START", std::nullopt)
      .set("HOME", aeft.home.string())
      .set("USERPROFILE", std::nullopt)
      .set("KESTRO_USER_DATA_DIR", aeft.data.string())
      .set("TMPDIR", (dir / "tmp").string())
      .set("CURRENT_ENV", "staging")
      .set("PPRO_EXTENSION_VERSION", "2.4.0");
  std::filesystem::create_directories(dir / "tmp");
}

// The Node.js runtime and the task bundles of the supervisor's resources.
inline void stand_in_runtime(FakeResources& resources, const std::filesystem::path& dir) {
  resources.node = test_program("vessa_fake_service");
  resources.bundles = services::TaskBundles{dir / "tasks", "{}"};
}

// Host state and quit polls the fake tools answer at once.
inline host_process::Timing quick_host_timing() {
  using namespace std::chrono_literals;
  host_process::Timing t;
  t.state_poll = 5ms;
  t.quit_poll = 5ms;
  return t;
}

// Whether the fake host world lists the host of that bundle name as running.
inline bool host_running(const HostWorld& world, const std::string& name) {
  const auto line = HostWorld::process_line(name);
  for (const auto& p : world.processes()) {
    if (p == line) return true;
  }
  return false;
}

struct SupervisedDispatcher {
  std::shared_ptr<services::SharedSupervisor> supervisor;
  std::shared_ptr<base::Executor> executor;
  std::shared_ptr<command_table::Dispatcher> dispatcher;
};

// A dispatcher on an executor of its own with the service commands over a supervisor of
// `resources`: they provide the supervisor state the host setup commands run with.
inline Result<SupervisedDispatcher> supervised_dispatcher(
    std::shared_ptr<services::ServiceResources> resources) {
  SupervisedDispatcher made;
  made.supervisor = std::make_shared<services::SharedSupervisor>(services::SupervisorSettings{
      std::move(resources), "2.4.0", services::steady_supervisor_clock()});
  made.executor = std::make_shared<base::Executor>();
  auto dispatcher = app::make_dispatcher(app::executor_pools(made.executor));
  if (!dispatcher) return fail(dispatcher.error());
  made.dispatcher = std::move(*dispatcher);
  service_commands::Deps services;
  services.supervisor = made.supervisor;
  if (auto registered = service_commands::register_commands(*made.dispatcher, services);
      !registered)
    return fail(registered.error());
  return made;
}

}  // namespace vessa::test::host_setup
