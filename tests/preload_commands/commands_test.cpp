// The eight commands end to end on the sim backend: a page in the main window calls through the
// command channel, the access table and the origin guard; front sessions are fetched through the
// scheme as a page of the window would.
#include "preload_commands/commands.hpp"

#include <gtest/gtest.h>

#include "preload_commands/shell.hpp"
#include "support/http_server.hpp"
#include "support/json_array.hpp"
#include "support/temp_dir.hpp"

namespace vessa::preload_commands {
namespace {

using namespace test;
using vessa::test::HttpServer;

// Replaces the whole overrides member of the base test document and leaves its other members as
// they are.
json candidate_with(json overrides) {
  auto doc = lcc::test::document();
  doc["overrides"] = std::move(overrides);
  return doc;
}
// A braced list is the list of overrides, also with one element.
json candidate_with(std::initializer_list<json> overrides) {
  // A braced argument matches this overload exactly, so it is chosen over the json one, whose
  // brace rules could read a short list as something else.
  return candidate_with(vessa::test::json_array(overrides));
}

// Walks one configuration through its life in order: validate, save, read back, probe, serve a
// front, remove. Later steps rely on earlier ones, as the state check needs the save to have
// happened.
TEST(LocalCustomConfigCommands, DevPageValidatesSavesProbesAndServesAFront) {
  vessa::test::TempDir dir;
  HttpServer front;
  front.get("/app/.*", HttpServer::status(200, "console.log(1)", "application/javascript"));
  front.start();
  Shell shell(dir.path());
  shell.open("main", kDevPage);

  // The override points into the local front server, under the /app/ route, so the probe further
  // down gets a real 200.
  auto doc = candidate_with({lcc::test::override_entry("slot:a", front.url("/app/a.js"))});
  EXPECT_EQ(shell.ask("main", "local_custom_config_validate", {{"candidate", doc}}),
            "value " + json({{"errors", json::array()}, {"valid", true}, {"value", doc}}).dump());
  EXPECT_EQ(shell.ask("main", "local_custom_config_save", {{"candidate", json::object()}}),
            refused("Local resource override configuration is invalid"));
  EXPECT_EQ(shell.ask("main", "local_custom_config_save", {{"candidate", doc}}),
            R"(value {"restartRequired":true})");
  EXPECT_EQ(shell.ask("main", "local_custom_config_get"), "value " + doc.dump());

  // A save changes what is stored but not what the running process uses. The boot found nothing,
  // so its status stays missing and no configuration is active, while the current one is loaded
  // and a restart is pending.
  auto state = shell.call("main", "local_custom_config_get_state");
  ASSERT_TRUE(state) << state.error().dump();
  EXPECT_EQ((*state)["restartPending"], true);
  EXPECT_EQ((*state)["activeConfig"], nullptr);
  EXPECT_EQ((*state)["boot"]["status"], "missing");
  EXPECT_EQ((*state)["current"]["status"], "loaded");
  EXPECT_EQ((*state)["environment"], "staging");
  // Still null after the save, because effective resources follow the active configuration and not
  // the stored one.
  EXPECT_EQ(shell.ask("main", "local_custom_config_get_effective_resources"), "value null");

  auto probed = shell.call("main", "local_custom_config_probe", {{"candidate", doc}});
  ASSERT_TRUE(probed) << probed.error().dump();
  ASSERT_EQ(probed->size(), 1u);
  EXPECT_EQ((*probed)[0]["status"], "reachable");
  EXPECT_EQ((*probed)[0]["httpStatus"], 200);

  auto session = shell.call("main", "local_custom_config_prepare_front_proxy",
                            {{"zerkaId", "item-1"}, {"baseUrl", front.url("/app")}});
  ASSERT_TRUE(session) << session.error().dump();
  // The path after the session's base is appended to the upstream base: /main.js on a session for
  // /app reaches the front as /app/main.js.
  auto served = shell.fetch("main", (*session)["baseUrl"].get<std::string>() + "/main.js");
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, "console.log(1)");
  EXPECT_EQ(served.mime_type, "application/javascript");
  // The last request is taken because the probe has already called this same server.
  EXPECT_EQ(front.requests().back().target, "/app/main.js");

  EXPECT_EQ(shell.ask("main", "local_custom_config_remove"), R"(value {"restartRequired":true})");
  EXPECT_EQ(shell.ask("main", "local_custom_config_get"), "value null");
}

TEST(LocalCustomConfigCommands, OtherFrontPagesOnlyRead) {
  vessa::test::TempDir dir;
  Shell shell(dir.path());
  shell.open("main", kOtherPage);
  shell.open("choice-ring", kOtherPage);
  const auto dev_only =
      refused("local resource override changes are restricted to the Kestro DevPage");
  EXPECT_EQ(shell.ask("main", "local_custom_config_get"), "value null");
  EXPECT_EQ(shell.ask("main", "local_custom_config_get_effective_resources"), "value null");
  EXPECT_TRUE(shell.call("main", "local_custom_config_get_state"));
  // The candidate 1 is no valid configuration, yet the answer is the page refusal, so the page is
  // checked before the candidate is looked at.
  EXPECT_EQ(shell.ask("main", "local_custom_config_validate", {{"candidate", 1}}), dev_only);
  EXPECT_EQ(shell.ask("main", "local_custom_config_save", {{"candidate", 1}}), dev_only);
  EXPECT_EQ(shell.ask("main", "local_custom_config_remove"), dev_only);
  EXPECT_EQ(shell.ask("main", "local_custom_config_probe", {{"candidate", 1}}), dev_only);
  EXPECT_EQ(shell.ask("main", "local_custom_config_prepare_front_proxy",
                      {{"zerkaId", "a"}, {"baseUrl", "http://localhost:1/"}}),
            dev_only);
  // The page's own query or a trailing slash is another page.
  shell.driver->set_url("main", std::string(kDevPage) + "?x=1");
  EXPECT_EQ(shell.ask("main", "local_custom_config_remove"), dev_only);
}

// Calls the gate directly, without a shell, so that build facts, window and page can be set
// freely. Each refused row differs from the passing last row in one fact only.
TEST(LocalCustomConfigCommands, GateRefusals) {
  struct Row {
    const char* name;
    BuildFacts facts;
    std::string label;
    std::string url;
    std::string expected;  // prefix of the refusal, or "" for a pass
  };
  auto production = lcc::test::staging_build();
  // Only the environment differs from the staging build; the refusal is the same one an unpackaged
  // build gets.
  production.current_env = "production";
  const std::string disabled = "local resource overrides are disabled in production";
  const std::vector<Row> rows = {
      {"other window",
       {lcc::test::staging_build(), [] { return true; }},
       "choice-ring",
       kDevPage,
       "command is restricted to the main window"},
      {"unpackaged",
       {lcc::test::staging_build(), [] { return false; }},
       "main",
       kDevPage,
       disabled},
      {"production build", {production, [] { return true; }}, "main", kDevPage, disabled},
      {"dev page", {lcc::test::staging_build(), [] { return true; }}, "main", kDevPage, ""},
  };
  base::env::ScopedOverride env;
  // These values stay the same for all rows. The unpackaged row is refused although the variable
  // says true, so the predicate in the build facts is what decides there.
  env.set("VESSA_PACKAGED", "true").set("FRONT_URL", kFront);
  for (const auto& row : rows) {
    app_authority::CallingWindow window{row.label, url::Url::parse(row.url)};
    auto gate = require_local_custom_config_context(window, true, row.facts);
    // An empty prefix would match any refusal, so the passing row needs its own branch.
    if (row.expected.empty()) {
      EXPECT_TRUE(gate) << row.name << ": " << gate.error();
    } else {
      ASSERT_FALSE(gate) << row.name;
      EXPECT_EQ(gate.error().substr(0, row.expected.size()), row.expected) << row.name;
    }
  }
}

TEST(LocalCustomConfigCommands, PoisonedRuntimeAndInactiveProcess) {
  vessa::test::TempDir dir;
  {
    // The inner scope ends this shell before the second one starts on the same directory.
    Shell shell(dir.path());
    shell.open("main", kDevPage);
    auto runtime = shell.runtime();
    // The exception reaches the caller and also leaves the runtime poisoned, which is the state
    // the following calls need.
    EXPECT_THROW((void)runtime->poisonable().with(
                     "x", [](auto&) -> int { throw std::runtime_error("boom"); }),
                 std::runtime_error);
    const auto poisoned = refused("local custom config runtime poisoned");
    EXPECT_EQ(shell.ask("main", "local_custom_config_get"), poisoned);
    EXPECT_EQ(shell.ask("main", "local_custom_config_get_state"), poisoned);
    // Poisoning is reported ahead of the invalid candidate, and it blocks the reads above as well
    // as the changes.
    EXPECT_EQ(shell.ask("main", "local_custom_config_save", {{"candidate", 1}}), poisoned);
    EXPECT_EQ(shell.ask("main", "local_custom_config_probe", {{"candidate", 1}}), poisoned);
  }
  {
    ShellOptions options;
    // Skips the start-up step that would register the runtime and grant its commands, which leaves
    // two refusals to tell apart.
    options.initialize = false;
    Shell shell(dir.path(), options);
    shell.open("main", kDevPage);
    // Without the start-up's capability the access table refuses; with it (as a test grants it),
    // the missing state is the dispatcher's refusal.
    EXPECT_EQ(shell.ask("main", "local_custom_config_get_state"),
              refused("Command local_custom_config_get_state not allowed by ACL"));
    ASSERT_TRUE(shell.app->access_table().append_capability({"staging-local-custom-config",
                                                             false,
                                                             {"https://app.kestro.example/*"},
                                                             {"main"},
                                                             {},
                                                             {"allow-local-custom-config-dev"}}));
    auto answer = shell.ask("main", "local_custom_config_get_state");
    // Only the phrase is required, so the wording around it may change without breaking the test.
    EXPECT_NE(answer.find("state not managed"), std::string::npos) << answer;
  }
}

TEST(LocalCustomConfigCommands, ProbeJobFailureAnswersTheWorkerText) {
  vessa::test::TempDir dir;
  HttpServer server;
  server.get("/ok", HttpServer::status(200));
  server.start();
  ShellOptions options;
  // Stands in for a worker that cannot be started. Its text must come back unchanged behind the
  // command's own prefix.
  options.probe_faults.before_spawn = []() -> Status {
    return fail("Resource temporarily unavailable (os error 11)");
  };
  Shell shell(dir.path(), options);
  shell.open("main", kDevPage);
  // The server would answer 200 here, so the failure can only come from the injected fault.
  auto doc = candidate_with({lcc::test::override_entry("slot:a", server.url("/ok"))});
  EXPECT_EQ(shell.ask("main", "local_custom_config_probe", {{"candidate", doc}}),
            refused("local custom config probe worker failed: Resource temporarily unavailable "
                    "(os error 11)"));
  // The job held only the probe's own lock when it failed: the runtime still answers.
  EXPECT_TRUE(shell.call("main", "local_custom_config_get_state"));
}

TEST(LocalCustomConfigScheme, RequestsThroughTheScheme) {
  vessa::test::TempDir dir;
  HttpServer front;
  // Both patterns match /gone; the 404 expected below relies on this one being chosen over the
  // catch-all.
  front.get("/gone", HttpServer::status(404, "gone", "text/plain"));
  front.get("/.*", HttpServer::status(200, "index", "text/html"));
  front.start();
  vessa::test::SilentServer silent;
  net::ClientOptions quick;
  // Short limits end the request to the silent server within about 1.5 seconds, so the test need
  // not sit through longer timeouts.
  quick.connect_timeout = std::chrono::milliseconds(500);
  quick.total_timeout = std::chrono::milliseconds(1500);
  quick.redirects = net::RedirectPolicy::none();
  ShellOptions options;
  options.proxy = *lcc::front_proxy::LocalFrontProxyRuntime::create_with(quick);
  Shell shell(dir.path(), options);
  shell.open("main", kDevPage);
  auto base = shell.proxy->prepare("item", front.url("/"))->base_url;
  // Prepared under the same id as the session before it; the fetches below show that the earlier
  // session keeps working.
  auto stalled =
      shell.proxy->prepare("item", "http://127.0.0.1:" + std::to_string(silent.port()) + "/")
          ->base_url;

  // A request waiting on a silent upstream holds back no other request.
  auto waiting = shell.driver->fetch("main", stalled + "/slow.js");
  auto get = shell.fetch("main", base + "/index.html");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "index");
  // Polls without blocking. It holds only if the index fetch finished within the stalled request's
  // 1500 ms, so lowering that limit can make this check fail.
  EXPECT_NE(waiting.wait_for(0s), std::future_status::ready);
  auto head = shell.fetch("main", base + "/index.html", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  auto missing = shell.fetch("main", base + "/gone");
  EXPECT_EQ(missing.status, 404);
  auto preflight = shell.fetch("main", base + "/index.html", "OPTIONS");
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.headers.at(0),
            (std::pair<std::string, std::string>{"Access-Control-Allow-Origin", "*"}));
  // Blocks until the stalled request runs into its timeout, which the page sees as a 502 and not
  // as a fetch without an answer.
  auto late = waiting.get();
  EXPECT_EQ(late.status, 502);

  // A scheme page in the main window may not drive the shell.
  shell.driver->set_url("main", base + "/index.html");
  // The window is still main and only its page has changed, so the refusal comes from the page's
  // address and not from the window label.
  auto health = shell.call("main", "health");
  ASSERT_FALSE(health);
  EXPECT_NE(health.error().dump(), json("vessa-ready").dump());
}

}  // namespace
}  // namespace vessa::preload_commands
