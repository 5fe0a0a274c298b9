// Writes the migration setup document of a folder over and over, one revision higher each time,
// until it is killed.

#include <cstdint>
#include <cstdio>
#include <string>

#include "migration_flow/state.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  using namespace vessa::migration_flow;
  MigrationFlowState state;
  state.status = MigrationFlowStatus::in_progress;
  state.current_step = MigrationFlowStep::storage;
  for (std::uint64_t revision = std::stoull(argv[2]);; ++revision) {
    state.revision = revision;
    // Every copy differs in length too, so a torn file cannot pass for a whole one.
    state.storage_namespaces_imported = revision * 7919;
    if (auto written = write_state(argv[1], state); !written) {
      std::fprintf(stderr, "%s\n", written.error().c_str());
      return 1;
    }
  }
}
