// The application's own emitter of external-app page events, on the sim backend: a page that
// cannot be told is the emit's failure, so an open-panel request is refused at once.

#include <gtest/gtest.h>

#include <memory>

#include "base/env.hpp"
#include "external_app/external_app.hpp"
#include "external_app/server.hpp"
#include "launcher/sim_shell.hpp"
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
  test::SimShell shell;
  shell.open_page("main");
  shell.listen("main", kOpenPanel);

  auto emitter = std::make_shared<AppEventEmitter>(*shell.app);
  ASSERT_TRUE(emitter->emit_external(kOpenPanel, json::object()));
  framework::sim::Failures failures;
  failures.evaluation = "the page is gone";
  shell.driver->inject(failures);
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
}

}  // namespace
}  // namespace vessa::external_app
