// Events to pages, filtered on the native side by the listens each document made.
#include <fmt/format.h>

#include "framework/app.hpp"
#include "framework/app_internal.hpp"
#include "framework/shell_events.hpp"

namespace vessa::framework {

using internal::flatten;

std::string shell_event_refused_text(std::string_view name) {
  return fmt::format("the event {} is raised only by the shell: a page cannot emit it", name);
}

std::string event_name_too_long_text(std::string_view command) {
  return fmt::format("invalid args for {}: an event name is at most {} bytes", command,
                     kMaxEventName);
}

std::string too_many_listens_text() {
  return fmt::format("too many listens: a page holds at most {} at a time", kMaxListens);
}

Status App::deliver_if_listening(const std::string& label, const std::string& event,
                                 const std::function<std::string()>& script) {
  auto w = window_for(label);
  if (!w) return ok();
  // Filtered here, not in the page: only the document whose listen was admitted gets the payload.
  auto listening = listeners_.find(label);
  if (listening == listeners_.end()) return ok();
  std::uint64_t document = (*w)->document();
  if (listening->second.document != document) return ok();
  auto ids = listening->second.events.find(event);
  if (ids == listening->second.events.end() || ids->second.empty()) return ok();
  return (*w)->evaluate_in(document, script());
}

Status App::emit_in(const std::string& label, const std::string& event,
                    const nlohmann::json& payload) {
  return deliver_if_listening(label, event, [&] { return page_event_script(event, payload); });
}

Status App::raise(const std::string& label, ShellEvent event, const nlohmann::json& payload) {
  return emit_in(label, std::string(shell_event_name(event)), payload);
}

Status App::emit_everywhere(const std::function<Status(const std::string& label)>& emit_one) {
  return flatten(on_loop([&]() -> Status {
    Status first = ok();
    for (const auto& label : window_labels()) {
      auto delivered = emit_one(label);
      if (!delivered && first) first = delivered;
    }
    return first;
  }));
}

Status App::emit(const std::string& event, const nlohmann::json& payload) {
  return emit_everywhere([&](const std::string& label) {
    loop_thread_.check();
    return emit_in(label, event, payload);
  });
}

Status App::emit_json_text(const std::string& event, std::string_view payload_json) {
  return emit_everywhere([&](const std::string& label) {
    loop_thread_.check();
    return deliver_if_listening(label, event,
                                [&] { return page_event_script(event, payload_json); });
  });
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
