#pragma once

// The migration's page commands: the six of the migration-setup window (state, Accessibility
// status and settings, a step, the finish, and the analytics id read and consumed) and the main
// window's old child-process exec.

#include <functional>

#include "base/result.hpp"
#include "command_table/commands.hpp"
#include "command_table/dispatcher.hpp"
#include "framework/app.hpp"
#include "migration_flow/steps.hpp"

template <>
struct vessa::command_table::RecordType<vessa::command_table::records::MigrationFlowStep> {
  using type = vessa::migration_flow::MigrationFlowStep;
};

namespace vessa::migration_flow {

struct Deps {
  // The running application (the finish hides, shows and closes its windows).
  std::function<framework::App*()> app;
  // The step machine's effects: `real_effects` in the shell, doubles in tests.
  StepEffects effects;
};

// The five effects over their owners: the Accessibility trust, the Adobe installation probe, the
// host access grant of host setup, the launch-at-login apply on the autostart service of the
// application `app` answers (none running: "the application is not running") and the Adobe
// directories finaliser.
StepEffects real_effects(std::function<framework::App*()> app);

// The reader of the step word: one of the six, exactly, else "unknown variant `{}`, expected one
// of `source`, `storage`, `premiere_access`, `after_effects_access`, `adobe_directories`,
// `complete`".
Result<MigrationFlowStep> read_step(const nlohmann::json& value);

// Registers migration_setup_get_state, migration_setup_get_accessibility_status,
// migration_setup_open_accessibility_settings, migration_setup_run_step, migration_setup_finish,
// migration_setup_get_posthog_distinct_id, migration_setup_consume_posthog_distinct_id and
// legacy_exec, and the step record's reader.
Status register_commands(command_table::Registry& registry, const Deps& deps);

}  // namespace vessa::migration_flow
