#pragma once

// The launch arguments that carry JSON ("--displayZerkaEvent=", "--openZerkaPanelRequest="), read
// from this process's own arguments at start-up and from a second launch's forwarded ones, and
// what a second launch does in the running shell.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "framework/app.hpp"

namespace vessa::app_lifecycle {

inline constexpr std::string_view kDisplayZerkaEventPrefix = "--displayZerkaEvent=";
inline constexpr std::string_view kOpenZerkaPanelRequestPrefix = "--openZerkaPanelRequest=";

// The longest forwarded JSON text accepted, for either prefix: 1 MiB.
inline constexpr std::size_t kForwardedJsonLimit = 1'048'576;

// The first argument with the prefix, its rest parsed as JSON. Only the first argument counts.
// Over the limit: nothing, silently; invalid JSON prints "[single-instance] failed to parse {}:
// {}\n".
std::optional<nlohmann::json> parse_forwarded_startup_json(const std::vector<std::string>& args,
                                                           std::string_view prefix);
// The same over this process's arguments (program path first), without a length limit; invalid
// JSON prints "[Launch] failed to parse {}: {}\n".
std::optional<nlohmann::json> parse_startup_json(const std::vector<std::string>& process_args,
                                                 std::string_view prefix);

// A second launch: the display request goes to the display queue (origin "second-instance"), the
// open-panel request to the start-up state and to the page ("externalApp:onOpenZerkaPanelRequest"),
// then the first window of the focus order comes forward (or the reveal is queued).
void handle_second_instance(framework::App& app, const std::vector<std::string>& args);

// The remote page of a start-up window: the front URL for "main", "announcement/new" below it for
// "announcement", the onboarding URL for "onboarding". Errors: "invalid FRONT_URL: {}",
// "invalid announcement URL: {}", the onboarding URL's, "startup navigation came from an
// unexpected window".
Result<std::string> startup_remote_url(std::string_view label, std::string_view front_url,
                                       const std::optional<std::string>& onboarding_url);

}  // namespace vessa::app_lifecycle
