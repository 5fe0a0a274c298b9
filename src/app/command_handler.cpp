#include "app/command_handler.hpp"

#include "app/dispatch.hpp"
#include "app_authority/guard.hpp"
#include "url/url.hpp"

namespace vessa::app {

app_authority::Invocation to_invocation(framework::AdmittedCall invocation) {
  app_authority::Invocation out;
  out.command = invocation.command;
  // The calling web view's label is its window's label.
  out.window.label =
      invocation.webview_label.empty() ? invocation.window_label : invocation.webview_label;
  out.args = std::move(invocation.args);
  out.args_text = std::move(invocation.args_text);
  out.respond = [responder = invocation.responder](app_authority::Answer answer) {
    responder->answer(std::move(answer));
  };
  out.window.current_url = [call = std::move(invocation)]() -> Result<url::Url> {
    auto text = call.current_url();
    if (!text) return fail(text.error());
    return url::Url::parse(*text);
  };
  return out;
}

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
  auto guarded =
      app_authority::guard_app_invoke([dispatcher](app_authority::Invocation invocation) {
        return dispatch_command(*dispatcher, std::move(invocation));
      });
  return [guarded = std::move(guarded)](framework::AdmittedCall invocation) {
    return guarded(to_invocation(std::move(invocation)));
  };
}

}  // namespace vessa::app
