#pragma once

// The conformance harness of the GTK backend: real pages in WebKit call and listen through the
// page interface, and report what they saw through a command of the test.

#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <gtk/gtk.h>

#include "framework/conformance/conformance.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "framework/gtk/ui_thread.hpp"

// Xlib last: its macros would rename the project's `Status` and friends.
// A test that included Xlib before has taken its macros away already; they are put back for the
// extension headers. The GTK tests' extension headers are all included here, while the macros
// stand: a test batched into one unit after this header would otherwise include one without them.
// clang-format off
#include <X11/Xlib.h>
#ifndef Status
#define Status int
#endif
#ifndef Bool
#define Bool int
#endif
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>
// clang-format on
#undef Status
#undef Bool
#undef None
#undef Always
#undef Success

namespace vessa::test::conformance {

// A small "main" window on a page of the web.
inline framework::Window open_remote(App& app, const std::string& url) {
  framework::WindowOptions options;
  options.label = "main";
  options.width = 320;
  options.height = 240;
  options.url = framework::PageUrl::remote(url);
  auto w = app.create_window(options);
  EXPECT_TRUE(w) << w.error();
  return w ? *w : framework::Window();
}

class GtkHarness : public Harness {
 public:
  // Evaluates `expression` (a value or a promise) in the page and returns what it reported.
  std::optional<json> page_value(const std::string& label, const std::string& expression) {
    auto report = run_in_page(label, expression,
                              std::chrono::duration_cast<std::chrono::milliseconds>(kWait));
    if (!report || !report->value("ok", false)) return std::nullopt;
    return (*report)["value"];
  }

  std::unique_ptr<framework::Backend> backend() override {
    auto made = framework::gtk::make_gtk_backend({"io.kestro.conformance", "Kestro", {}});
    EXPECT_TRUE(made) << made.error();
    return made ? std::move(*made) : nullptr;
  }

  void configure(Builder&) override {
    commands.sync("conformance_report", [this](const framework::AdmittedCall& inv) {
      std::lock_guard guard(lock_);
      reports_[inv.args.value("id", 0)] = inv.args;
      changed_.notify_all();
      return Answer(json(nullptr));
    });
  }

  Answer invoke(const std::string& label, const std::string& command, json args) override {
    auto report = run_in_page(
        label, fmt::format("__VESSA__.core.invoke({}, {})", json(command).dump(), args.dump()),
        std::chrono::duration_cast<std::chrono::milliseconds>(kWait));
    if (!report) return tl::unexpected(json("the page never reported"));
    if (report->value("ok", false)) return (*report)["value"];
    return tl::unexpected((*report)["value"]);
  }

  ::vessa::Status listen(const std::string& label, const std::string& event) override {
    auto name = json(event).dump();
    auto report = run_in_page(
        label,
        fmt::format("__VESSA__.event.listen({0}, function (e) {{ var seen = window.__seen || "
                    "(window.__seen = {{}}); (seen[{0}] = seen[{0}] || []).push(e.payload); }})"
                    ".then(function () {{ return null; }})",
                    name),
        std::chrono::duration_cast<std::chrono::milliseconds>(kWait));
    if (!report || !report->value("ok", false)) return fail("the page could not listen");
    return ok();
  }

  std::vector<json> received(const std::string& label, const std::string& event,
                             size_t count) override {
    std::vector<json> last;
    (void)eventually(
        [&] {
          auto report = run_in_page(
              label, fmt::format("(window.__seen && window.__seen[{}]) || []", json(event).dump()),
              std::chrono::milliseconds(2000));
          if (report && report->value("ok", false))
            last = (*report)["value"].get<std::vector<json>>();
          return last.size() >= count;
        },
        kWait, std::chrono::milliseconds(20));
    return last;
  }

  bool wait_page(const std::string& label, const std::string& url) override {
    return eventually(
        [&] {
          auto report =
              run_in_page(label, "document.readyState === 'complete' ? location.href : null",
                          std::chrono::milliseconds(500));
          return report && (*report)["value"] == json(url);
        },
        kWait, std::chrono::milliseconds(20));
  }

  std::optional<json> fetch(const std::string& label, const std::string& url,
                            const std::string& method) override {
    return page_value(
        label, fmt::format("fetch({}, {{method: {}}}).then(function (r) {{ return r.text().then("
                           "function (t) {{ return {{status: r.status, body: t, type: "
                           "r.headers.get('content-type')}}; }}); }})",
                           json(url).dump(), json(method).dump()));
  }

  // The style the toolkit paints the window's background with.
  std::optional<std::uint32_t> window_background(const std::string& label) override {
    return framework::gtk::call_on_ui([&]() -> std::optional<std::uint32_t> {
      GtkWindow* window = toplevel(label);
      if (!window) return std::nullopt;
      GdkRGBA* colour = nullptr;
      GtkStyleContext* style = gtk_widget_get_style_context(GTK_WIDGET(window));
      gtk_style_context_get(style, gtk_style_context_get_state(style), "background-color", &colour,
                            nullptr);
      if (!colour) return std::nullopt;
      auto byte = [](double v) {
        return static_cast<std::uint32_t>(std::lround(v * 255.0)) & 0xff;
      };
      std::uint32_t rgba = byte(colour->red) << 24 | byte(colour->green) << 16 |
                           byte(colour->blue) << 8 | byte(colour->alpha);
      gdk_rgba_free(colour);
      return rgba;
    });
  }

  // Read back at the X level: the _MOTIF_WM_HINTS property the window manager reads.
  std::optional<Functions> window_functions(const std::string& label) override {
    return framework::gtk::call_on_ui([&]() -> std::optional<Functions> {
      GtkWindow* found = toplevel(label);
      GdkWindow* gdk = found ? gtk_widget_get_window(GTK_WIDGET(found)) : nullptr;
      if (!gdk) return std::nullopt;
      GdkAtom type = GDK_NONE;
      gint format = 0, length = 0;
      guchar* data = nullptr;
      Functions out;
      if (gdk_property_get(gdk, gdk_atom_intern_static_string("_MOTIF_WM_HINTS"), GDK_NONE, 0,
                           5 * sizeof(long), FALSE, &type, &format, &length, &data) &&
          data && format == 32 && length >= static_cast<gint>(2 * sizeof(long))) {
        // Format 32 comes as C longs: flags, functions, decorations, …
        unsigned long values[2];
        std::memcpy(values, data, sizeof values);
        constexpr unsigned long kFunctionsSet = 1, kAll = 1, kMinimize = 8, kMaximize = 16;
        if (values[0] & kFunctionsSet) {
          // With "all" set the other bits name what is taken away, else what is offered.
          const bool removing = (values[1] & kAll) != 0;
          out.minimize = ((values[1] & kMinimize) != 0) != removing;
          out.maximize = ((values[1] & kMaximize) != 0) != removing;
        }
      }
      g_free(data);
      return out;
    });
  }

  // The whole screen (the root window) in physical pixels: without a window manager nothing
  // takes part of it away.
  std::optional<framework::Monitor> system_monitor() override {
    return framework::gtk::call_on_ui([]() -> std::optional<framework::Monitor> {
      GdkWindow* root = gdk_get_default_root_window();
      if (!root) return std::nullopt;
      gint x = 0, y = 0, width = 0, height = 0;
      gdk_window_get_geometry(root, &x, &y, &width, &height);
      const int scale = gdk_window_get_scale_factor(root);
      return framework::Monitor{static_cast<double>(width) * scale,
                                static_cast<double>(height) * scale, static_cast<double>(scale)};
    });
  }

  // Xvfb has one screen and no window manager: one monitor, the whole root window.
  std::vector<framework::Monitor> system_monitors() override {
    auto one = system_monitor();
    if (!one) return {};
    one->width = static_cast<std::uint32_t>(one->work_width);
    one->height = static_cast<std::uint32_t>(one->work_height);
    return {*one};
  }

  void move_cursor(double x, double y) override {
    framework::gtk::call_on_ui([&] {
      GdkDisplay* display = gdk_display_get_default();
      GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
      const int scale = gdk_window_get_scale_factor(gdk_get_default_root_window());
      gdk_device_warp(pointer, gdk_display_get_default_screen(display), static_cast<int>(x / scale),
                      static_cast<int>(y / scale));
      gdk_display_flush(display);
      return 0;
    });
  }

  // Read at the X level where the window system keeps it: the input hint, the close function,
  // the input shape, the desktop (every one); the cursor is what the toolkit set on the window.
  std::optional<Flags> window_flags(const std::string& label) override {
    return framework::gtk::call_on_ui([&]() -> std::optional<Flags> {
      GtkWindow* found = toplevel(label);
      GdkWindow* gdk = found ? gtk_widget_get_window(GTK_WIDGET(found)) : nullptr;
      if (!gdk) return std::nullopt;
      Display* x = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdk));
      const ::Window xid = GDK_WINDOW_XID(gdk);
      Flags out;
      if (XWMHints* hints = XGetWMHints(x, xid)) {
        if (hints->flags & InputHint) out.focusable = hints->input != 0;
        XFree(hints);
      }
      unsigned long mwm[2] = {0, 0};
      if (read_longs(gdk, "_MOTIF_WM_HINTS", mwm, 2) == 2 && (mwm[0] & 1)) {
        constexpr unsigned long kAll = 1, kClose = 32;
        out.closable = ((mwm[1] & kClose) != 0) != ((mwm[1] & kAll) != 0);
      }
      int count = 0, ordering = 0;
      XRectangle* shape = XShapeGetRectangles(x, xid, ShapeInput, &count, &ordering);
      out.click_through = count == 0;
      if (shape) XFree(shape);
      unsigned long desktop = 0;
      if (read_longs(gdk, "_NET_WM_DESKTOP", &desktop, 1) == 1)
        out.all_workspaces |= (desktop & 0xFFFFFFFFul) == 0xFFFFFFFFul;  // every desktop
      GdkCursor* cursor = gdk_window_get_cursor(gdk);
      out.cursor_hidden = cursor && gdk_cursor_get_cursor_type(cursor) == GDK_BLANK_CURSOR;
      return out;
    });
  }

  bool has_focus(const std::string& label) override {
    return framework::gtk::call_on_ui([&] {
      GtkWindow* found = toplevel(label);
      GdkWindow* gdk = found ? gtk_widget_get_window(GTK_WIDGET(found)) : nullptr;
      if (!gdk) return false;
      ::Window focus = 0;
      int revert = 0;
      XGetInputFocus(GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdk)), &focus, &revert);
      return focus == GDK_WINDOW_XID(gdk);
    });
  }

  // Read from the X server, past the toolkit: the window's own surface and where it lies on the
  // root window (X pixels are physical pixels).
  std::optional<Area> content_area(const std::string& label) override {
    return framework::gtk::call_on_ui([&]() -> std::optional<Area> {
      GtkWindow* found = toplevel(label);
      GdkWindow* gdk = found ? gtk_widget_get_window(GTK_WIDGET(found)) : nullptr;
      if (!gdk) return std::nullopt;
      Display* x = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdk));
      const ::Window xid = GDK_WINDOW_XID(gdk);
      XWindowAttributes attributes{};
      if (!XGetWindowAttributes(x, xid, &attributes)) return std::nullopt;
      int root_x = 0, root_y = 0;
      ::Window child = 0;
      if (!XTranslateCoordinates(x, xid, attributes.root, 0, 0, &root_x, &root_y, &child))
        return std::nullopt;
      return Area{{static_cast<double>(root_x), static_cast<double>(root_y)},
                  {static_cast<double>(attributes.width), static_cast<double>(attributes.height)}};
    });
  }

  void set_dark_theme(bool dark) override {
    framework::gtk::call_on_ui([&] {
      g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                   dark ? TRUE : FALSE, nullptr);
      return 0;
    });
  }

  // As the close button does: a delete event the window's handler answers.
  void request_close(const std::string& label) override {
    framework::gtk::call_on_ui([&] {
      if (GtkWindow* window = toplevel(label)) gtk_window_close(window);
    });
  }

  // A status-notifier host's well-known name on the session bus, held while the harness lives:
  // the tray asks only whether a host is there.
  void offer_tray_host() override {
    if (tray_host_) return;
    tray_host_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!tray_host_) return;
    GVariant* reply = g_dbus_connection_call_sync(
        tray_host_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 0u),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    EXPECT_NE(reply, nullptr) << "the tray host's name could not be taken";
    if (reply) g_variant_unref(reply);
  }
  ~GtkHarness() override {
    if (tray_host_) g_object_unref(tray_host_);
  }

  // A menu on the screen: a mapped GtkMenu (in its popup window) holding an item labelled `text`.
  bool popup_shown(const std::string& text) override {
    return framework::gtk::call_on_ui([&] {
      bool found = false;
      GList* all = gtk_window_list_toplevels();
      for (GList* l = all; l && !found; l = l->next) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
        if (!child || !GTK_IS_MENU(child) || !gtk_widget_get_mapped(child)) continue;
        GList* items = gtk_container_get_children(GTK_CONTAINER(child));
        for (GList* i = items; i && !found; i = i->next) {
          const char* label =
              GTK_IS_MENU_ITEM(i->data) ? gtk_menu_item_get_label(GTK_MENU_ITEM(i->data)) : nullptr;
          found = label && text == label;
        }
        g_list_free(items);
      }
      g_list_free(all);
      return found;
    });
  }

 private:
  GDBusConnection* tray_host_ = nullptr;
  // Up to `max` values of a format-32 property of the window; how many were read.
  static long read_longs(GdkWindow* gdk, const char* name, unsigned long* out, long max) {
    GdkAtom type = GDK_NONE;
    gint format = 0, length = 0;
    guchar* data = nullptr;
    long n = 0;
    if (gdk_property_get(gdk, gdk_atom_intern(name, FALSE), GDK_NONE, 0,
                         max * static_cast<long>(sizeof(long)), FALSE, &type, &format, &length,
                         &data) &&
        data && format == 32) {
      n = std::min<long>(max, length / static_cast<long>(sizeof(long)));
      std::memcpy(out, data, static_cast<std::size_t>(n) * sizeof(long));
    }
    g_free(data);
    return n;
  }

  // The toplevel titled `title` (the suite titles its windows with their labels); GTK thread.
  static GtkWindow* toplevel(const std::string& title) {
    GtkWindow* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
      auto* w = GTK_WINDOW(l->data);
      const char* t = gtk_window_get_title(w);
      if (t && title == t) found = w;
    }
    g_list_free(all);
    return found;
  }

  // Evaluates `expression` in the page (a value or a promise) and waits for the page to report
  // the outcome through the test's command.
  std::optional<json> run_in_page(const std::string& label, const std::string& expression,
                                  std::chrono::milliseconds wait) {
    int id;
    {
      std::lock_guard guard(lock_);
      id = next_++;
    }
    auto window = app_->get_window(label);
    if (!window) return std::nullopt;
    std::string script = fmt::format(
        "(function () {{ if (!window.__VESSA__) return; var report = function (ok, v) {{ "
        "return __VESSA__.core.invoke('conformance_report', {{id: {0}, ok: ok, value: v === "
        "undefined ? null : v}}); }};"
        " Promise.resolve().then(function () {{ return {1}; }}).then(function (v) {{ report(true, "
        "v); }}, "
        "function (e) {{ report(false, e); }}); }})()",
        id, expression);
    if (!window->eval(script)) return std::nullopt;
    std::unique_lock guard(lock_);
    if (!changed_.wait_for(guard, wait, [&] { return reports_.contains(id); })) return std::nullopt;
    return reports_[id];
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::map<int, json> reports_;
  int next_ = 1;
};

}  // namespace vessa::test::conformance
