/*
 * Hands each batch to the deep-link module together with three callbacks: one stores the
 * navigation, one emits it to the pages, one brings a window forward. They capture the app by
 * reference, so it must outlive the Handoff.
 */
#include "app_lifecycle/deep_links.hpp"

#include <utility>

#include "app_lifecycle/reveal.hpp"
#include "app_lifecycle/startup_state.hpp"
#include "deep_link/deep_link.hpp"

namespace vessa::app_lifecycle {

namespace {

deep_link::Handoff handoff_of(framework::App& app) {
  return {
      [&app](const nlohmann::json& payload) -> Status {
        auto state = app.state<StartupState>();
        if (!state) return fail("startup state is not managed");
        // A false answer is the only sign of refusal here, and it is reported as a poisoned state.
        if (!state->store_zerka_event(payload)) return fail("startup state poisoned");
        return ok();
      },
      [&app](const nlohmann::json& payload) -> Status {
        return app.emit(std::string(deep_link::kNavigationEvent), payload);
      },
      [&app]() { return focus_existing_window(app); },
  };
}

}  // namespace

void handle_deep_link_urls(framework::App& app, std::vector<url::Url> urls) {
  deep_link::handle_deep_link_urls(std::move(urls), handoff_of(app));
}

void handle_deep_link_texts(framework::App& app, const std::vector<std::string>& texts) {
  deep_link::handle_deep_link_texts(texts, handoff_of(app));
}

}  // namespace vessa::app_lifecycle
