#include "system_commands/notifications.hpp"

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "app_authority/gates.hpp"
#include "app_lifecycle/reveal.hpp"
#include "base/utf8.hpp"
#include "command_table/commands.hpp"
#include "system_commands/command_answer.hpp"

namespace vessa::system_commands {
namespace {

namespace ct = command_table;
namespace cmd = command_table::cmd;
using nlohmann::json;

constexpr std::size_t kMaxTitleBytes = 256;
constexpr std::size_t kMaxBodyBytes = 4096;
constexpr std::size_t kMaxPathBytes = 2048;

// The notifications with a destination that the desktop shows and the shell waits on for a click
// or a close. Each keeps its answer (and, on GTK, the notification object) until then, so a page
// that shows them without end is refused past the bound instead.
std::atomic<std::size_t> g_waiting{0};

// One waiting notification's place: given back by its answer, or when the shell lets the
// notification go unanswered (it was not shown, or the desktop dropped it).
class WaitingPlace {
 public:
  static std::shared_ptr<WaitingPlace> take() {
    std::size_t held = g_waiting.load();
    do {
      if (held >= kMaxWaitingNotifications) return nullptr;
    } while (!g_waiting.compare_exchange_weak(held, held + 1));
    return std::make_shared<WaitingPlace>();
  }
  WaitingPlace() = default;
  WaitingPlace(const WaitingPlace&) = delete;
  WaitingPlace& operator=(const WaitingPlace&) = delete;
  ~WaitingPlace() { give_back(); }
  void give_back() {
    if (!given_back_.exchange(true)) g_waiting.fetch_sub(1);
  }

 private:
  std::atomic<bool> given_back_{false};
};

// The member `key` when it is a text of `min` to `max` bytes.
bool text_within(const json& options, const char* key, std::size_t min, std::size_t max) {
  auto found = options.find(key);
  if (found == options.end() || !found->is_string()) return false;
  const auto size = found->get_ref<const std::string&>().size();
  return size >= min && size <= max;
}

// The length of the compact text of `value` with every string's bytes as they were given. The
// library writes a byte that is not UTF-8 as U+FFFD (three bytes), so its text of such a value is
// longer than the value the page sent.
std::size_t given_compact_size(const json& value) {
  auto text_size = [](const std::string& text) {
    std::size_t size = 2;  // the quotes
    for (const char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte == '"' || byte == '\\' || byte == '\b' || byte == '\f' || byte == '\n' ||
          byte == '\r' || byte == '\t') {
        size += 2;
      } else if (byte < 0x20) {
        size += 6;  // \u00xx
      } else {
        size += 1;
      }
    }
    return size;
  };
  switch (value.type()) {
    case json::value_t::string:
      return text_size(value.get_ref<const std::string&>());
    case json::value_t::object: {
      std::size_t size = 2 + (value.empty() ? 0 : value.size() - 1);  // braces and commas
      for (const auto& [key, member] : value.items())
        size += text_size(key) + 1 + given_compact_size(member);
      return size;
    }
    case json::value_t::array: {
      std::size_t size = 2 + (value.empty() ? 0 : value.size() - 1);
      for (const auto& element : value) size += given_compact_size(element);
      return size;
    }
    default:
      return value.dump().size();  // numbers, booleans, null: no text to replace
  }
}

void report(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// The gate, then `body` with the running application.
ct::Outcome for_main(const NotificationDeps& deps, const framework::CallingWindow& window,
                     const std::function<Status(framework::App&)>& body) {
  if (auto gate = app_authority::require_command_window(window, "main"); !gate) {
    return null_or_error(gate);
  }
  framework::App* app = deps.app ? deps.app() : nullptr;
  if (!app) return null_or_error(fail(kNotRunning));
  return null_or_error(body(*app));
}

}  // namespace

std::string too_many_notifications_text() {
  return fmt::format(
      "too many system notifications: a page waits on at most {} at a time for the user",
      kMaxWaitingNotifications);
}

namespace notification_navigation {

Status validate_notification_navigation(std::string_view path) {
  const bool valid = !path.empty() && path.size() <= kMaxPathBytes && path.front() == '/' &&
                     !path.starts_with("//") && !base::utf8::has_control_character(path);
  if (!valid) return fail("system notification navigation path is invalid");
  return ok();
}

}  // namespace notification_navigation

Result<framework::Notification> system_notification(framework::App& app,
                                                    const framework::CallingWindow& window,
                                                    const json& options) {
  if (auto gate = app_authority::require_command_window(window, "main"); !gate) {
    return fail(gate.error());
  }
  static const json kNone = json::object();
  const json& fields = options.is_object() ? options : kNone;
  if (!text_within(fields, "title", 1, kMaxTitleBytes)) {
    return fail("system notification title is invalid");
  }
  if (!text_within(fields, "body", 0, kMaxBodyBytes))
    return fail("system notification body is invalid");
  // A type of another JSON kind is ignored; a word, when given, must be one of the three.
  if (auto type = fields.find("type"); type != fields.end() && type->is_string()) {
    const auto& word = type->get_ref<const std::string&>();
    if (word != "info" && word != "error" && word != "success") {
      return fail("system notification type is invalid");
    }
  }
  if (!app.services().notifications) return fail("notifications are not available");
  framework::Notification notification;
  notification.title = fields.at("title").get<std::string>();
  notification.body = fields.at("body").get<std::string>();
  auto destination = fields.find("onClickNavigateTo");
  if (destination == fields.end() || !destination->is_string()) return notification;

  std::string path = destination->get<std::string>();
  if (auto valid = notification_navigation::validate_notification_navigation(path); !valid) {
    return fail(valid.error());
  }
  auto place = WaitingPlace::take();
  if (!place) return fail(too_many_notifications_text());
  notification.app_name = app.context().product_name;
  notification.action = framework::NotificationAction{"default", "Open"};
  // The framework reports the answer once on the loop thread, while the application runs.
  notification.on_answer = [&app, path = std::move(path),
                            place = std::move(place)](const std::string& answered) {
    place->give_back();
    if (answered == framework::kNotificationClosed) return;
    answer_notification_click(app, path);
  };
  return notification;
}

Status system_notification_show(framework::App& app, const framework::CallingWindow& window,
                                const json& options) {
  auto notification = system_notification(app, window, options);
  if (!notification) return fail(notification.error());
  return app.services().notifications->show(*notification);
}

void answer_notification_click(framework::App& app, const std::string& path) {
  if (auto focused = app_lifecycle::focus_existing_window(app); !focused) {
    report(
        fmt::format("[notification] failed to reveal the existing window: {}\n", focused.error()));
  }
  if (auto emitted = app.emit(std::string(kClickNavigateEvent), json(path)); !emitted) {
    report(fmt::format("[notification] failed to emit click navigation: {}\n", emitted.error()));
  }
}

Status register_notification_commands(command_table::Registry& registry,
                                      const NotificationDeps& deps) {
  using Send = cmd::notification_send;
  if (auto s = registry.add<Send>([deps](Send::Params p, const ct::Call<Send>&) {
        return for_main(deps, p.window, [&p](framework::App& app) -> Status {
          const bool fits = p.payload.is_object() &&
                            given_compact_size(p.payload) <= kMaxNotificationPayloadBytes;
          if (!fits) return fail("notification payload is invalid or too large");
          return app.emit("notification:onReceive", p.payload);
        });
      });
      !s)
    return s;
  using Clear = cmd::notification_clear;
  if (auto s = registry.add<Clear>([deps](Clear::Params p, const ct::Call<Clear>&) {
        return for_main(deps, p.window, [](framework::App& app) {
          return app.emit("notification:onClear", nullptr);
        });
      });
      !s)
    return s;
  using Show = cmd::system_notification_show;
  return registry.add<Show>([deps](Show::Params p, const ct::Call<Show>& call) -> ct::Outcome {
    if (auto gate = app_authority::require_command_window(p.window, "main"); !gate) {
      return null_or_error(gate);
    }
    framework::App* app = deps.app ? deps.app() : nullptr;
    if (!app) return null_or_error(fail(kNotRunning));
    auto notification = system_notification(*app, p.window, p.options);
    if (!notification) return null_or_error(fail(notification.error()));
    framework::Notifications* service = app->services().notifications;
    // Showing asks the session bus and the notification service and waits for both: a service
    // that hangs must not hold the loop thread, where every window's work runs.
    return call.blocking(
        [service, shown = std::move(*notification)] { return null_or_error(service->show(shown)); },
        [](const std::string& reason) { return json(reason); });
  });
}

}  // namespace vessa::system_commands
