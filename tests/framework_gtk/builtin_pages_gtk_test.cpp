// The built-in pages in WebKit, served from "vessa://localhost/…" by the framework's asset
// server through the GTK backend's scheme handler.
#include <gtest/gtest.h>

#include <map>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include "framework_gtk/gtk_harness.hpp"

namespace vessa::test::conformance {
namespace {

framework::Window open_sized(App& app, const std::string& label, const std::string& page, int w, int h) {
  framework::WindowOptions options;
  options.label = label;
  options.title = label;
  options.width = w;
  options.height = h;
  options.resizable = false;
  options.url = framework::PageUrl::app(page);
  auto window = app.create_window(options);
  EXPECT_TRUE(window) << window.error();
  return window ? *window : framework::Window();
}

struct Shot {
  int width = 0, height = 0;
  size_t colours = 0;
  double dominant_share = 1;
  std::string error;
};

// Reads the window's pixels back from the X server, writes them to `png`, and counts colours.
Shot screenshot(const std::string& title, const std::string& png) {
  Shot shot;
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* w = windows; w; w = w->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(w->data));
    if (t && title == t && gtk_widget_get_mapped(GTK_WIDGET(w->data))) found = GTK_WIDGET(w->data);
  }
  g_list_free(windows);
  if (!found) {
    shot.error = "no mapped window titled " + title;
    return shot;
  }
  GdkWindow* gdk = gtk_widget_get_window(found);
  shot.width = gdk_window_get_width(gdk);
  shot.height = gdk_window_get_height(gdk);
  GdkPixbuf* pixels = gdk_pixbuf_get_from_window(gdk, 0, 0, shot.width, shot.height);
  if (!pixels) {
    shot.error = "the display gave no pixels";
    return shot;
  }
  gdk_pixbuf_save(pixels, png.c_str(), "png", nullptr, nullptr);
  std::map<std::uint32_t, size_t> counts;
  int channels = gdk_pixbuf_get_n_channels(pixels);
  int stride = gdk_pixbuf_get_rowstride(pixels);
  const guchar* data = gdk_pixbuf_read_pixels(pixels);
  for (int y = 0; y < shot.height; ++y) {
    for (int x = 0; x < shot.width; ++x) {
      const guchar* p = data + y * stride + x * channels;
      ++counts[(std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2]];
    }
  }
  size_t top = 0;
  for (const auto& [colour, n] : counts) top = std::max(top, n);
  shot.colours = counts.size();
  shot.dominant_share = double(top) / double(shot.width * shot.height);
  g_object_unref(pixels);
  return shot;
}

TEST(GtkBuiltInPages, TheSplashIsServedWithItsPolicyAndPaintsItsWindow) {
  GtkHarness harness;
  AppRun run;
  run_app(harness, nullptr, [&](App& app) {
    auto splash = open_sized(app, "splash", "splash.html", 360, 360);
    ASSERT_TRUE(harness.wait_page("splash", page_url("splash.html")));
    // The served policy is in force: it lists the page's own script hash and a fresh style
    // nonce, so an injected inline script is refused (the page's meta policy alone would let it
    // run).
    auto violation = harness.page_value("splash", R"(new Promise(function (resolve) {
      document.addEventListener('securitypolicyviolation', function (e) {
        resolve({directive: e.effectiveDirective, policy: e.originalPolicy, injected: !!window.__injected});
      }, {once: true});
      var s = document.createElement('script');
      s.textContent = 'window.__injected = true;';
      document.body.appendChild(s);
    }))");
    ASSERT_TRUE(violation);
    EXPECT_EQ((*violation)["directive"], "script-src");
    EXPECT_EQ((*violation)["injected"], false);
    std::string policy = (*violation)["policy"].get<std::string>();
    EXPECT_NE(policy.find("'sha256-"), std::string::npos) << policy;
    EXPECT_NE(policy.find("'nonce-"), std::string::npos) << policy;
    // The page's own script ran: the shell's step updates reach it.
    ASSERT_TRUE(splash.eval(R"(globalThis.updateSplashStep && globalThis.updateSplashStep({"step":"Loading services","status":"error"}))"));
    auto step = harness.page_value("splash", "[document.getElementById('step').textContent, document.body.classList.contains('error')]");
    ASSERT_TRUE(step);
    EXPECT_EQ(*step, json::parse(R"(["Loading services", true])"));
    // Two frames later the page is on screen.
    ASSERT_TRUE(harness.page_value("splash", "new Promise(function (r) { requestAnimationFrame(function () { requestAnimationFrame(function () { r(true); }); }); })"));
    std::string png = std::string(VESSA_BINARY_DIR) + "/tests/framework_gtk/splash.png";
    auto shot = app.on_loop([&] { return screenshot("splash", png); });
    ASSERT_TRUE(shot);
    ASSERT_TRUE(shot->error.empty()) << shot->error;
    EXPECT_EQ(shot->width, 360);
    EXPECT_EQ(shot->height, 360);
    // Not blank: a gradient, a mark and text make many colours, none covering nearly everything.
    EXPECT_GT(shot->colours, 32u);
    EXPECT_LT(shot->dominant_share, 0.9);
  }, run, {}, true);
}

}  // namespace
}  // namespace vessa::test::conformance
