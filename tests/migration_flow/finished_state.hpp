#pragma once

#include "migration_flow/state.hpp"

namespace vessa::migration_flow {

// A finished document of a user with neither Adobe host installed.
inline MigrationFlowState finished_state() {
  MigrationFlowState state;
  state.status = MigrationFlowStatus::setup_complete;
  state.current_step.reset();
  state.revision = 6;
  state.launch_at_login_transfer = PreferenceTransferStatus::not_present;
  state.folder_access = {FolderAccessStatus::not_required, FolderAccessStatus::not_required};
  state.adobe_directories_saved = true;
  return state;
}

}  // namespace vessa::migration_flow
