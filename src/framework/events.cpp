// Events to pages, filtered on the native side by the listens each document made.
#include "framework/app.hpp"
#include "framework/app_internal.hpp"

namespace vessa::framework {

using internal::flatten;

Status App::emit_in(const std::string& label, const std::string& event,
                    const nlohmann::json& payload) {
  auto w = window_for(label);
  if (!w) return ok();
  // Filtered here, not in the page: only the document whose listen was admitted gets the payload.
  auto listening = listeners_.find(label);
  if (listening == listeners_.end()) return ok();
  std::uint64_t document = (*w)->document();
  if (listening->second.document != document) return ok();
  auto ids = listening->second.events.find(event);
  if (ids == listening->second.events.end() || ids->second.empty()) return ok();
  return (*w)->evaluate_in(document, page_event_script(event, payload));
}

Status App::emit(const std::string& event, const nlohmann::json& payload) {
  return flatten(on_loop([&]() -> Status {
    loop_thread_.check();
    Status first = ok();
    for (const auto& label : window_labels()) {
      auto delivered = emit_in(label, event, payload);
      if (!delivered && first) first = delivered;
    }
    return first;
  }));
}

Status App::emit_to(const std::string& label, const std::string& event,
                    const nlohmann::json& payload) {
  return flatten(on_loop([&]() -> Status {
    loop_thread_.check();
    if (!window_for(label)) return fail(fmt::format("window `{}` not found", label));
    // A window that listens but could not run the delivery is not the caller's failure here:
    // the window was found, which is all `emit_to` answers for.
    (void)emit_in(label, event, payload);
    return ok();
  }));
}

}  // namespace vessa::framework
