// The drawing policy of a view under the GTK backend: a view made for a built-in page (one served
// from a registered scheme) draws without hardware acceleration from the moment it exists, before
// its first request, and a view that goes on to a page of the web gets the policy it was made with
// back. A window that asks for no background throttling gets a view whose hidden page keeps its
// timers and animations running.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string_view>

#include "framework/gtk/web_context.hpp"
#include "framework_gtk/gtk_fixture.hpp"
#include "framework_gtk/loopback_http.hpp"

namespace vessa::framework::gtk {
namespace {

using test::wait_for_value;

constexpr const char* kPage = "<html><body><p id=p>page</p></body></html>";

// The web view inside the toplevel window whose view carries `label`.
WebKitWebView* view_of(const std::string& label) {
  WebKitWebView* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next) {
    if (!GTK_IS_BIN(w->data)) continue;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(w->data));
    if (!child || !WEBKIT_IS_WEB_VIEW(child)) continue;
    auto* name = static_cast<const char*>(g_object_get_data(G_OBJECT(child), "vessa-label"));
    if (name && label == name) found = WEBKIT_WEB_VIEW(child);
  }
  g_list_free(windows);
  return found;
}

WebKitHardwareAccelerationPolicy policy_of(WebKitWebView* view) {
  return webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(view));
}

WebKitHardwareAccelerationPolicy default_policy() {
  WebKitSettings* fresh = webkit_settings_new();
  auto policy = webkit_settings_get_hardware_acceleration_policy(fresh);
  g_object_unref(fresh);
  return policy;
}

TEST(GtkDrawingPolicy, BuiltInPagesDrawWithoutAccelerationFromTheStartAndWebPagesGetItBack) {
  test::init_gtk_or_die();
  ASSERT_TRUE(
      register_scheme("vessadraw", [](SchemeRequest, std::shared_ptr<SchemeResponder> responder) {
        SchemeResponse response;
        response.body = kPage;
        responder->respond(std::move(response));
      }));
  test::LoopbackHttp web;
  web.page("/web", kPage);
  const std::string built_in = "vessadraw://localhost/page";
  const std::string remote = web.origin() + "/web";
  const auto never = WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
  const auto made_with = default_policy();
  // Only meaningful where a fresh view would draw with acceleration.
  ASSERT_NE(made_with, never);

  // NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): a table laid out for reading
  struct Case {
    const char* name;
    bool software_built_in;
    std::string first, then;
    WebKitHardwareAccelerationPolicy at_creation, after_first, after_then;
  };
  const Case cases[] = {
      {"built-in, then the web", true, built_in, remote, never, never, made_with},
      {"the web, then built-in", true, remote, built_in, made_with, made_with, never},
      {"built-in, then built-in", true, built_in, built_in + "?again", never, never, never},
      {"knob off: built-in keeps acceleration", false, built_in, remote, made_with, made_with,
       made_with},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WebMemoryOptions options;
    options.software_built_in_pages = c.software_built_in;
    set_web_memory_options(options);
    WindowOptions window_options;
    window_options.label = "drawing-" + std::to_string(n++);
    window_options.width = 200;
    window_options.height = 200;
    auto made = WebWindow::create(window_options, c.first, test::kTestPageInterface, {});
    ASSERT_TRUE(made) << made.error();
    auto& window = **made;
    // Checked before the loop runs: no request of the page can have arrived yet.
    WebKitWebView* view = view_of(window_options.label);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(policy_of(view), c.at_creation);
    ASSERT_TRUE(wait_for_value(window, "document.getElementById('p') !== null"));
    EXPECT_EQ(policy_of(view), c.after_first);
    ASSERT_TRUE(window.navigate(c.then));
    ASSERT_TRUE(wait_for_value(window, "location.href === " + nlohmann::json(c.then).dump() +
                                           " && document.getElementById('p') !== null"));
    EXPECT_EQ(policy_of(view), c.after_then);
    (void)window.close();  // clean-up only
  }
  set_web_memory_options({});
}

// Whether the view's settings have the feature `identifier` on.
bool feature_enabled(WebKitWebView* view, std::string_view identifier) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  WebKitFeatureList* features = webkit_settings_get_all_features();
  std::optional<bool> enabled;
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (identifier == webkit_feature_get_identifier(feature)) {
      enabled = webkit_settings_get_feature_enabled(settings, feature) != FALSE;
    }
  }
  webkit_feature_list_unref(features);
  EXPECT_TRUE(enabled) << "WebKit has no feature " << identifier;
  return enabled.value_or(false);
}

TEST(GtkDrawingPolicy, NoBackgroundThrottlingKeepsAHiddenPageRunning) {
  test::init_gtk_or_die();
  for (bool throttled : {true, false}) {
    SCOPED_TRACE(throttled ? "throttled (the default)" : "not throttled");
    WindowOptions window_options;
    window_options.label = throttled ? "throttled" : "running";
    window_options.width = 200;
    window_options.height = 200;
    window_options.visible = false;
    window_options.background_throttling = throttled;
    // Read from the view's settings: no page needs to load.
    auto made = WebWindow::create(window_options, "about:blank", test::kTestPageInterface, {});
    ASSERT_TRUE(made) << made.error();
    WebKitWebView* view = view_of(window_options.label);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(feature_enabled(view, "HiddenPageDOMTimerThrottling"), throttled);
    EXPECT_EQ(feature_enabled(view, "HiddenPageCSSAnimationSuspension"), throttled);
    (void)(*made)->close();  // clean-up only
  }
}

}  // namespace
}  // namespace vessa::framework::gtk
