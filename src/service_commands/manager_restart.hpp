#pragma once

#include "base/json.hpp"
#include "base/result.hpp"

namespace vessa::service_commands {

// What the restart worker needs of the Premiere manager bootstrap (host application access):
// the coordinator of bootstrap attempts. Implemented there; src/app hands it in.
class ManagerBootstrap {
 public:
  struct Coordinated {
    base::json::Json state;  // the terminal ManagerBootstrapStateV1 document
    bool led = false;        // whether this call led the attempt (or joined one in flight)
  };
  virtual ~ManagerBootstrap() = default;
  // One attempt in its trigger-only form: the bootstrap request goes to the manager's control
  // files and Premiere is not relaunched. Failures are the coordinator's own texts.
  virtual Result<Coordinated> coordinate_ppro_manager_bootstrap_trigger_only() = 0;
};

// The blocking part of trigger_manager_extension_restart: the attempt's terminal document, or
// its failure text unchanged.
Result<base::json::Json> manager_extension_restart_worker(ManagerBootstrap& bootstrap);

}  // namespace vessa::service_commands
