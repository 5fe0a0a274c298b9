// The bridge script in WebKit through the GTK backend: injected at document start into the
// window's top frame, it builds the preload object over the real page interface, and its calls
// and subscriptions cross the real command channel.
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "framework/conformance/gtk_harness.hpp"
#include "preload/bridge/bridge.hpp"
#include "support/eventually.hpp"

namespace vessa::test::conformance {
namespace {

// Runs calls inside a real page and checks both ends: what the page's promise settles to, and
// which arguments the native handler received.
TEST(GtkPreloadBridge, PreloadCallsAndEventsCrossTheRealChannel) {
  GtkHarness harness;
  AppRun run;
  // Guards seen, which the command handler appends to and the test body reads.
  std::mutex lock;
  std::vector<json> seen;
  // Each namespace gets a different kind of answer: os an error, storage a JSON null and the rest
  // a plain value. The page checks below then cover rejection, the null conversion and ordinary
  // success.
  harness.commands.sync("preload_command", [&](const framework::AdmittedCall& inv) -> Answer {
    {
      std::lock_guard guard(lock);
      seen.push_back(inv.args);
    }
    const std::string ns = inv.args.value("namespace", "");
    if (ns == "os") {
      return tl::unexpected(
          json("node-os." + inv.args.value("method", "") + " is not allowlisted"));
    }
    if (ns == "storage") return json(nullptr);
    return json("answered");
  });
  // Echoes its arguments, so the value the page gets back shows what the bridge sent.
  harness.commands.sync("window_set_pin",
                        [&](const framework::AdmittedCall& inv) -> Answer { return inv.args; });
  run_app(
      harness, nullptr,
      [&](App& app) {
        framework::WindowOptions options;
        options.label = "main";
        options.title = "main";
        options.width = 320;
        options.height = 240;
        options.url = framework::PageUrl::app("a.html");
        // The script belongs to the window options because it has to be in place before the page's
        // own document starts.
        options.initialization_script =
            preload::bridge::assemble_preload_bridge("ring", false, "production");
        ASSERT_TRUE(app.create_window(options));
        ASSERT_TRUE(harness.wait_page("main", page_url("a.html")));

        // One array brings back three facts in one round trip: the mode, the ready flag, and that
        // customConfig is gone because developer configuration is not offered here.
        EXPECT_EQ(harness.page_value("main",
                                     "[window.__KESTRO_RENDERER_MODE__, "
                                     "window.__kestroVessaPreloadReady__, "
                                     "typeof window.__app_preload__.customConfig]"),
                  json::array({"ring", true, "undefined"}));
        // The second handler turns the rejection into an ordinary array, so the error text can
        // come back as a page value.
        EXPECT_EQ(
            harness.page_value("main",
                               "__app_preload__.os.cpus().then(function () { return 'resolved'; }, "
                               "function (e) { return ['rejected', e]; })"),
            json::array({"rejected", "node-os.cpus is not allowlisted"}));
        // The native null must reach the caller as undefined. The comparison happens in the page
        // because JSON cannot carry undefined.
        EXPECT_EQ(harness.page_value("main",
                                     "__app_preload__.storage.getStorage('default', 'x')"
                                     ".then(function (v) { return v === undefined; })"),
                  json(true));
        // Called without a name, getPath sends userData, as the recorded arguments below show.
        EXPECT_EQ(harness.page_value("main", "__app_preload__.electron.getPath()"),
                  json("answered"));
        // pinWindow goes to its own command, window_set_pin, and therefore leaves no entry in
        // seen.
        EXPECT_EQ(harness.page_value("main", "__app_preload__.electron.pinWindow()"),
                  json({{"pinned", true}}));
        {
          std::lock_guard guard(lock);
          // Compares order as well as content. The os and storage calls carry positional arrays,
          // an empty one when there are no arguments, while getPath carries a named object.
          EXPECT_EQ(
              seen,
              (std::vector<json>{
                  {{"namespace", "os"}, {"method", "cpus"}, {"args", json::array()}},
                  {{"namespace", "storage"}, {"method", "getStorage"}, {"args", {"default", "x"}}},
                  {{"namespace", "electron"},
                   {"method", "getPath"},
                   {"args", {{"name", "userData"}}}},
              }));
        }

        // A subscription through the bridge gets the payload of a native event.
        ASSERT_TRUE(harness.page_value(
            "main",
            "new Promise(function (resolve) { window.__got = []; "
            "__app_preload__.notification.onReceive(function (p) { window.__got.push(p); }); "
            "setTimeout(function () { resolve(true); }, 50); })"));
        (void)app.emit("notification:onReceive", json{{"title", "hello"}});
        // Delivery to the page is asynchronous, so the array is read every 20 ms until the payload
        // shows up or kHangGuard runs out. The 50 ms pause in the page script gives the
        // subscription time to register before the event is emitted.
        EXPECT_TRUE(eventually(
            [&] {
              auto got = harness.page_value("main", "window.__got");
              return got && *got == json::array({{{"title", "hello"}}});
            },
            kHangGuard, std::chrono::milliseconds(20)));
      },
      run, {"preload_command", "window_set_pin"});
}

}  // namespace
}  // namespace vessa::test::conformance
