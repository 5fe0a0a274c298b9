#pragma once

#include <functional>
#include <memory>

#include "base/result.hpp"
#include "build_config/build_config.hpp"
#include "command_table/commands.hpp"
#include "command_table/dispatcher.hpp"
#include "release_channels/release_channels.hpp"
#include "service_commands/commands.hpp"
#include "updater/cycle.hpp"
#include "updater/dev_migration.hpp"
#include "updater/runtime.hpp"

template <>
struct vessa::command_table::StateType<vessa::command_table::states::UpdaterRuntime> {
  using type = vessa::updater::UpdaterRuntime;
};
template <>
struct vessa::command_table::RecordType<vessa::command_table::records::UserChannels> {
  using type = vessa::release_channels::UserChannels;
};

// The updater's page commands. The three synchronous ones that stop services or write files
// (`updater_quit_and_install`, `migration_setup_install_electron_rollback`,
// `updater_set_release_channel`) do their work on the blocking pool and answer after it: on the
// event-loop thread the service stop would wait for the supervisor lock, whose holder may be
// waiting on that very thread.
namespace vessa::updater::commands {

struct Deps {
  // The shell's updater state; null while it is not managed.
  std::function<std::shared_ptr<UpdaterRuntime>()> updater;
  cycle::CycleSettings cycle;
  build_config::BuildSettings build = build_config::compiled_settings();
  // The tray's quit path, once the update framework has the update.
  cycle::RequestQuit request_quit;
  // The migration's check that its setup is still incomplete; the two rollback commands are
  // registered only with it.
  dev_migration::RequireIncompleteSetup require_incomplete_setup;
};

// Provides the updater state and the channels record and registers updater_get_infos,
// updater_check, updater_quit_and_install, updater_get_release_channel,
// updater_set_release_channel, migration_trigger_dev_electron_handover and, with their
// dependency, migration_setup_request_electron_rollback and
// migration_setup_install_electron_rollback.
Status register_commands(command_table::Registry& registry, Deps deps);

}  // namespace vessa::updater::commands
