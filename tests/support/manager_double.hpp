#pragma once

// Stands in for the Premiere-side manager of the bootstrap handshake: answers a request with its
// acknowledgement and a "ready" status naming a version, as the manager's watcher writes them.

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "manager_bootstrap/control_files.hpp"
#include "manager_bootstrap/documents.hpp"

namespace vessa::test {

inline void answer_as_manager(const manager_bootstrap::control_files::ManagerBootstrapPaths& paths,
                              const manager_bootstrap::ManagerBootstrapRequestV1& r,
                              const std::string& version) {
  namespace files = manager_bootstrap::control_files;
  nlohmann::json ack = {{"schemaVersion", 1},
                        {"attemptId", r.attempt_id},
                        {"generation", r.generation},
                        {"acknowledgedAt", r.requested_at},
                        {"watcherVersion", 1}};
  nlohmann::json state = {{"schemaVersion", 1},          {"attemptId", r.attempt_id},
                          {"generation", r.generation},  {"status", "ready"},
                          {"updatedAt", r.requested_at}, {"managerVersion", version}};
  std::filesystem::create_directories(paths.dir);
  std::ofstream(paths.dir / files::ack_file_name(r)) << ack.dump();
  std::ofstream(paths.dir / files::status_file_name(r)) << state.dump();
}

}  // namespace vessa::test
