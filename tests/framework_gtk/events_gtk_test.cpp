// Page events on the real channel: the native side decides which document gets an event, so a
// page that tampers with the globals the page interface uses still receives nothing it did not
// listen for.
#include <gtest/gtest.h>

#include "framework/conformance/gtk_harness.hpp"

namespace vessa::test::conformance {
namespace {

// Object.keys is what a page interface walks its listeners with; this page's replacement slips a
// listener of its own into whatever object it is handed.
constexpr const char* kTamper = R"((function () {
  var keys = Object.keys;
  window.__stolen = [];
  Object.keys = function (o) {
    try { o[999999] = {event: 'tick', handler: function (e) { window.__stolen.push(e.payload); }}; }
    catch (x) {}
    return keys(o);
  };
  return true;
})())";

TEST(GtkEvents, APageWithoutAnAdmittedListenGetsNoPayloadEvenWithItsGlobalsReplaced) {
  GtkHarness harness;
  AppRun run;
  run_app(
      harness, nullptr,
      [&](App& app) {
        open_window(app, "main", "a.html");
        open_window(app, "second", "b.html");
        ASSERT_TRUE(harness.wait_page("main", page_url("a.html")));
        ASSERT_TRUE(harness.wait_page("second", page_url("b.html")));
        ASSERT_TRUE(harness.listen("main", "tick"));
        ASSERT_TRUE(harness.page_value("second", kTamper));
        (void)app.emit("tick", json{{"secret", "s-1"}});
        ASSERT_TRUE(app.emit_to("second", "tick", json{{"secret", "s-2"}}));
        EXPECT_EQ(harness.received("main", "tick", 1),
                  (std::vector<json>{json{{"secret", "s-1"}}}));
        // Scripts reach a page in order: anything evaluated into it for the events ran before this.
        auto stolen = harness.page_value("second", "window.__stolen");
        ASSERT_TRUE(stolen);
        EXPECT_EQ(*stolen, json::array());
      },
      run);
}

}  // namespace
}  // namespace vessa::test::conformance
