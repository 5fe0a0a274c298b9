#pragma once

#include <memory>
#include <string_view>

#include "base/executor.hpp"
#include "service_ipc/commands.hpp"
#include "services/shared.hpp"

namespace vessa::service_commands {

using service_ipc::commands::CommandAnswer;

// The page's control of the two services. Each checks the window, parses `kind`, then runs its
// worker on the blocking pool with the supervisor locked ("service supervisor poisoned").
//   service_start   main or choice-ring  {"connected","success"}  writes "[services] …" lines
//   service_stop    main                 {"connected":false,"success":true}
//   service_status  main or choice-ring  {"connected"}
CommandAnswer service_start(base::Executor& executor,
                            const std::shared_ptr<services::SharedSupervisor>& supervisor,
                            std::string_view window_label, std::string_view kind);
CommandAnswer service_stop(base::Executor& executor,
                           const std::shared_ptr<services::SharedSupervisor>& supervisor,
                           std::string_view window_label, std::string_view kind);
CommandAnswer service_status(base::Executor& executor,
                             const std::shared_ptr<services::SharedSupervisor>& supervisor,
                             std::string_view window_label, std::string_view kind);

}  // namespace vessa::service_commands
