#pragma once

// The page events the framework itself raises, and the bounds on the names pages use for
// events. A page may listen for the framework's events but never raise one: a page's `emit` or
// `emit_to` of such a name is refused, so what a listener hears under it came from the shell
// (a menu entry the user chose), not from another page. The application's own events are refused
// the same way, by the list its context gives (`Context::raised_events`).

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace vessa::framework {

// Every event the framework raises. The framework raises them only by this enumeration
// (`App::raise`), so the list below is the whole of what it raises.
enum class ShellEvent : std::size_t {
  menu,  // a chosen entry of a page's popup or tray icon menu: {"id", "rid"}
  count_,
};

inline constexpr std::array<std::string_view, static_cast<std::size_t>(ShellEvent::count_)>
    kShellEventNames = {
        "vessa:menu",
};

constexpr std::string_view shell_event_name(ShellEvent event) {
  return kShellEventNames[static_cast<std::size_t>(event)];
}

constexpr bool is_shell_event(std::string_view name) {
  for (auto shell : kShellEventNames) {
    if (shell == name) return true;
  }
  return false;
}

// An event name a page gives (to listen, unlisten, emit, emit_to, register_listener) is at most
// this many bytes, as the shell's own event names are.
inline constexpr std::size_t kMaxEventName = 128;
// The listens one document holds at a time, across all its event names.
inline constexpr std::size_t kMaxListens = 1024;

std::string shell_event_refused_text(std::string_view name);  // "the event {} is raised only …"
std::string event_name_too_long_text(std::string_view command);
std::string too_many_listens_text();

}  // namespace vessa::framework
