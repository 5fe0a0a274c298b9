#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "url/url.hpp"

namespace vessa::deep_link {

// Links of the shell's own scheme send the user into one item of the page:
//   kestro-vessa://open?zerkaId=...&instantActionId=...
// Each link is checked strictly and becomes the navigation payload
//   {"instantActionId": text or null, "zerkaId": text}.

inline constexpr std::string_view kNavigationEvent = "navigation:onNavigateToZerka";
inline constexpr std::size_t kMaxUrlBytes = 8192;
inline constexpr std::size_t kMaxIdBytes = 256;

// "kestro-vessa" when CURRENT_ENV is "production" in any letter case (nothing trimmed), else
// "kestrodev-vessa". Read anew on every call.
std::string expected_scheme();

// 1 to 256 bytes and no control character (U+0000..U+001F, U+007F..U+009F); the value
// unchanged, else "deep link {} is invalid" with the field name.
Result<std::string> validate_id(std::string_view field, std::string value);

// The navigation payload of an accepted link, or one of:
//   "unsupported Kestro deep link route"
//   "unsupported or duplicate deep link field: {}"
//   "deep link zerkaId is required"
//   "deep link {} is invalid"
Result<nlohmann::json> parse(const url::Url& link, std::string_view expected_scheme);

// What the handler needs of the running shell. src/app wires the start-up state's
// pending-event slot, the application-wide page emission and the reveal of the foremost window.
struct Handoff {
  // Replaces the pending navigation payload; an error (a poisoned slot) stores nothing.
  std::function<Status(const nlohmann::json& payload)> store_pending_zerka_event;
  // Emits the navigation event with the payload to every window.
  std::function<Status(const nlohmann::json& payload)> emit_navigation;
  // Brings the first existing window forward; its label, none, or an error text.
  std::function<Result<std::optional<std::string>>()> focus_existing_window;
};

// Handles one batch of links in order: each is parsed against the scheme of this moment;
// a refused one prints "[deep-link] rejected {}: {}\n", an accepted one prints
// "[deep-link] accepted typed zerka navigation\n", is stored and emitted. After the batch, when
// any was accepted, the foremost window is brought forward once. Never fails its caller.
void handle_deep_link_urls(std::vector<url::Url> urls, const Handoff& handoff);

// The same over the texts the desktop reported, each judged on its own in its place in the batch:
// a text that is no URL prints "[deep-link] rejected {}: {}\n" with the text and the URL parser's
// error and costs the other links nothing.
void handle_deep_link_texts(const std::vector<std::string>& texts, const Handoff& handoff);

}  // namespace vessa::deep_link
