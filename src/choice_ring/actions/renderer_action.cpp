#include "choice_ring/actions/renderer_action.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "app_lifecycle/reveal.hpp"

namespace vessa::choice_ring::actions {
namespace {

using nlohmann::json;

// A text member of an object payload, when it is one.
const std::string* text_member(const json& payload, const char* key) {
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// The item navigation of a picked action: {"zerkaId", "instantActionId"}. The instant action is
// "instantActionId" when that key holds a text, none when it holds anything else, and only
// without that key the "commandId" text.
Result<json> item_navigation(const std::optional<json>& payload) {
  if (!payload) return fail(std::string(kActionPayloadRequired));
  const std::string* zerka = text_member(*payload, "zerkaId");
  if (zerka == nullptr || zerka->empty()) return fail(std::string(kActionNeedsZerka));
  json instant_action = nullptr;
  if (payload->contains("instantActionId")) {
    if (const std::string* id = text_member(*payload, "instantActionId")) instant_action = *id;
  } else if (const std::string* command = text_member(*payload, "commandId")) {
    instant_action = *command;
  }
  return json{{"zerkaId", *zerka}, {"instantActionId", std::move(instant_action)}};
}

Status show_settings(const RendererActionParts& parts, const std::string& path) {
  if (auto shown = app_lifecycle::show_main_window(parts.app); !shown) return shown;
  return parts.emit("navigation:onNavigateToUrl", json(path));
}

// The main page carries the item navigation out once it has taken navigation over; until then
// the newest pick waits for it.
Status navigate_to_item(const RendererActionParts& parts, json navigation) {
  bool main_ready = false;
  {
    auto slot = parts.handoff.lock();
    if (!slot) return fail(slot.error());
    main_ready = (*slot)->main_ready;
    if (!main_ready) (*slot)->park(navigation);
  }
  if (main_ready) return parts.emit("navigation:onNavigateToZerka", navigation);
  return parts.emit("ring:awaiting-main", nullptr);
}

Status dock_from_ring_center(const RendererActionParts& parts, double x, double y) {
  // Without a docked-icon controller there is no icon to nest.
  auto docked = parts.app.state<activation::RingDockedIcon>();
  if (!docked) return {};
  return docked->dock_ring_center_if_enabled(parts.app, x, y);
}

}  // namespace

Status carry_out_renderer_action(const RendererActionParts& parts, std::string_view action,
                                 const std::optional<nlohmann::json>& given) {
  std::optional<json> payload = given;
  if (payload && payload->is_null()) payload.reset();

  std::optional<assignment::RingAssignment> held;
  {
    auto slot = parts.assignments.lock();
    if (!slot) return fail(slot.error());
    held = (*slot)->current();
  }
  if (auto allowed = assignment::validate_renderer_action(held.has_value(), action); !allowed)
    return allowed;
  double x = 0;
  double y = 0;
  {
    auto record = parts.ring.lock();
    if (!record) return fail(record.error());
    x = (*record)->screen_x;
    y = (*record)->screen_y;
  }
  // The ring closes before the action's own checks, so a malformed pick still closes it.
  if (auto closed = parts.roads.deactivate(parts.app, parts.ring, parts.platform); !closed)
    return fail(closed.error());
  if (held) return parts.roads.return_to_origin(parts.app, std::move(*held));

  if (action == "open-main") return app_lifecycle::show_main_window(parts.app);
  if (action == "dismissed") {
    if (auto back = parts.platform.reactivate_previous_app(); !back) return back;
    return dock_from_ring_center(parts, x, y);
  }
  if (action == "open-settings") return show_settings(parts, std::string(kSettingsPath));
  if (action == "empty-cell") {
    const std::string* cell = payload ? text_member(*payload, "cellPath") : nullptr;
    if (cell == nullptr) return fail(std::string(kEmptyCellNeedsPath));
    // The cell's path goes into the page's address as the ring page wrote it.
    return show_settings(parts, fmt::format("{}&cellPath={}", kSettingsPath, *cell));
  }
  if (action == "action-selected") {
    auto navigation = item_navigation(payload);
    if (!navigation) return fail(navigation.error());
    return navigate_to_item(parts, std::move(*navigation));
  }
  return fail(std::string(kUnknownAction));
}

}  // namespace vessa::choice_ring::actions
