#include "app/command_handler.hpp"

#include "app_authority/guard.hpp"

namespace vessa::app {

command_table::Pools executor_pools(std::weak_ptr<base::Executor> executor) {
  // Weak: the dispatcher's queued work must not keep the executor (and so itself) alive. Once the
  // executor is gone the job is dropped, and a dropped job answers its call as cancelled.
  command_table::Pools pools;
  pools.async = [executor](std::function<void()> job) {
    if (auto live = executor.lock()) live->spawn(std::move(job));
  };
  pools.blocking = [executor](std::function<void()> job) {
    if (auto live = executor.lock()) live->spawn_blocking(std::move(job));
  };
  pools.after = [executor](std::chrono::milliseconds delay, std::function<void()> job) {
    if (auto live = executor.lock()) live->spawn_after(delay, std::move(job));
  };
  return pools;
}

framework::CommandHandler command_handler(
    std::shared_ptr<const command_table::Dispatcher> dispatcher) {
  return app_authority::guard_app_invoke(
      [dispatcher](framework::AdmittedCall call) { return dispatcher->dispatch(std::move(call)); });
}

}  // namespace vessa::app
