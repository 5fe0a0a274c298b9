#pragma once

// A stand-in notification service (org.freedesktop.Notifications) for the GTK tests' private
// session bus. It keeps what it was asked to show and sends what a user's click or dismissal
// makes a desktop's service send.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/eventually.hpp"

namespace vessa::test {

constexpr const char* kInterface = R"(<node><interface name="org.freedesktop.Notifications">
  <method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/><arg type="s" direction="out"/></method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
    <arg type="as" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
    <arg type="u" direction="out"/></method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
</interface></node>)";

// A notification service of its own: its own connection to the session bus, served by its own
// thread, so what it sends reaches the application as another process's signals would.
class StandInNotificationService {
 public:
  struct Shown {
    std::uint32_t id = 0;
    std::string app_name, summary, body;
    std::vector<std::string> actions;  // id, label, id, label, …
  };

  StandInNotificationService() {
    thread_ = std::thread([this] { serve(); });
    EXPECT_TRUE(eventually([this] { return state_.load() != 0; }, kHangGuard));
    EXPECT_EQ(state_.load(), 1) << "the service's name was not acquired";
  }
  ~StandInNotificationService() {
    release();
    g_main_context_invoke(
        context_,
        +[](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
  }

  std::vector<Shown> shown() {
    std::lock_guard guard(lock_);
    return shown_;
  }
  // The user clicks the notification: its default action, then the service closes it.
  void click(std::uint32_t id) {
    signal("ActionInvoked", g_variant_new("(us)", id, "default"));
    dismiss(id);
  }
  void dismiss(std::uint32_t id) {
    signal("NotificationClosed", g_variant_new("(uu)", id, 2U));  // 2: dismissed by the user
  }
  // A hung service: from now on every Notify is kept (shown, but not answered) until `release`.
  void hold() { holding_ = true; }
  std::size_t held() {
    std::lock_guard guard(lock_);
    return held_.size();
  }
  // Answers what was held and stops holding.
  void release() {
    holding_ = false;
    g_main_context_invoke(
        context_,
        +[](gpointer data) {
          auto* self = static_cast<StandInNotificationService*>(data);
          std::lock_guard guard(self->lock_);
          for (auto [invocation, id] : self->held_)
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
          self->held_.clear();
          return G_SOURCE_REMOVE;
        },
        this);
  }

 private:
  void serve() {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address) {
      bus_ = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      g_free(address);
    }
    guint object = 0, owner = 0;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    if (bus_) {
      static const GDBusInterfaceVTable vtable = {
          &StandInNotificationService::call, nullptr, nullptr, {}};
      object =
          g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications",
                                            info->interfaces[0], &vtable, this, nullptr, nullptr);
      owner = g_bus_own_name_on_connection(
          bus_, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
          +[](GDBusConnection*, const gchar*, gpointer self) {
            static_cast<StandInNotificationService*>(self)->state_ = 1;
          },
          +[](GDBusConnection*, const gchar*, gpointer self) {
            static_cast<StandInNotificationService*>(self)->state_ = 2;
          },
          this, nullptr);
    } else {
      if (error) g_error_free(error);
      state_ = 2;
    }
    g_main_loop_run(loop_);
    if (owner) g_bus_unown_name(owner);
    if (object) g_dbus_connection_unregister_object(bus_, object);
    g_dbus_node_info_unref(info);
    if (bus_) {
      g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  void signal(const char* name, GVariant* args) {
    g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", name, args, nullptr);
  }

  static void call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                   GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<StandInNotificationService*>(data);
    const std::string m = method;
    if (m == "GetServerInformation") {
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(ssss)", "stand-in", "kestro-tests", "1", "1.2"));
    } else if (m == "GetCapabilities") {
      const gchar* caps[] = {"actions", "body", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (m == "Notify") {
      const gchar *app = nullptr, *summary = nullptr, *body = nullptr;
      const gchar** actions = nullptr;
      g_variant_get_child(params, 0, "&s", &app);
      g_variant_get_child(params, 3, "&s", &summary);
      g_variant_get_child(params, 4, "&s", &body);
      g_variant_get_child(params, 5, "^a&s", &actions);
      Shown shown{0, app, summary, body, {}};
      for (const gchar** a = actions; a && *a; ++a) shown.actions.emplace_back(*a);
      g_free(static_cast<gpointer>(actions));
      {
        std::lock_guard guard(self->lock_);
        shown.id = static_cast<std::uint32_t>(self->shown_.size() + 1);
        self->shown_.push_back(shown);
        if (self->holding_) {
          self->held_.emplace_back(invocation, shown.id);
          return;
        }
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", shown.id));
    } else {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::atomic<int> state_{0};  // 1: serving, 2: could not
  std::mutex lock_;
  std::vector<Shown> shown_;
  std::atomic<bool> holding_{false};
  std::vector<std::pair<GDBusMethodInvocation*, std::uint32_t>> held_;  // answered by `release`
};

// libnotify keeps one bus proxy for the process, and that proxy learns who owns the service's
// name only as the loop of the thread it was made on (the GTK thread) hands it the bus's owner
// changes. A case that starts a service after an earlier case's service went lets those changes
// through first, on the GTK thread, or its first notification goes to the service that is gone.
inline void take_in_notification_owner_changes() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  // The bus sends its messages to one connection in order, and the proxy shares this one: once a
  // call made after the name changed hands is answered, the change is queued on this thread.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
      nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  ASSERT_NE(reply, nullptr);
  g_variant_unref(reply);
  g_object_unref(bus);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

}  // namespace vessa::test
