// The quit road on the real desktop backend, each test on its own virtual display and session
// bus: the window manager's close message to "main" and the tray menu's "Quit" chosen over the
// menu's D-Bus interface both end the shell once, with status 0.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include <gio/gio.h>

#include "support/child.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

#include "support/step_program.hpp"
#include "support/x11_close.hpp"

namespace vessa::tray {
namespace {

using namespace std::chrono_literals;

using test::count;

// The quit-road program started on the test's display and bus, and its end.
class QuitProgram : public test::StepProgram {
 public:
  QuitProgram() : StepProgram("tray_gtk_program") {}
};

using test::find_window;
using test::send_delete_window;

TEST(TrayGtk, TheCloseMessageToMainEndsTheShellOnceWithStatusZero) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  QuitProgram program;
  ::Window main = 0;
  ASSERT_TRUE(test::eventually(
      [&] { return program.ready() && (main = find_window(display, "Kestro Quit Road")) != 0; },
      test::kHangGuard, 20ms))
      << "the program never showed its window";
  // Two clicks on the close button: the second finds the quit under way.
  send_delete_window(display, main);
  send_delete_window(display, main);
  EXPECT_EQ(program.wait_exit(), std::optional<int>(0));
  auto lines = program.lines();
  EXPECT_EQ(count(lines, "exit"), 1);
  EXPECT_EQ(count(lines, "exit requested"), 2);  // held back while the services stop, then through
  EXPECT_GE(count(lines, "close requested"), 1);
  XCloseDisplay(display);
}

// A stand-in status-notifier watcher: owns the well-known name, records the item that registers,
// and answers as a host that shows it.
class StatusNotifierWatcher {
 public:
  StatusNotifierWatcher() {
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    info_ = g_dbus_node_info_new_for_xml(kXml, &error);
    static const GDBusInterfaceVTable vtable = {
        &StatusNotifierWatcher::call, &StatusNotifierWatcher::property, nullptr, {}};
    object_ = g_dbus_connection_register_object(
        bus_, "/StatusNotifierWatcher", info_->interfaces[0], &vtable, this, nullptr, &error);
    owner_ = g_bus_own_name_on_connection(
        bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, gpointer self) {
          static_cast<StatusNotifierWatcher*>(self)->owned_ = true;
        },
        nullptr, this, nullptr);
    (void)test::eventually([&] {
      pump();
      return owned_;
    });
  }
  ~StatusNotifierWatcher() {
    g_bus_unown_name(owner_);
    g_dbus_connection_unregister_object(bus_, object_);
    g_dbus_node_info_unref(info_);
    g_object_unref(bus_);
  }

  static void pump() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  bool owned() const { return owned_; }
  // The registered item: its bus name and object path.
  std::optional<std::pair<std::string, std::string>> item;
  GDBusConnection* bus() const { return bus_; }

 private:
  static constexpr const char* kXml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface></node>)";

  static void call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                   const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                   gpointer data) {
    auto* self = static_cast<StatusNotifierWatcher*>(data);
    if (std::string(method) == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      // An item names itself by its object path (on the caller's connection) or by a bus name.
      if (service[0] == '/') {
        self->item.emplace(sender, service);
      } else {
        self->item.emplace(service, "/StatusNotifierItem");
      }
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar* name, GError**, gpointer) {
    std::string p = name;
    if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (p == "ProtocolVersion") return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
  }

  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  guint object_ = 0;
  guint owner_ = 0;
  bool owned_ = false;
};

// A synchronous call on the session bus; the reply, or none.
GVariant* bus_call(GDBusConnection* bus, const std::string& name, const std::string& path,
                   const char* interface, const char* method, GVariant* params) {
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), interface, method, params,
                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (!reply) {
    ADD_FAILURE() << method << ": " << (error ? error->message : "no reply");
    if (error) g_error_free(error);
  }
  return reply;
}

// The id of the menu entry labelled `label` in a dbusmenu layout (id, properties, children).
std::optional<gint32> find_entry(GVariant* layout, const std::string& label) {
  gint32 id = 0;
  GVariant* properties = nullptr;
  GVariant* children = nullptr;
  g_variant_get(layout, "(i@a{sv}@av)", &id, &properties, &children);
  std::optional<gint32> found;
  const gchar* text = nullptr;
  if (g_variant_lookup(properties, "label", "&s", &text) && label == text) found = id;
  GVariantIter iter;
  g_variant_iter_init(&iter, children);
  GVariant* child = nullptr;
  while (!found && g_variant_iter_next(&iter, "v", &child)) {
    found = find_entry(child, label);
    g_variant_unref(child);
  }
  g_variant_unref(properties);
  g_variant_unref(children);
  return found;
}

TEST(TrayGtk, QuitChosenOverTheMenusBusInterfaceEndsTheShellOnce) {
  StatusNotifierWatcher watcher;
  ASSERT_TRUE(watcher.owned());
  QuitProgram program;
  ASSERT_TRUE(test::eventually(
      [&] {
        StatusNotifierWatcher::pump();
        return program.ready() && watcher.item.has_value();
      },
      test::kHangGuard, 5ms))
      << "the tray never registered its item";
  const auto& [name, path] = *watcher.item;
  GVariant* menu = bus_call(watcher.bus(), name, path, "org.freedesktop.DBus.Properties", "Get",
                            g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
  ASSERT_NE(menu, nullptr);
  GVariant* menu_path = nullptr;
  g_variant_get(menu, "(v)", &menu_path);
  std::string menu_object = g_variant_get_string(menu_path, nullptr);
  g_variant_unref(menu_path);
  g_variant_unref(menu);

  const gchar* no_properties[] = {nullptr};
  GVariant* layout = bus_call(watcher.bus(), name, menu_object, "com.canonical.dbusmenu",
                              "GetLayout", g_variant_new("(ii^as)", 0, -1, no_properties));
  ASSERT_NE(layout, nullptr);
  guint32 revision = 0;
  GVariant* root = nullptr;
  g_variant_get(layout, "(u@(ia{sv}av))", &revision, &root);
  auto quit = find_entry(root, "Quit");
  auto toggle = find_entry(root, "Show/Hide (Cmd/Ctrl+K)");
  g_variant_unref(root);
  g_variant_unref(layout);
  ASSERT_TRUE(quit) << "no Quit entry in the tray menu";
  EXPECT_TRUE(toggle) << "no toggle entry with the shortcut's label";

  GVariant* done = bus_call(watcher.bus(), name, menu_object, "com.canonical.dbusmenu", "Event",
                            g_variant_new("(isvu)", *quit, "clicked", g_variant_new_int32(0), 0u));
  if (done) g_variant_unref(done);
  EXPECT_EQ(program.wait_exit(StatusNotifierWatcher::pump), std::optional<int>(0));
  auto lines = program.lines();
  EXPECT_EQ(count(lines, "exit"), 1);
  EXPECT_EQ(count(lines, "exit requested"), 2);
}

}  // namespace
}  // namespace vessa::tray
