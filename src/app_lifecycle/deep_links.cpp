#include "app_lifecycle/deep_links.hpp"

#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "app_lifecycle/reveal.hpp"
#include "app_lifecycle/startup_state.hpp"
#include "deep_link/deep_link.hpp"

namespace vessa::app_lifecycle {

void handle_deep_link_urls(framework::App& app, std::vector<url::Url> urls) {
  deep_link::Handoff handoff{
      [&app](const nlohmann::json& payload) -> Status {
        auto state = app.state<StartupState>();
        if (!state) return fail("startup state is not managed");
        if (!state->store_zerka_event(payload)) return fail("startup state poisoned");
        return ok();
      },
      [&app](const nlohmann::json& payload) -> Status {
        return app.emit(std::string(deep_link::kNavigationEvent), payload);
      },
      [&app]() { return focus_existing_window(app); },
  };
  deep_link::handle_deep_link_urls(std::move(urls), handoff);
}

void handle_deep_link_texts(framework::App& app, const std::vector<std::string>& texts) {
  std::vector<url::Url> urls;
  for (const auto& text : texts) {
    auto parsed = url::Url::parse(text);
    if (!parsed) {
      std::string line = fmt::format("[deep-link] rejected {}: {}\n", text, parsed.error());
      std::fwrite(line.data(), 1, line.size(), stderr);
      continue;
    }
    urls.push_back(std::move(*parsed));
  }
  handle_deep_link_urls(app, std::move(urls));
}

}  // namespace vessa::app_lifecycle
