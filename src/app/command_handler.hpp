#pragma once

#include <memory>

#include "app_authority/invocation.hpp"
#include "base/executor.hpp"
#include "command_table/dispatcher.hpp"
#include "framework/app.hpp"

namespace vessa::app {

// The framework's invocation as the guard and the dispatcher see it: the calling web view's label
// and a reader of its current URL (read only when asked, parsed as a page would).
app_authority::Invocation to_invocation(framework::AdmittedCall invocation);

// The dispatcher's pools on the framework's executor: async tasks on its async pool, blocking
// jobs on its blocking pool.
command_table::Pools executor_pools(std::weak_ptr<base::Executor> executor);

// The command handler the application builder installs in front of dispatch:
// `app_authority::guard_app_invoke` around `app::dispatch_command`. Queued calls reach the
// application through their invocation (its page URL, its responder), so the shell shuts the
// dispatcher down before the application goes away.
framework::CommandHandler command_handler(
    std::shared_ptr<const command_table::Dispatcher> dispatcher);

}  // namespace vessa::app
