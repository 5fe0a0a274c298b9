#include "app_authority/guard.hpp"

#include <fmt/format.h>

#include "app_authority/origin_log.hpp"
#include "app_authority/renderer.hpp"

namespace vessa::app_authority {

InvocationHandler guard_app_invoke(InvocationHandler dispatcher,
                                   const build_config::BuildSettings& build) {
  return [dispatcher = std::move(dispatcher), build](Invocation invocation) -> bool {
    // Kept for the log: the invocation itself may be gone by then.
    std::string command = invocation.command;
    std::string window = invocation.window.label;

    std::string refusal;
    auto page = invocation.window.current_url ? invocation.window.current_url()
                                              : Result<url::Url>(fail("no web view"));
    if (!page) {
      refusal = fmt::format("failed to inspect renderer URL: {}", page.error());
    } else if (auto authorised = require_authorized_renderer_url(*page, build); !authorised) {
      refusal = authorised.error();
    } else {
      return dispatcher(std::move(invocation));
    }

    log_origin_rejection(command, window, refusal);
    invocation.respond(tl::unexpected(nlohmann::json(refusal)));
    return true;
  };
}

}  // namespace vessa::app_authority
