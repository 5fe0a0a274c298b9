/*
 * Wraps the dispatcher so that the page of each call is judged first: an admitted call is moved on
 * whole, a refused one is logged and answered here.
 */
#include "app_authority/guard.hpp"

#include <fmt/format.h>

#include "app_authority/origin_log.hpp"
#include "app_authority/renderer.hpp"

namespace vessa::app_authority {

framework::CommandHandler guard_app_invoke(framework::CommandHandler dispatcher,
                                           const build_config::BuildSettings& build) {
  return [dispatcher = std::move(dispatcher), build](framework::AdmittedCall invocation) -> bool {
    // Kept for the log: the invocation itself may be gone by then.
    std::string command = invocation.command;
    std::string window = invocation.window.label;

    std::string refusal;
    const auto& page = invocation.window.page;
    // Two separate failures: the window has no page at all, or its page URL could not be read.
    if (!page || !*page) {
      refusal =
          fmt::format("failed to inspect renderer URL: {}", page ? page->error() : "no web view");
    } else if (auto authorised = require_authorized_renderer_url(**page, build); !authorised) {
      refusal = authorised.error();
    } else {
      return dispatcher(std::move(invocation));
    }

    log_origin_rejection(command, window, refusal);
    invocation.respond(tl::unexpected(nlohmann::json(refusal)));
    // True means the call has been answered, so a refusal is not taken for an unknown name.
    return true;
  };
}

}  // namespace vessa::app_authority
