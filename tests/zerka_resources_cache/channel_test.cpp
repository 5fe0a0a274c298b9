// The seven commands end to end: the sim backend, the build's access table, the origin guard and
// the dispatcher, with the main window's page loads and destruction wired to the lease as the
// main window does it.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/command_handler.hpp"
#include "app/dispatch.hpp"
#include "app_config/context.hpp"
#include "base/env.hpp"
#include "framework/sim/sim.hpp"
#include "observability/event_log.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "zerka_resources_cache/cache_fixture.hpp"
#include "zerka_resources_cache/commands.hpp"

namespace fw = vessa::framework;
namespace zrc = vessa::zerka_resources_cache;
using namespace std::chrono_literals;
using namespace zrc::test;

namespace {

// Serves as the configured front URL, as the page of each window and as the reload target, so the
// calls come from the origin the app is set up for.
constexpr const char* kFront = "https://app.kestro.example/io.kestro/";

// Builds the error side of an Answer. Comparing whole answers means that the same text returned as
// a success would not match.
fw::Answer rejected(const std::string& text) {
  return fw::Answer(tl::unexpected(Json(text)));
}

// A complete app on the sim backend. The constructor sets the environment, creates the runtime,
// registers the commands, builds the app and only then starts its loop on a thread of its own;
// tests then open windows and send calls through the driver. The lease moves only by window events
// and commands, as no test here calls begin_document itself.
class Shell {
 public:
  Shell() {
    // Comes first so that whatever make_context reads further down is already in place.
    env_.set("VESSA_PACKAGED", "true").set("FRONT_URL", kFront);
    // Unset so that values inherited from the machine running the tests cannot take part.
    env_.set("KESTRO_VESSA_NATIVE_LOCAL_CUSTOM_FRONT", std::nullopt)
        .set("KESTRO_VESSA_EXPLICIT_FRONT_URL", std::nullopt);
    EXPECT_TRUE(vessa::observability::set_log_path(dir_.path() / "events.log"));
    // A subfolder, because events.log lies in the temporary folder itself and would otherwise show
    // up where a test expects an empty cache tree.
    runtime = make_runtime(dir_.path() / "user-data");

    executor_ = std::make_shared<vessa::base::Executor>();
    dispatcher_ = vessa::app::make_dispatcher(vessa::app::executor_pools(executor_)).value();
    // The callback holds its own shared_ptr copy, so the runtime lives as long as the registered
    // commands need it.
    EXPECT_TRUE(zrc::register_commands(*dispatcher_, {[runtime = runtime] { return runtime; }}));
    auto pair = fw::sim::make();
    driver = std::make_unique<fw::sim::Driver>(pair.driver);
    fw::Builder builder(std::move(pair.backend));
    builder.executor(executor_).invoke_handler(vessa::app::command_handler(dispatcher_));
    auto context = vessa::app_config::make_context();
    EXPECT_TRUE(context) << context.error();
    auto built = builder.build(std::move(*context));
    EXPECT_TRUE(built) << built.error();
    app = std::move(*built);
    // run keeps its thread until exit is called, so it cannot run on the test's thread.
    loop_ = std::thread([this] {
      app->run([runtime = runtime](fw::App&, const fw::RunEvent& event) {
        // Only the started stage of the main window begins a document. Reacting to another stage
        // too would raise the epoch twice for one load, and reacting to other labels would let
        // "choice-ring" void the main page's lease.
        if (event.kind == fw::RunEventKind::page_load && event.label == "main" &&
            event.stage == fw::LoadStage::started) {
          runtime->begin_document();
        }
        if (event.kind == fw::RunEventKind::window_event && event.window.label == "main" &&
            event.window.kind == fw::WindowEventKind::destroyed) {
          runtime->revoke_document();
        }
      });
    });
    // Tests open windows right after construction, so the loop must be running by then.
    EXPECT_TRUE(driver->wait_running());
  }
  // The order matters: exit lets run return, without which join would wait forever, and the
  // dispatcher is shut down once the loop can deliver no more events.
  ~Shell() {
    app->exit(0);
    loop_.join();
    dispatcher_->shutdown();
  }

  // Opening "main" loads its page, which begins a document: the first open brings the epoch to 1.
  void open(const std::string& label) {
    fw::WindowOptions options;
    options.label = label;
    options.url = fw::PageUrl::remote(kFront);
    EXPECT_TRUE(app->create_window(options));
  }
  // Hands back success and refusal alike, for tests that compare the refusal; ok is for calls that
  // must succeed.
  fw::Answer call(const std::string& label, const std::string& command, Json args) {
    auto answer = driver->invoke(label, command, std::move(args));
    EXPECT_EQ(answer.wait_for(vessa::test::kHangGuard), std::future_status::ready);
    return answer.get();
  }
  // A failed call is reported here and yields a null Json, so the caller can go on. A null result
  // alone does not show failure: get answers null for an empty cache too.
  Json ok(const std::string& label, const std::string& command, Json args) {
    auto answer = call(label, command, std::move(args));
    EXPECT_TRUE(answer) << command << ": " << answer.error().dump();
    return answer ? *answer : Json();
  }

  // The page's handshake; returns the request of its cache calls.
  Json handshake(const std::string& identity = kIdentity) {
    // The token is sent without hyphens and must come back as kToken, so the answer carries a
    // normalised spelling. The answer is then passed on whole as the request of claim.
    Json lease = ok("main", "zerka_resources_cache_document_ready",
                    {{"request", {{"documentToken", "6F9619FF8B86D011B42D00C04FC964FF"}}}});
    EXPECT_EQ(lease["documentToken"], kToken);
    Json capability = ok("main", "zerka_resources_cache_claim", {{"request", lease}});
    EXPECT_EQ(ok("main", "zerka_resources_cache_bind",
                 {{"request",
                   {{"capability", capability["capability"]},
                    {"epoch", capability["epoch"]},
                    {"subjectIdentity", identity}}}}),
              Json(true));
    return {{"capability", capability["capability"]},
            {"epoch", capability["epoch"]},
            {"appResourceId", kAppResourceId}};
  }

  std::shared_ptr<zrc::Runtime> runtime;
  std::unique_ptr<fw::sim::Driver> driver;
  std::unique_ptr<fw::App> app;
  vessa::base::env::ScopedOverride env_;
  vessa::test::TempDir dir_;

 private:
  std::shared_ptr<vessa::base::Executor> executor_;
  std::shared_ptr<vessa::command_table::Dispatcher> dispatcher_;
  std::thread loop_;
};

}  // namespace

TEST(CacheChannel, TheMainPageStoresReadsAndDeletes) {
  Shell shell;
  shell.open("main");
  Json request = shell.handshake();
  EXPECT_EQ(request["epoch"], 1);
  EXPECT_EQ(shell.ok("main", "zerka_resources_cache_get", {{"request", request}}), Json(nullptr));
  // The array form of a record is read too.
  Json as_array = Json::array({request["capability"], request["epoch"], kAppResourceId});
  EXPECT_EQ(shell.ok("main", "zerka_resources_cache_put",
                     {{"request", as_array}, {"payload", payload()}}),
            payload());
  EXPECT_EQ(shell.ok("main", "zerka_resources_cache_get", {{"request", request}}), payload());
  // The answer tells whether something was removed, so repeating the delete gives false and not an
  // error.
  EXPECT_EQ(shell.ok("main", "zerka_resources_cache_delete", {{"request", request}}), Json(true));
  EXPECT_EQ(shell.ok("main", "zerka_resources_cache_delete", {{"request", request}}), Json(false));
  EXPECT_EQ(shell.ok("main", "zerka_resources_cache_revoke",
                     {{"request", {{"capability", request["capability"]}, {"epoch", 1}}}}),
            Json(true));
  EXPECT_EQ(shell.call("main", "zerka_resources_cache_get", {{"request", request}}),
            rejected("Zerka Resources cache capability is invalid or revoked"));
}

TEST(CacheChannel, AReloadVoidsTheOldCapability) {
  Shell shell;
  shell.open("main");
  Json request = shell.handshake();
  ASSERT_TRUE(shell.call("main", "zerka_resources_cache_put",
                         {{"request", request}, {"payload", payload("before")}}));
  shell.driver->set_url("main", kFront);  // the page reloads
  const auto invalid = rejected("Zerka Resources cache capability is invalid or revoked");
  EXPECT_EQ(shell.call("main", "zerka_resources_cache_get", {{"request", request}}), invalid);
  // Must fail without writing: the read after the new handshake still finds "before".
  EXPECT_EQ(shell.call("main", "zerka_resources_cache_put",
                       {{"request", request}, {"payload", payload("after")}}),
            invalid);
  // The same identity leads to the same subject key, so the new document finds what the earlier
  // one stored. Only the capability and the epoch, now 2, are new.
  Json renewed = shell.handshake();
  EXPECT_EQ(renewed["epoch"], 2);
  EXPECT_EQ(shell.ok("main", "zerka_resources_cache_get", {{"request", renewed}}),
            payload("before"));

  // The window goes away: the lease is revoked, the next main window starts anew.
  // Closing runs on the loop thread and delivers the window's destruction before it returns.
  ASSERT_TRUE(shell.app->get_window("main")->close());
  EXPECT_FALSE(shell.runtime->lease_snapshot().capability);
  shell.open("main");
  Json third = shell.handshake();
  // Closing revoked the lease without raising the epoch; the new window's page load raised it from
  // 2 to 3.
  EXPECT_EQ(third["epoch"], 3);
  EXPECT_EQ(shell.ok("main", "zerka_resources_cache_get", {{"request", third}}), payload("before"));
}

TEST(CacheChannel, OtherWindowsAreRefusedWithoutTouchingAFile) {
  Shell shell;
  shell.open("main");
  shell.open("choice-ring");
  Json request = shell.handshake();
  // Revoking needs no resource id, so its record has just these two fields.
  Json capability = {{"capability", request["capability"]}, {"epoch", request["epoch"]}};
  const auto refused = rejected("Zerka Resources cache is restricted to the main window");
  const std::pair<const char*, Json> calls[] = {
      {"zerka_resources_cache_document_ready", {{"request", {{"documentToken", kToken}}}}},
      {"zerka_resources_cache_claim",
       {{"request", {{"documentToken", kToken}, {"epoch", 1}, {"readyCapability", "r"}}}}},
      {"zerka_resources_cache_bind",
       {{"request",
         {{"capability", request["capability"]}, {"epoch", 1}, {"subjectIdentity", kIdentity}}}}},
      {"zerka_resources_cache_get", {{"request", request}}},
      {"zerka_resources_cache_put", {{"request", request}, {"payload", payload()}}},
      {"zerka_resources_cache_delete", {{"request", request}}},
      {"zerka_resources_cache_revoke", {{"request", capability}}},
  };
  // The requests carry the live capability, so the label alone can refuse them. Had the revoke row
  // got through, the main page's get at the end would fail.
  for (const auto& [command, args] : calls) {
    EXPECT_EQ(shell.call("choice-ring", command, args), refused) << command;
  }
  EXPECT_TRUE(tree(shell.dir_.path() / "user-data").empty());
  // The main page's lease is untouched.
  EXPECT_EQ(shell.ok("main", "zerka_resources_cache_get", {{"request", request}}), Json(nullptr));
}

TEST(CacheChannel, UnreadableRecordsAreRefusedByTheChannel) {
  Shell shell;
  shell.open("main");
  Json request = shell.handshake();
  struct Row {
    const char* command;
    Json args;
    std::string error;
  };
  // The rows cover a missing argument, a missing field, a negative number for an unsigned field, a
  // text in place of a record and an array that is too short. The delete row also has a made-up
  // capability, yet the answer is about the epoch: a record is decoded before the lease is asked.
  const Row rows[] = {
      {"zerka_resources_cache_get", Json::object(),
       "command zerka_resources_cache_get missing required key request"},
      {"zerka_resources_cache_get",
       {{"request", {{"capability", request["capability"]}, {"epoch", 1}}}},
       "invalid args `request` for command `zerka_resources_cache_get`: key `request`: missing "
       "field `appResourceId`"},
      {"zerka_resources_cache_delete",
       {{"request", {{"capability", "c"}, {"epoch", -1}, {"appResourceId", kAppResourceId}}}},
       "invalid args `request` for command `zerka_resources_cache_delete`: key `request`: field "
       "`epoch`: invalid value: integer `-1`, expected u64"},
      {"zerka_resources_cache_document_ready",
       {{"request", "token"}},
       "invalid args `request` for command `zerka_resources_cache_document_ready`: "
       "key `request`: invalid type: string \"token\", expected struct DocumentReadyRequest"},
      {"zerka_resources_cache_claim",
       {{"request", Json::array({kToken, 1})}},
       "invalid args `request` for command `zerka_resources_cache_claim`: "
       "key `request`: invalid length 2, expected struct DocumentLease with 3 elements"},
      {"zerka_resources_cache_put",
       {{"request", request}},
       "command zerka_resources_cache_put missing required key payload"},
  };
  // Sent from "main", so the window rule passes and the decoding error is what comes back.
  for (const auto& row : rows) {
    EXPECT_EQ(shell.call("main", row.command, row.args), rejected(row.error)) << row.command;
  }
}
