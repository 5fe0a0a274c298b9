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

namespace vessa::test::conformance {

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

  // As the close button does: a delete event the window's handler answers.
  void request_close(const std::string& label) override {
    framework::gtk::call_on_ui([&] {
      if (GtkWindow* window = toplevel(label)) gtk_window_close(window);
    });
  }

 private:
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
