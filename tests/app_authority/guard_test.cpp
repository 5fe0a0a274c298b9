/*
 * Checks the guard wrapped around the command handler, which judges the calling page before a
 * command is dispatched. A call built by the harness goes through the guard, and either the inner
 * handler counts and answers it or the guard answers with an error. Both kinds of answer land in
 * one list in order of arrival, and refusals also appear in an event log read back from disk. The
 * log path has to be set before the first call is made.
 */
#include "app_authority/guard.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "app_authority/authority_fixture.hpp"
#include "observability/event_log.hpp"
#include "support/call_record.hpp"
#include "support/temp_dir.hpp"

namespace aa = vessa::app_authority;
using nlohmann::json;
using vessa::test::AuthorityEnv;
using vessa::test::test_build;

namespace {

// The lambdas hold a pointer to this object, so it must stay where it was constructed; a copy or
// move would leave them writing to the old one.
struct Guarded {
  int dispatched = 0;
  std::vector<vessa::Answer> answers;
  vessa::framework::CommandHandler handler;
  // Declared after the answer list, so the list already exists when this is built and is still
  // there when it is destroyed.
  vessa::test::CallRecords calls{[this](vessa::Answer a) { answers.push_back(std::move(a)); }};

  explicit Guarded(const vessa::build_config::BuildSettings& build) {
    handler = aa::guard_app_invoke(
        [this](vessa::framework::AdmittedCall call) {
          // Only admitted calls reach this point. Each one raises the counter and also adds a
          // "dispatched" answer, so the answer list covers accepted and refused calls alike.
          ++dispatched;
          call.respond(json("dispatched"));
          return true;
        },
        build);
  }
  // `page` as the call carries it: none for a window without a web view.
  bool call(std::string command, std::string label,
            std::optional<vessa::Result<vessa::url::Url>> page) {
    // The call is made without a page and the page is filled in afterwards, which lets a test
    // supply a read error that no URL text could express.
    auto call = calls.make(std::move(command), std::move(label), std::nullopt);
    call.window.page = std::move(page);
    return handler(std::move(call));
  }
  bool call(std::string command, std::string label, std::string page) {
    return handler(calls.make(std::move(command), std::move(label), std::move(page)));
  }
};

// The event log of this test, in a folder of its own.
struct EventLog {
  // The folder is a member, so it exists before this body uses its path.
  EventLog() { EXPECT_TRUE(vessa::observability::set_log_path(dir.path() / "events.log")); }
  // The file is opened anew on each call and read to its end. A line that is not valid JSON makes
  // the parser throw, which fails the test.
  std::vector<json> records() const {
    std::vector<json> out;
    std::ifstream in(dir.path() / "events.log");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  vessa::test::TempDir dir;
};

}  // namespace

TEST(CommandGuard, RefusesBeforeTheNameIsLookedAt) {
  AuthorityEnv scope;
  scope.packaged(true).front("https://app.kestro.example/io.kestro/");
  EventLog log;
  Guarded guarded(test_build());

  // The handler returns true for refused calls too, so the return value does not show admission.
  // The dispatch counter does.
  EXPECT_TRUE(guarded.call("health", "main", "https://app.kestro.example/io.kestro/"));
  EXPECT_TRUE(guarded.call("health", "splash", "vessa://localhost/splash.html"));
  EXPECT_EQ(guarded.dispatched, 2);

  // A foreign page gets the origin refusal, even for a name no one knows.
  EXPECT_TRUE(guarded.call("no_such_command", "main", "https://evil.example/"));
  // A known command from the right host is refused as well, because port 8443 makes it another
  // origin.
  EXPECT_TRUE(guarded.call("health", "main", "https://app.kestro.example:8443/io.kestro/"));
  EXPECT_EQ(guarded.dispatched, 2);
  ASSERT_EQ(guarded.answers.size(), 4u);
  // Indexes 0 and 1 hold the answers of the two dispatched calls, so the first refusal is at 2.
  EXPECT_EQ(guarded.answers[2],
            vessa::Answer(tl::unexpected(
                json("app command is restricted to the active Kestro front origin"))));
  EXPECT_EQ(guarded.answers[3], guarded.answers[2]);

  // One WARN record per refusal, the command name exactly as sent; accepted calls log nothing.
  auto records = log.records();
  // The count must hold before the records are indexed, hence ASSERT. Four calls with two
  // dispatched leave two records.
  ASSERT_EQ(records.size(), 2u);
  const std::string refusal = "app command is restricted to the active Kestro front origin";
  for (const auto& [record, command] :
       {std::pair{records[0], "no_such_command"}, std::pair{records[1], "health"}}) {
    EXPECT_EQ(record["level"], "WARN");
    EXPECT_EQ(record["process"], "vessa");
    EXPECT_EQ(record["event"], "security.app_command_origin_rejected");
    EXPECT_EQ(record["fields"],
              (json{{"command", command}, {"window", "main"}, {"error", refusal}}));
  }
}

TEST(CommandGuard, UnreadableUrlAndAuthorityErrors) {
  AuthorityEnv scope;
  scope.packaged(true).front("https://app.kestro.example/io.kestro/");
  auto build = test_build();
  // This clears the front compiled into the build while the runtime front above stays set, so the
  // two sources can be told apart.
  build.front_url.reset();
  EventLog log;
  Guarded guarded(build);
  EXPECT_TRUE(guarded.call("health", "main",
                           vessa::Result<vessa::url::Url>(vessa::fail("web view closed"))));
  EXPECT_TRUE(guarded.call("health", "main", "https://app.kestro.example/io.kestro/"));
  EXPECT_TRUE(guarded.call("health", "offline", "vessa://localhost/offline.html"));
  ASSERT_EQ(guarded.answers.size(), 3u);
  // The read error is wrapped in a prefix here, whereas the main-window gate returns such an error
  // bare.
  EXPECT_EQ(guarded.answers[0],
            vessa::Answer(tl::unexpected(json("failed to inspect renderer URL: web view closed"))));
  EXPECT_EQ(guarded.answers[1],
            vessa::Answer(tl::unexpected(json("packaged Vessa was built without FRONT_URL"))));
  EXPECT_EQ(guarded.answers[2], vessa::Answer(json("dispatched"))) << "built-in pages keep working";
  // Three calls were made, and only the built-in page got through.
  EXPECT_EQ(guarded.dispatched, 1);
  auto records = log.records();
  // The built-in page adds no record, so the two entries line up with the first two answers.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["fields"]["error"], "failed to inspect renderer URL: web view closed");
  EXPECT_EQ(records[1]["fields"]["error"], "packaged Vessa was built without FRONT_URL");
}
