#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "build_config/build_config.hpp"
#include "framework/channel.hpp"
#include "url/url.hpp"

// Window gates: a command body calls one before it acts, to tie the command to the window it was
// meant for and, for the trusted gates, to the front page that window must show. Each gate
// reports its first failing check only, as a text the command passes to the page unchanged.
namespace vessa::app_authority {

// What a gate reads of the window a command came from: its label, and the calling document's URL
// as the call carries it (read only when a gate gets that far; a URL the call could not read fails
// with its own error text). A window without a page (no web view) fails every gate that needs the
// page, with that gate's own refusal.
using framework::CallingWindow;

// "command is restricted to the {} window" unless the label matches byte for byte.
Status require_command_window(const CallingWindow& window, std::string_view label);

// Label "main" and a trusted front page.
Status require_trusted_main_front_window(
    const CallingWindow& window,
    const build_config::BuildSettings& build = build_config::compiled_settings());

// Label "onboarding" and a trusted front page (any page of the front's origin).
Status require_trusted_onboarding_front_window(
    const CallingWindow& window,
    const build_config::BuildSettings& build = build_config::compiled_settings());

// The page is exactly the local developer route "local-zerka/dev" of the front (no origin check:
// callers run the main-window gate first).
Status require_dev_migration_handover_dev_page(
    const CallingWindow& window,
    const build_config::BuildSettings& build = build_config::compiled_settings());

// Main-window gate, a build that is not production, and the developer page.
Status require_release_channel_dev_page(
    const CallingWindow& window,
    const build_config::BuildSettings& build = build_config::compiled_settings());

namespace migration_setup {

// Label "migration-setup", a trusted front page, and exactly the route "migration-setup" (trailing
// slashes allowed, no query, no fragment).
Status require_trusted_migration_setup_window(
    const CallingWindow& window,
    const build_config::BuildSettings& build = build_config::compiled_settings());

}  // namespace migration_setup

// The gates above under the names the command table gives them ("window_main",
// "window_onboarding", "main_front", "migration_setup", "release_channel"), for the dispatcher's
// gate registry.
struct NamedGate {
  std::string_view name;
  std::function<Status(const CallingWindow&)> check;
};
std::vector<NamedGate> shared_gates(
    const build_config::BuildSettings& build = build_config::compiled_settings());

}  // namespace vessa::app_authority
