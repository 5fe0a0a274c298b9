#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "build_config/build_config.hpp"
#include "command_table/commands.hpp"
#include "command_table/dispatcher.hpp"
#include "runtime_resources/runtime_resources.hpp"
#include "service_commands/commands.hpp"
#include "services/shared.hpp"

namespace vessa::framework {
class App;
}

template <>
struct vessa::command_table::RecordType<vessa::command_table::records::RuntimeResourceProgress> {
  using type = vessa::runtime_resources::RuntimeResourceProgress;
};

// The resource splash's commands and the end of the resource phase.
namespace vessa::runtime_resource_commands {

// The Adobe hosts the main page last declared to need a restart: sorted, no duplicates.
// "Adobe restart state poisoned" once a holder failed.
Result<std::vector<std::string>> pending_adobe_restarts();

// What the resource phase needs of the launch lifecycle and the Choice Ring (subsystems that
// implement it and that src/app hands in).
class ResourcePhaseHost {
 public:
  virtual ~ResourcePhaseHost() = default;
  // Creates or presents the resource splash under the front base URL.
  virtual Status create_resource_splash(const std::string& front_base_url) = 0;
  // Each reports its own failure on standard error; an absent window is skipped.
  virtual void close_resource_splash() = 0;
  virtual void close_startup_splash() = 0;
  virtual void set_ring_activation_ready(bool ready) = 0;
  virtual Status open_ring_after_launcher() = 0;
  virtual Status show_main_window() = 0;
};

// The window operations of the commands, with the events of the rows.
class PageWindows : public runtime_resources::WindowEvents {
 public:
  // Reloads the main window's page; "main window is unavailable" without one.
  virtual Status reload_main() = 0;
  virtual Status minimize(const std::string& label) = 0;
};

class AppPageWindows final : public PageWindows {
 public:
  explicit AppPageWindows(framework::App& app) : app_(app), events_(app) {}
  Status emit_to(const std::string& label, const std::string& event,
                 const base::json::Json& payload) override;
  Status reload_main() override;
  Status minimize(const std::string& label) override;

 private:
  framework::App& app_;
  runtime_resources::AppWindowEvents events_;
};

// The front base URL of the resource splash: FRONT_URL as it is; without it, the compiled front
// of a production build, else the staging front.
std::string front_base_url(const build_config::BuildSettings& build);
std::string default_staging_front_url(const build_config::BuildSettings& build);

// Ends the resource phase: ready flag, pending list emptied, both splashes closed, ring gate
// open, then the ring or the main window as the launch reveal flags (launch_flags) ask.
Status finish_runtime_resource_splash(ResourcePhaseHost& host);

struct Deps {
  std::shared_ptr<PageWindows> windows;
  std::shared_ptr<ResourcePhaseHost> host;
  runtime_resources::PreparationSteps steps;
  build_config::BuildSettings build = build_config::compiled_settings();
};

// Registers the RuntimeResourceProgress reader and the eight commands.
Status register_commands(command_table::Registry& registry, const Deps& deps);

}  // namespace vessa::runtime_resource_commands
