/*
 * Reads JSON requests out of launch arguments, acts on a launch forwarded to the running process,
 * and picks the start URL for a window label. handle_second_instance parses both requests first,
 * delivers them, then brings a window forward; a request that is malformed or refused does not
 * stop the reveal. When no window exists, or only a splash came forward, it sets
 * SECOND_INSTANCE_REVEAL_PENDING so the wish to reveal is kept.
 */
#include "app_lifecycle/second_instance.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "app_authority/front_authority.hpp"
#include "app_lifecycle/reveal.hpp"
#include "app_lifecycle/seams.hpp"
#include "app_lifecycle/startup_state.hpp"
#include "base/json.hpp"
#include "launch_flags/launch_flags.hpp"
#include "observability/event_log.hpp"
#include "url/url.hpp"

namespace vessa::app_lifecycle {
namespace {

constexpr const char* kProcess = "vessa";

void print(const std::string& line) {
  std::fputs(line.c_str(), stderr);
}

// Answers a pointer into args, valid only while that vector is unchanged. The first match wins: a
// second argument with the same prefix is ignored, even when the first does not parse.
const std::string* first_with_prefix(const std::vector<std::string>& args,
                                     std::string_view prefix) {
  for (const auto& arg : args) {
    if (std::string_view(arg).starts_with(prefix)) return &arg;
  }
  return nullptr;
}

// Failures are printed and become an empty result, so callers treat malformed JSON like an absent
// argument.
std::optional<nlohmann::json> parse_json(std::string_view text, std::string_view prefix,
                                         std::string_view tag) {
  try {
    auto value = nlohmann::json::parse(text);
    // The value is queued, copied and written for the page, each recursing once per level.
    if (auto shallow = base::json::check_nesting(value); !shallow) {
      print(fmt::format("[{}] failed to parse {}: {}\n", tag, prefix, shallow.error()));
      return std::nullopt;
    }
    return value;
  } catch (const nlohmann::json::exception& e) {
    print(fmt::format("[{}] failed to parse {}: {}\n", tag, prefix, e.what()));
    return std::nullopt;
  }
}

}  // namespace

std::optional<nlohmann::json> parse_forwarded_startup_json(const std::vector<std::string>& args,
                                                           std::string_view prefix) {
  const std::string* arg = first_with_prefix(args, prefix);
  if (!arg) return std::nullopt;
  const std::string_view text = std::string_view(*arg).substr(prefix.size());
  // The limit counts the bytes after the prefix and is inclusive. Longer text is dropped before
  // parsing, without a message.
  if (text.size() > kForwardedJsonLimit) return std::nullopt;
  return parse_json(text, prefix, "single-instance");
}

// Applies no length limit, unlike the forwarded variant; the nesting check in parse_json still
// holds.
std::optional<nlohmann::json> parse_startup_json(const std::vector<std::string>& process_args,
                                                 std::string_view prefix) {
  const std::string* arg = first_with_prefix(process_args, prefix);
  if (!arg) return std::nullopt;
  return parse_json(std::string_view(*arg).substr(prefix.size()), prefix, "Launch");
}

void handle_second_instance(framework::App& app, const std::vector<std::string>& args) {
  print(fmt::format("[single-instance] forwarded launch with {} arguments\n", args.size()));
  auto display = parse_forwarded_startup_json(args, kDisplayZerkaEventPrefix);
  auto open_panel = parse_forwarded_startup_json(args, kOpenZerkaPanelRequestPrefix);

  if (display) {
    auto queue = app.state<DisplayQueue>();
    // A missing queue is turned into an ordinary refusal, so the success branch below can use the
    // queue without checking it again.
    Result<nlohmann::json> pending =
        queue ? queue->store_display_zerka(*display, "second-instance")
              : Result<nlohmann::json>(fail("external-app display queue is not available"));
    if (!pending) {
      print(fmt::format("[single-instance] rejected display-zerka request: {}\n", pending.error()));
    } else {
      queue->emit_stored_display(app, *pending);
    }
  }

  // Storing is best effort: without a start-up state, or when the store refuses, the page is still
  // sent the request.
  if (open_panel) {
    if (auto state = app.state<StartupState>()) (void)state->store_open_panel_request(*open_panel);
    (void)app.emit("externalApp:onOpenZerkaPanelRequest", *open_panel);
  }

  observability::log_event("INFO", kProcess, "single_instance.launch_forwarded",
                           {{"argumentCount", args.size()}});

  // Runs whatever became of the two requests, so a launch without usable arguments still brings
  // the app forward.
  auto focused = focus_existing_window(app);
  if (!focused) {
    print(fmt::format("[single-instance] failed to reveal the existing window: {}\n",
                      focused.error()));
    observability::log_event("ERROR", kProcess, "single_instance.window_present_failed",
                             {{"error", focused.error()}});
    return;
  }
  // The call succeeded but found no window to focus, so the reveal is queued instead of reported
  // as an error.
  if (!*focused) {
    launch_flags::set_flag(launch_flags::SECOND_INSTANCE_REVEAL_PENDING, true);
    observability::log_event("INFO", kProcess, "single_instance.window_reveal_queued",
                             nlohmann::json::object());
    return;
  }
  const std::string& label = **focused;
  // A splash in front does not settle the reveal, so the flag is set as when no window was found,
  // yet the launch is still logged as presented.
  if (label == "splash" || label == "resource-splash")
    launch_flags::set_flag(launch_flags::SECOND_INSTANCE_REVEAL_PENDING, true);
  observability::log_event("INFO", kProcess, "single_instance.window_presented",
                           {{"window", label}});
  if (label == "main") (void)app.emit("electron:window-shown", {{"source", "secondInstance"}});
}

Result<std::string> startup_remote_url(std::string_view label, std::string_view front_url,
                                       const std::optional<std::string>& onboarding_url) {
  auto front = url::Url::parse(front_url);
  // The front URL is parsed before the label is looked at, so an invalid one fails for every
  // label, even an unexpected one.
  if (!front) return fail(fmt::format("invalid FRONT_URL: {}", front.error()));
  if (label == "main") return front->href();
  if (label == "announcement") {
    // The reference has no leading slash, so standard URL resolution keeps the front path only up
    // to its last slash: "/app/" gives "/app/announcement/new", while "/app" gives
    // "/announcement/new".
    auto joined = front->join("announcement/new");
    if (!joined) return fail(fmt::format("invalid announcement URL: {}", joined.error()));
    return joined->href();
  }
  if (label == "onboarding") {
    // The view borrows from onboarding_url, which outlives the call; an absent value is passed on
    // as absent, not as an empty string.
    auto url = app_authority::onboarding_url(
        front_url,
        onboarding_url ? std::optional<std::string_view>(*onboarding_url) : std::nullopt);
    if (!url) return fail(url.error());
    return url->href();
  }
  return fail("startup navigation came from an unexpected window");
}

}  // namespace vessa::app_lifecycle
