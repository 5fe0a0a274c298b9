#include "app/command_handler.hpp"

#include "app/dispatch.hpp"
#include "app_authority/guard.hpp"
#include "url/url.hpp"

namespace vessa::app {

app_authority::Invocation to_invocation(framework::Invocation invocation) {
  app_authority::Invocation out;
  out.command = invocation.command;
  // The calling web view's label is its window's label.
  out.window.label =
      invocation.webview_label.empty() ? invocation.window_label : invocation.webview_label;
  out.args = std::move(invocation.args);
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

framework::CommandHandler command_handler(
    std::shared_ptr<const command_table::Dispatcher> dispatcher) {
  auto guarded =
      app_authority::guard_app_invoke([dispatcher](app_authority::Invocation invocation) {
        return dispatch_command(*dispatcher, std::move(invocation));
      });
  return [guarded = std::move(guarded)](framework::Invocation invocation) {
    return guarded(to_invocation(std::move(invocation)));
  };
}

}  // namespace vessa::app
