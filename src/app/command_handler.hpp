#pragma once

#include <memory>

#include "base/executor.hpp"
#include "command_table/dispatcher.hpp"
#include "framework/app.hpp"

namespace vessa::app {

// The dispatcher's pools on the framework's executor: async tasks on its async pool, blocking
// jobs on its blocking pool.
command_table::Pools executor_pools(std::weak_ptr<base::Executor> executor);

// The command handler the application builder installs in front of dispatch:
// `app_authority::guard_app_invoke` around the dispatcher, both reading the call record the channel
// admitted. Queued calls reach the application through their record (its responder), so the shell
// shuts the dispatcher down before the application goes away.
framework::CommandHandler command_handler(
    std::shared_ptr<const command_table::Dispatcher> dispatcher);

}  // namespace vessa::app
