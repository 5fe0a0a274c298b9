// Events to pages, filtered on the native side by the listens each document made.
#include "framework/app.hpp"
#include "framework/app_internal.hpp"

namespace vessa::framework {

using internal::flatten;

void App::emit_in(const std::string& label, const std::string& event,
                  const nlohmann::json& payload) {
  auto w = window_for(label);
  if (!w) return;
  // Filtered here, not in the page: only the document whose listen was admitted gets the payload.
  auto listening = listeners_.find(label);
  if (listening == listeners_.end()) return;
  std::uint64_t document = (*w)->document();
  if (listening->second.document != document) return;
  auto ids = listening->second.events.find(event);
  if (ids == listening->second.events.end() || ids->second.empty()) return;
  (void)(*w)->evaluate_in(document, page_event_script(event, payload));
}

void App::emit(const std::string& event, const nlohmann::json& payload) {
  (void)on_loop([&] {
    loop_thread_.check();
    for (const auto& label : window_labels()) emit_in(label, event, payload);
  });
}

Status App::emit_to(const std::string& label, const std::string& event,
                    const nlohmann::json& payload) {
  return flatten(on_loop([&]() -> Status {
    loop_thread_.check();
    if (!window_for(label)) return fail(fmt::format("window `{}` not found", label));
    emit_in(label, event, payload);
    return ok();
  }));
}

}  // namespace vessa::framework
