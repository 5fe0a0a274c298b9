#pragma once

// Two requests that can arrive before the main window's page listens: the pending open-panel
// request and the navigation payload of the latest deep link. Each slot has its own poisonable
// lock; a writer replaces the value, the page takes it once.

#include <optional>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "base/sync.hpp"

namespace vessa::app_lifecycle {

inline constexpr std::string_view kStartupStatePoisoned = "startup state poisoned";

class StartupState {
 public:
  StartupState() = default;
  explicit StartupState(std::optional<nlohmann::json> open_panel_request)
      : pending_open_panel_request_(std::move(open_panel_request)) {}

  // Replace the slot's value; a poisoned slot is left as it is (false then).
  bool store_zerka_event(nlohmann::json value);
  bool store_open_panel_request(nlohmann::json value);
  // The value (null when empty), leaving the slot empty; "startup state poisoned".
  Result<nlohmann::json> take_zerka_event();
  Result<nlohmann::json> take_open_panel_request();

  // The slots themselves, for holders that must run under the lock (and for tests that poison).
  base::Poisonable<std::optional<nlohmann::json>>& zerka_event_slot() {
    return pending_zerka_event_;
  }
  base::Poisonable<std::optional<nlohmann::json>>& open_panel_request_slot() {
    return pending_open_panel_request_;
  }

 private:
  base::Poisonable<std::optional<nlohmann::json>> pending_zerka_event_;
  base::Poisonable<std::optional<nlohmann::json>> pending_open_panel_request_;
};

}  // namespace vessa::app_lifecycle
