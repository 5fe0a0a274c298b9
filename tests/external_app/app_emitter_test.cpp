// The application's own emitter of external-app page events, on the sim backend: a page that
// cannot be told is the emit's failure, so an open-panel request is refused at once.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "app_config/context.hpp"
#include "base/env.hpp"
#include "external_app/external_app.hpp"
#include "external_app/server.hpp"
#include "framework/app.hpp"
#include "framework/sim/sim.hpp"
#include "support/external_app_client.hpp"
#include "support/temp_dir.hpp"

namespace vessa::external_app {
namespace {

using nlohmann::json;

constexpr const char* kOpenPanel = "externalApp:onOpenZerkaPanelRequest";

TEST(AppEventEmitter, AFailedDeliveryIsTheEmitsFailure) {
  test::TempDir dir;
  base::env::ScopedOverride env;
  env.set("CURRENT_ENV", "production")
      .set("TMPDIR", dir.path().string())
      .set("APP_ID", "io.kestro.test")
      .set("KESTRO_LEGACY_ELECTRON_BUNDLE_ID", "legacy");
  auto pair = framework::sim::make();
  framework::sim::Driver driver = pair.driver;
  framework::Builder builder(std::move(pair.backend));
  auto context = app_config::make_context();
  ASSERT_TRUE(context) << context.error();
  auto built = builder.build(std::move(*context));
  ASSERT_TRUE(built) << built.error();
  auto app = std::move(*built);
  std::thread loop([&] { (void)app->run([](framework::App&, const framework::RunEvent&) {}); });
  ASSERT_TRUE(driver.wait_running());
  framework::WindowOptions options;
  options.label = "main";
  options.url = framework::PageUrl::app("index.html");
  ASSERT_TRUE(app->create_window(options));
  auto listened =
      driver.invoke("main", "plugin:event|listen", {{"event", kOpenPanel}, {"handler", 1}});
  ASSERT_EQ(listened.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_TRUE(listened.get());

  auto emitter = std::make_shared<AppEventEmitter>(*app);
  ASSERT_TRUE(emitter->emit_external(kOpenPanel, json::object()));
  framework::sim::Failures failures;
  failures.evaluation = "the page is gone";
  driver.inject(failures);
  auto emitted = emitter->emit_external(kOpenPanel, json::object());
  ASSERT_FALSE(emitted);
  EXPECT_EQ(emitted.error(), "the page is gone");

  // The socket's open-panel request hears the failure at once instead of waiting for a page that
  // never got the request.
  ExternalAppState state;
  ServerSettings settings;
  settings.alias_root = dir.path() / "nipc";
  auto server = start(emitter, state, settings);
  ASSERT_TRUE(server) << server.error();
  test::ExternalAppClient peer((*server)->path().string());
  ASSERT_TRUE(peer.connected());
  const std::string id = "m_" + std::string(19, 'p');
  const std::string event = "kestro.manager.open-zerka-panel-request";
  ASSERT_TRUE(peer.send_json(id, {{"id", id}, {"event", event}}));
  EXPECT_EQ(peer.read_reply(), (json{{"error", "the page is gone"},
                                     {"event", event},
                                     {"id", id},
                                     {"messageData", json::object()}}));
  (*server).reset();
  app->exit(0);
  loop.join();
}

}  // namespace
}  // namespace vessa::external_app
