#pragma once

// The main page's notifications: in-app ones broadcast back to every page
// ("notification:onReceive", "notification:onClear"), and system ones shown by the desktop. A
// system notification that names an in-app path answers its click by bringing the application
// forward and sending "systemNotification:onClickNavigate" with the path to every page; its
// dismissal does nothing. The click is reported by the framework on the loop thread, so no
// thread waits for the user.
//
// Texts: "notification payload is invalid or too large", "system notification title is invalid",
// "system notification body is invalid", "system notification type is invalid", "system
// notification navigation path is invalid", `too_many_notifications_text` past
// `kMaxWaitingNotifications`; the gate's "command is restricted to the main window",
// the notification service's and the emit's texts pass through. Standard error after a click:
// "[notification] failed to reveal the existing window: {}", "[notification] failed to emit click
// navigation: {}".

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "command_table/dispatcher.hpp"
#include "framework/app.hpp"

namespace vessa::system_commands {

// Of an in-app payload's compact JSON text.
inline constexpr std::size_t kMaxNotificationPayloadBytes = 65536;
inline constexpr std::string_view kClickNavigateEvent = "systemNotification:onClickNavigate";
// The system notifications with a destination shown and not yet clicked or closed, over the whole
// application: each waits for the user's answer, so the desktop and the shell keep it until then.
inline constexpr std::size_t kMaxWaitingNotifications = 64;
// "too many system notifications: a page waits on at most 64 at a time for the user"
std::string too_many_notifications_text();

namespace notification_navigation {

// An in-app path: not empty, one leading slash (not two), at most 2048 bytes, no control
// character. Else "system notification navigation path is invalid".
Status validate_notification_navigation(std::string_view path);

}  // namespace notification_navigation

// The system notification `options` describe (title 1 to 256 bytes, body up to 4096, an optional
// "type" word, an optional "onClickNavigateTo" path, whose click is answered on the loop thread),
// after the window gate; nothing is shown yet.
Result<framework::Notification> system_notification(framework::App& app,
                                                    const framework::CallingWindow& window,
                                                    const nlohmann::json& options);

// The same, then shown. Showing waits for the desktop's notification service: the page command
// shows on the blocking pool, never on the loop thread.
Status system_notification_show(framework::App& app, const framework::CallingWindow& window,
                                const nlohmann::json& options);

// What a click on a system notification with a destination does: brings the first existing
// window forward, then sends the path to every page; failures go to standard error only.
void answer_notification_click(framework::App& app, const std::string& path);

struct NotificationDeps {
  std::function<framework::App*()> app;
};

// `notification_send`, `notification_clear` and `system_notification_show`, each behind the
// "main" window gate, answering null.
Status register_notification_commands(command_table::Registry& registry,
                                      const NotificationDeps& deps);

}  // namespace vessa::system_commands
