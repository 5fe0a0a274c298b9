// The built-in pages in WebKit, served from "vessa://localhost/…" by the framework's asset
// server through the GTK backend's scheme handler.
#include <gtest/gtest.h>

#include <map>

#include <X11/extensions/XTest.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#undef Status

#include "framework/conformance/gtk_harness.hpp"
#include "support/paths.hpp"

namespace vessa::test::conformance {
namespace {

// Opens the splash, offline and docked-icon pages in real GTK windows and checks what each one
// shows and which commands it sends. Every test hands run_app a body that skips when the asset
// server lacks its page, then opens the window, waits for the page to load and only then evaluates
// scripts or sends pointer events. Screenshots and X calls go through app.on_loop, because GTK
// belongs to its loop thread. State shared with command bodies is kept under a mutex or in an
// atomic. A window that cannot be opened here is recorded as a failure and returned empty, so the
// later wait_page assertion ends the body.
framework::Window open_sized(App& app, const std::string& label, const std::string& page, int w,
                             int h) {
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

// The measurements count only while `error` is empty. An unfilled Shot has no colours and a
// dominant share of 1, so it would fail the splash test's limits instead of passing as a painted
// window.
struct Shot {
  int width = 0, height = 0;
  size_t colours = 0;
  double dominant_share = 1;
  std::string error;
};

// Reads the window's pixels back from the X server, writes them to `png`, and counts colours.
Shot screenshot(const std::string& title, const std::string& png) {
  // Must run on the GTK loop thread, as it walks the toplevels and reads a GdkWindow. Each failure
  // returns early with `error` set.
  Shot shot;
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* w = windows; w; w = w->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(w->data));
    // The title is the only link between a framework window and its widget, so it has to be unique
    // among the mapped toplevels; with duplicates the last in the list wins. An unmapped window is
    // passed over because it has nothing on screen to read.
    if (t && title == t && gtk_widget_get_mapped(GTK_WIDGET(w->data))) found = GTK_WIDGET(w->data);
  }
  // Frees the list cells only. The widgets still belong to GTK, so `found` stays usable.
  g_list_free(windows);
  if (!found) {
    shot.error = "no mapped window titled " + title;
    return shot;
  }
  GdkWindow* gdk = gtk_widget_get_window(found);
  shot.width = gdk_window_get_width(gdk);
  shot.height = gdk_window_get_height(gdk);
  // Returns a new reference or null; the unref at the end releases it once the pixel data is no
  // longer read.
  GdkPixbuf* pixels = gdk_pixbuf_get_from_window(gdk, 0, 0, shot.width, shot.height);
  if (!pixels) {
    shot.error = "the display gave no pixels";
    return shot;
  }
  // The counts below come from the pixbuf in memory, so they do not depend on whether the file was
  // written.
  gdk_pixbuf_save(pixels, png.c_str(), "png", nullptr, nullptr);
  std::map<std::uint32_t, size_t> counts;
  int channels = gdk_pixbuf_get_n_channels(pixels);
  // Rows may be padded, so a row starts at y * stride, which can be more than y * width *
  // channels.
  int stride = gdk_pixbuf_get_rowstride(pixels);
  const guchar* data = gdk_pixbuf_read_pixels(pixels);
  for (int y = 0; y < shot.height; ++y) {
    for (int x = 0; x < shot.width; ++x) {
      const guchar* p = data + static_cast<std::ptrdiff_t>(y) * stride +
                        static_cast<std::ptrdiff_t>(x) * channels;
      // Packs red, green and blue into one key and leaves any alpha out: (255, 128, 0) becomes
      // 0xFF8000.
      ++counts[(std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2]];
    }
  }
  size_t top = 0;
  for (const auto& [colour, n] : counts) top = std::max(top, n);
  shot.colours = counts.size();
  // A 360 by 360 window has 129600 pixels; if one colour fills 64800 of them, the share is 0.5.
  shot.dominant_share = double(top) / double(shot.width * shot.height);
  g_object_unref(pixels);
  return shot;
}

bool has_page(App& app, const std::string& key);

TEST(GtkBuiltInPages, TheSplashIsServedWithItsPolicyAndPaintsItsWindow) {
  GtkHarness harness;
  AppRun run;
  run_app(
      harness, nullptr,
      [&](App& app) {
        // The skip returns from this lambda alone, so run_app still finishes the run.
        if (!has_page(app, "/splash.html")) GTEST_SKIP() << "this build carries no splash page yet";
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
        // rfind from position 0 is a prefix test, so both "script-src" and the narrower
        // "script-src-elem" pass.
        EXPECT_EQ((*violation)["directive"].get<std::string>().rfind("script-src", 0), 0u)
            << (*violation)["directive"];
        EXPECT_EQ((*violation)["injected"], false);
        std::string policy = (*violation)["policy"].get<std::string>();
        EXPECT_NE(policy.find("'sha256-"), std::string::npos) << policy;
        EXPECT_NE(policy.find("'nonce-"), std::string::npos) << policy;
        // The page's own script ran: the shell's step updates reach it.
        ASSERT_TRUE(splash.eval(
            R"(globalThis.updateSplashStep && globalThis.updateSplashStep({"step":"Loading services","status":"error"}))"));
        // Both values are read in one evaluation, so they describe the same moment. If
        // updateSplashStep were missing, the guarded call above would do nothing and this
        // comparison would show it.
        auto step = harness.page_value("splash",
                                       "[document.getElementById('step').textContent, "
                                       "document.body.classList.contains('error')]");
        ASSERT_TRUE(step);
        EXPECT_EQ(*step, json::parse(R"(["Loading services", true])"));
        // Two frames later the page is on screen.
        ASSERT_TRUE(
            harness.page_value("splash",
                               "new Promise(function (r) { requestAnimationFrame(function () { "
                               "requestAnimationFrame(function () { r(true); }); }); })"));
        std::string png =
            std::string(vessa::test::binary_dir()) + "/tests/framework_gtk/splash.png";
        // Two layers can fail: the optional-like result tells whether the loop ran the call, and
        // `error` tells whether the screenshot itself worked.
        auto shot = app.on_loop([&] { return screenshot("splash", png); });
        ASSERT_TRUE(shot);
        ASSERT_TRUE(shot->error.empty()) << shot->error;
        EXPECT_EQ(shot->width, 360);
        EXPECT_EQ(shot->height, 360);
        // Not blank: a gradient, a mark and text make many colours, none covering nearly
        // everything.
        EXPECT_GT(shot->colours, 32u);
        EXPECT_LT(shot->dominant_share, 0.9);
      },
      run, {}, true);
}

bool has_page(App& app, const std::string& key) {
  const auto* asset = app.asset_server().resolve(key);
  // A resolved asset can carry another key than the one asked for, so finding something is not
  // enough to say that the page exists.
  return asset && asset->key == key;
}

// The offline page's check cycle against the real channel: one check at a time, the failure
// text of a rejected open, the button given back.
TEST(GtkBuiltInPages, TheOfflinePageChecksOneAtATimeAndShowsAFailedOpen) {
  GtkHarness harness;
  AppRun run;
  // Declared ahead of run_app so that they outlive the run: the command bodies hold references to
  // them.
  std::mutex lock;
  std::condition_variable released_cv;
  bool released = false;
  std::atomic<int> checks{0};
  auto configure = [&](Builder& b) {
    // Registered as async because the body blocks: it waits on the executor, leaving the loop free
    // to serve the clicks and evaluations made meanwhile.
    harness.commands.async("startup_check", [&](const framework::AdmittedCall&) {
      std::unique_lock guard(lock);
      // The wait is bounded, so a test that fails before the release cannot hold the executor for
      // good. Once `released` is true, a later check passes straight through.
      released_cv.wait_for(guard, kWait, [&] { return released; });
      // This answer leads the page on to startup_open_front, whose rejection supplies the text
      // expected at the end.
      return Answer(json{{"mode", "normal"}, {"frontOnline", true}, {"servicesReady", false}});
    });
    harness.commands.sync("startup_open_front", [](const framework::AdmittedCall&) {
      return Answer(tl::unexpected(json("front is still offline")));
    });
    auto registered = harness.commands.handler();
    // Counts a check when its call arrives, before the executor has picked up the body. The name
    // is read before `inv` is moved away.
    b.invoke_handler([registered, &checks](framework::AdmittedCall inv) {
      if (inv.command == "startup_check") ++checks;
      return registered(std::move(inv));
    });
  };
  run_app(
      harness, configure,
      [&](App& app) {
        if (!has_page(app, "/offline.html"))
          GTEST_SKIP() << "this build carries no offline page yet";
        open_sized(app, "main", "offline.html", 480, 640);
        ASSERT_TRUE(harness.wait_page("main", page_url("offline.html")));
        // The check the script starts by itself is held; clicks meanwhile change nothing.
        auto held = harness.page_value("main", R"(new Promise(function (r) {
      var b = document.getElementById('retry');
      b.click(); b.click(); b.click();
      r([document.getElementById('step-text').textContent, b.disabled]);
    }))");
        ASSERT_TRUE(held);
        EXPECT_EQ(*held, json::parse(R"(["Checking connection…", true])"));
        // One automatic check and three clicks would make 4 if the page let clicks start checks of
        // their own.
        EXPECT_EQ(checks.load(), 1);
        {
          std::lock_guard guard(lock);
          // Set under the lock, so the waiting body cannot test the flag, miss the notification
          // and then sleep on.
          released = true;
        }
        released_cv.notify_all();
        // Stays null if the page never settles, so the comparison below fails instead of passing
        // on an intermediate state.
        json state;
        (void)eventually(
            [&] {
              auto now = harness.page_value("main",
                                            "[document.getElementById('step-text').textContent, "
                                            "document.body.classList.contains('offline'), "
                                            "document.getElementById('retry').disabled]");
              // Both texts belong to steps still under way, so polling goes on until a different
              // one appears.
              if (!now || (*now)[0] == "Checking connection…" ||
                  (*now)[0] == "Connected. Opening Kestro…")
                return false;
              state = *now;
              return true;
            },
            kWait, std::chrono::milliseconds(20));
        EXPECT_EQ(
            state,
            json::parse(R"(["Connection check failed: front is still offline", true, false])"));
      },
      run, {"startup_check", "startup_open_front"}, true);
}

// The docked-icon page's pointer logic against the real channel, with real pointer events sent
// through XTest: a press and release is a click, travel past the threshold a drag.
TEST(GtkBuiltInPages, TheDockedIconTurnsRealPointerEventsIntoCommands) {
  GtkHarness harness;
  AppRun run;
  std::mutex lock;
  // Kept in order of arrival, which the checks at the end rely on to tell the click from the drag.
  std::vector<std::pair<std::string, json>> calls;
  auto configure = [&](Builder&) {
    for (const char* name : {"docked_icon_surface_click", "docked_icon_surface_drag_move",
                             "docked_icon_surface_drag_end"}) {
      // `name` is captured by value because the loop variable changes; the string literal it
      // points to outlives the handler.
      harness.commands.sync(name, [&, name](const framework::AdmittedCall& inv) {
        std::lock_guard guard(lock);
        calls.emplace_back(name, inv.args);
        return Answer(json(nullptr));
      });
    }
  };
  auto wait_calls = [&](size_t n) {
    return eventually(
        [&] {
          std::lock_guard guard(lock);
          return calls.size() >= n;
        },
        kWait, std::chrono::milliseconds(10));
  };
  run_app(
      harness, configure,
      [&](App& app) {
        if (!has_page(app, "/docked-icon.html"))
          GTEST_SKIP() << "this build carries no docked-icon page yet";
        framework::WindowOptions options;
        options.label = "docked-icon";
        options.title = "docked-icon";
        options.width = 76;
        options.height = 76;
        options.position = std::pair{200.0, 200.0};
        options.decorations = false;
        options.transparent = true;
        // XTest events go to whichever window lies under the pointer, so this one must not be
        // covered.
        options.always_on_top = true;
        options.url = framework::PageUrl::app("docked-icon.html");
        auto window = app.create_window(options);
        ASSERT_TRUE(window) << window.error();
        ASSERT_TRUE(harness.wait_page("docked-icon", page_url("docked-icon.html")));
        ASSERT_TRUE(app.emit_to("docked-icon", "docked-icon:state",
                                json{{"mode", "docked"}, {"side", "left"}, {"t", 1}}));
        // Reads the inline opacity, not the computed one, so it can be "1" while an animation is
        // still running.
        auto shown = harness.page_value(
            "docked-icon",
            "new Promise(function (r) { (function poll() { "
            "if (document.getElementById('anchor').style.opacity === '1') r(true); "
            "else setTimeout(poll, 10); })(); })");
        ASSERT_TRUE(shown);
        // Whatever the reveal animation is doing, (5, 38) lies on the mark's box at the left edge.
        auto origin = app.on_loop([&] {
          std::pair<int, int> at{-1, -1};
          GList* windows = gtk_window_list_toplevels();
          for (GList* w = windows; w; w = w->next) {
            const char* t = gtk_window_get_title(GTK_WINDOW(w->data));
            if (t && std::string(t) == "docked-icon")
              gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(w->data)), &at.first,
                                    &at.second);
          }
          g_list_free(windows);
          return at;
        });
        ASSERT_TRUE(origin);
        // XTest takes root-window coordinates. With the window's origin at (200, 200) the pointer
        // goes to (205, 238).
        int x = origin->first + 5, y = origin->second + 38;
        auto pointer = [&](std::function<void(Display*)> act) {
          (void)app.on_loop([&] {
            Display* d = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
            act(d);
            // No reply is awaited, so without the flush the requests could sit in Xlib's buffer.
            XFlush(d);
          });
        };
        pointer([&](Display* d) {
          // Button events carry no position, so the pointer has to be moved first.
          XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
          XTestFakeButtonEvent(d, 1, True, CurrentTime);
          XTestFakeButtonEvent(d, 1, False, CurrentTime);
        });
        // The click must be recorded before the next press, since calls[0] is expected to be it.
        ASSERT_TRUE(wait_calls(1));
        pointer([&](Display* d) {
          XTestFakeButtonEvent(d, 1, True, CurrentTime);
          // The button stays down through a 2-pixel step and then a longer one, ending at (217,
          // 241) for a window at (200, 200).
          XTestFakeMotionEvent(d, -1, x + 2, y, CurrentTime);
          XTestFakeMotionEvent(d, -1, x + 12, y + 3, CurrentTime);
        });
        // The release waits for the coalesced move to have gone out: the pointer events reach the
        // page through the X server and the UI process, so a count of frames in the page says
        // nothing about whether they have arrived (a move still pending at release is dropped).
        ASSERT_TRUE(eventually(
            [&] {
              std::lock_guard guard(lock);
              return !calls.empty() && calls.back().first == "docked_icon_surface_drag_move" &&
                     calls.back().second == json{{"screenX", x + 12}, {"screenY", y + 3}};
            },
            kWait, std::chrono::milliseconds(10)));
        pointer([&](Display* d) { XTestFakeButtonEvent(d, 1, False, CurrentTime); });
        (void)eventually(
            [&] {
              std::lock_guard guard(lock);
              return !calls.empty() && calls.back().first == "docked_icon_surface_drag_end";
            },
            kWait, std::chrono::milliseconds(10));
        // Taken only after the polling is over, because its predicate locks the same non-recursive
        // mutex.
        std::lock_guard guard(lock);
        // A click, at least one move and the end make 3, which also keeps the index size() - 2
        // valid.
        ASSERT_GE(calls.size(), 3u);
        EXPECT_EQ(calls[0].first, "docked_icon_surface_click");
        // Moves are coalesced, so their number is not fixed; with 4 calls this checks entries 1
        // and 2.
        for (size_t i = 1; i + 1 < calls.size(); ++i)
          EXPECT_EQ(calls[i].first, "docked_icon_surface_drag_move");
        EXPECT_EQ(calls.back().first, "docked_icon_surface_drag_end");
        // The extra parentheses keep the macro from splitting its arguments at the commas inside
        // the braces.
        EXPECT_EQ(calls.back().second, (json{{"screenX", x + 12}, {"screenY", y + 3}}));
        EXPECT_EQ(calls[calls.size() - 2].second, (json{{"screenX", x + 12}, {"screenY", y + 3}}));
      },
      run,
      {"docked_icon_surface_click", "docked_icon_surface_drag_move",
       "docked_icon_surface_drag_end"},
      true);
}

}  // namespace
}  // namespace vessa::test::conformance
