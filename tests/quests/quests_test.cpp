/*
 * Tests how a quest event gets from a page to the quest server. The first tests take the steps
 * alone: the table of events, the id read from the page's URL, the stored token, and the refusals
 * that need no server. The fixture then runs a local HTTPS server and calls report against it,
 * checking both the answer and the number of requests, since a refusal must also send nothing. The
 * last test goes through the command dispatcher instead. The API location and the packaged flag
 * are environment variables, so a test sets them before the call they are meant for.
 */
#include "quests/quests.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/env.hpp"
#include "command_table/dispatcher.hpp"
#include "net/net.hpp"
#include "quests/commands.hpp"
#include "support/call_record.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace vessa::quests {
namespace {

using nlohmann::json;
using test::HttpServer;

constexpr const char* kEvent = "tracker_motion_track_finished";
// The active id of this page is io.tracker.kestro, taken from the second path segment; the
// trailing "editor" doesn't change it.
constexpr const char* kPage = "https://app.kestro.example/io.kestro/io.tracker.kestro/editor";

// Builds a storage reader that holds one value, under "common" and "auth.token". Any other key
// reads as null, so code that looked elsewhere would find no token and the sending tests would
// fail.
StorageValue stored(json value) {
  return [value](std::string_view storage, std::string_view item) -> Result<json> {
    if (storage == "common" && item == "auth.token") return value;
    return json(nullptr);
  };
}

Result<url::Url> page(const std::string& text) {
  return url::Url::parse(text);
}

TEST(QuestsTable, FormOfTheRows) {
  const char* names[] = {"captioner_captions_generated", "clipper_first_clip_exported",
                         "colorist_look_applied_first",  "framer_frame_layout_applied",
                         "media_timeline_item_placed",   "mixer_audio_track_balanced",
                         "stacker_layers_stacked_first", "tracker_motion_track_finished",
                         "tracker_object_pinned_first"};
  for (const char* name : names) {
    const auto* ids = required_zerka_ids(name);
    ASSERT_NE(ids, nullptr) << name;
    // Each id an event requires must come back unchanged when it stands in a URL's path. An id
    // that active_zerka_id can't produce would leave no page able to match it.
    for (const auto& id : *ids) {
      auto parsed = url::Url::parse("https://x.example/" + id);
      EXPECT_EQ(active_zerka_id(*parsed), id) << name;
    }
  }
  // Lookup is exact: neither another letter case nor a name one letter short finds a row.
  EXPECT_EQ(required_zerka_ids("TRACKER_MOTION_TRACK_FINISHED"), nullptr);
  EXPECT_EQ(required_zerka_ids("tracker_motion_track_finishe"), nullptr);
}

TEST(QuestsActiveZerka, Segments) {
  struct Row {
    const char* url;
    std::optional<std::string> id;
  };
  // A segment counts only as a whole: "io.kestro" has no middle part and "xio.tracker.kestro" has
  // a letter in front. Where io.mixer.kestro precedes io.tracker.kestro, the later one is the
  // answer. An escaped blank or a plus sign spoils the segment, while hyphens and underscores are
  // accepted.
  const Row rows[] = {
      {"https://a.example/io.kestro/io.tracker.kestro", "io.tracker.kestro"},
      {"https://a.example/io.kestro/io.tracker.kestro/sub/page", "io.tracker.kestro"},
      {"https://a.example/io.mixer.kestro/io.tracker.kestro/x", "io.tracker.kestro"},
      {"https://a.example/io.kestro/", std::nullopt},
      {"https://a.example/io.kestro", std::nullopt},
      {"https://a.example/io.tra%20cker.kestro", std::nullopt},
      {"https://a.example/io.tra+cker.kestro", std::nullopt},
      {"https://a.example/io.a-b_c.kestro", "io.a-b_c.kestro"},
      {"https://a.example/", std::nullopt},
      {"https://a.example/xio.tracker.kestro", std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(active_zerka_id(*url::Url::parse(row.url)), row.id) << row.url;
  }
}

TEST(QuestsToken, StoredShapes) {
  struct Row {
    json stored;
    std::optional<std::string> token;
  };
  // The token may sit in an object or in a string that itself holds JSON text, as in the second
  // row. A token of 16384 characters is the longest accepted; one more and it counts as absent,
  // like an empty or non-string one.
  const std::vector<Row> rows = {
      {json{{"accessToken", "t1"}}, "t1"},
      {json(R"({"accessToken":"t2","refreshToken":"r"})"), "t2"},
      {json{{"accessToken", ""}}, std::nullopt},
      {json{{"accessToken", std::string(16384, 'a')}}, std::string(16384, 'a')},
      {json{{"accessToken", std::string(16385, 'a')}}, std::nullopt},
      {json{{"accessToken", 5}}, std::nullopt},
      {json("not json"), std::nullopt},
      {json(R"("accessToken")"), std::nullopt},
      {json(nullptr), std::nullopt},
      {json::array({"t"}), std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(access_token(stored(row.stored)), row.token) << row.stored;
  // A storage failure reads as having no token; its error text is dropped.
  StorageValue failing = [](std::string_view, std::string_view) -> Result<json> {
    return Error(std::string("storage lock poisoned"));
  };
  EXPECT_EQ(access_token(failing), std::nullopt);
}

// The checks before anything is sent, in their order.
TEST(QuestsReport, RefusalsBeforeSending) {
  // Token and location are both filled in, so a refusal below can come only from the name or the
  // page. A name that slipped through would end in some other error than the one its row expects.
  base::env::ScopedOverride env("API_URL", "https://127.0.0.1:1/api");
  auto token = stored(json{{"accessToken", "t"}});
  struct Row {
    std::string name;
    Result<url::Url> url;
    std::string error;
  };
  // The second row ends in the UTF-8 bytes of U+3000, so blanks beyond ASCII are trimmed too. The
  // name of 129 letters is also unknown, yet gets the "bounded" message: length is checked before
  // the table. A failed page lookup passes its own error on unchanged, and a page with no active
  // id is refused like one with the wrong id.
  const std::vector<Row> rows = {
      {"", page(kPage), "quests.report requires a bounded non-empty event name"},
      {" \t\xe3\x80\x80", page(kPage), "quests.report requires a bounded non-empty event name"},
      {std::string(129, 'a'), page(kPage), "quests.report requires a bounded non-empty event name"},
      {"Tracker_motion_track_finished", page(kPage),
       "quests.report rejected unknown event Tracker_motion_track_finished"},
      {kEvent, Result<url::Url>(Error(std::string("window is gone"))), "window is gone"},
      {kEvent, page("https://app.kestro.example/io.kestro/io.mixer.kestro"),
       "quests.report event tracker_motion_track_finished is not allowed from this Zerka"},
      {kEvent, page("https://app.kestro.example/io.kestro/"),
       "quests.report event tracker_motion_track_finished is not allowed from this Zerka"},
  };
  for (const auto& row : rows) {
    auto answer = report(row.name, row.url, token);
    ASSERT_FALSE(answer) << row.name;
    EXPECT_EQ(answer.error(), row.error) << row.name;
  }
}

// Starts every test as a packaged build with a log path in a fresh folder, and with the test
// certificate authority accepted by the client, without which the HTTPS requests would fail.
class QuestsServerTest : public ::testing::Test {
 protected:
  QuestsServerTest() : server_(HttpServer::Scheme::https) {
    env_.set("LOG_FILE_PATH", (logs_.path() / "io.kestro.log").string());
    env_.set("VESSA_PACKAGED", "true");
  }
  void SetUp() override {
    server_.post("/api/v1/quests/events", HttpServer::status(204));
    server_.post("/v1/quests/events", HttpServer::status(200));
    server_.post("/missing/v1/quests/events", HttpServer::status(404));
    // The redirect leads to a route that answers 204, so a client that followed it would report
    // success and be noticed.
    server_.post("/moved/v1/quests/events", HttpServer::redirect(302, "/api/v1/quests/events"));
    server_.start();
  }

  // Sets API_URL for this call and leaves it set, so a later direct call to report sees the last
  // value unless the test changes it.
  Result<json> send(std::string name, const std::string& api_url, json stored_token) {
    env_.set("API_URL", api_url);
    return report(name, page(kPage), stored(std::move(stored_token)));
  }

  test::TempDir logs_;
  base::env::ScopedOverride env_;
  net::ScopedSettings tls_{net::Settings{test::test_certificates().ca, {}}};
  HttpServer server_;
};

TEST_F(QuestsServerTest, SendsTheRequestAsSpecifiedOverHttps) {
  // The blanks around the name and the doubled slash after /api are deliberate: the body must
  // carry the trimmed name, and the target must join up as /api/v1/quests/events.
  auto answer = send("  tracker_motion_track_finished ", server_.url("/api//"),
                     json(R"({"accessToken":"secret-token"})"));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, json(nullptr));
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/v1/quests/events");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer secret-token");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body, R"({"name":"tracker_motion_track_finished","type":"custom_action"})");

  // Without a path the endpoint is exactly /v1/quests/events.
  ASSERT_TRUE(send(kEvent, "https://127.0.0.1:" + std::to_string(server_.port()),
                   json{{"accessToken", "t"}}));
  EXPECT_EQ(server_.requests().back().target, "/v1/quests/events");
}

TEST_F(QuestsServerTest, StatusesAndTransportFailures) {
  json token{{"accessToken", "t"}};
  auto missing = send(kEvent, server_.url("/missing"), token);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "quest event rejected (404 Not Found)");
  auto moved = send(kEvent, server_.url("/moved"), token);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "quest event rejected (302 Found)");
  EXPECT_EQ(server_.request_count(), 2u);  // the redirect was not followed

  // Starting and stopping a server yields a port where nothing listens any more, so the connection
  // itself fails.
  HttpServer closed(HttpServer::Scheme::https);
  int port = closed.start();
  closed.stop();
  auto failed = send(kEvent, "https://127.0.0.1:" + std::to_string(port) + "/api", token);
  ASSERT_FALSE(failed);
  // Only the prefix is compared, because the rest is the transport's own text.
  EXPECT_EQ(failed.error().rfind("quest event request failed: ", 0), 0u) << failed.error();
}

TEST_F(QuestsServerTest, LocationsThatMayNotCarryTheToken) {
  json token{{"accessToken", "t"}};
  struct Row {
    std::optional<std::string> packaged;
    std::string api_url;
    std::string error;  // empty: sent
  };
  const std::string https = server_.url("/api");
  // Plain HTTP is refused on loopback when the flag is "TRUE" or "1", and on other hosts even with
  // no flag. A bare "?" or "#" is enough for refusal, as is a user name or password. The last row
  // is the counterpart: the same HTTPS address without additions goes through.
  const std::vector<Row> rows = {
      {"TRUE", "http://127.0.0.1:1/api", "quest API URL is not trusted"},
      {"1", "http://localhost:1/api", "quest API URL is not trusted"},
      {std::nullopt, "http://api.kestro.example/api", "quest API URL is not trusted"},
      {"yes", "http://10.0.0.1/api", "quest API URL is not trusted"},
      {"true", https + "?", "quest API URL is not trusted"},
      {"true", https + "?a=1", "quest API URL is not trusted"},
      {"true", https + "#", "quest API URL is not trusted"},
      {"true", "https://user@127.0.0.1:" + std::to_string(server_.port()) + "/api",
       "quest API URL is not trusted"},
      {"true", "https://:pw@127.0.0.1:" + std::to_string(server_.port()) + "/api",
       "quest API URL is not trusted"},
      {std::nullopt, "ftp://127.0.0.1/api", "quest API URL is not trusted"},
      {"true", "not a url", "invalid quest API URL: relative URL without a base"},
      {"true", https, ""},
  };
  for (const auto& row : rows) {
    env_.set("VESSA_PACKAGED", row.packaged);
    auto answer = send(kEvent, row.api_url, token);
    if (row.error.empty()) {
      EXPECT_TRUE(answer) << row.api_url << ": " << answer.error();
    } else {
      ASSERT_FALSE(answer) << row.api_url;
      EXPECT_EQ(answer.error(), row.error) << row.api_url;
    }
  }
  // Several refused rows point at this very server, so a count of one proves that only the last
  // row sent anything.
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(QuestsServerTest, UnpackagedBuildMayUsePlainHttpOnLoopback) {
  HttpServer plain;
  plain.post("/api/v1/quests/events", HttpServer::status(201));
  plain.start();
  // The flag alone makes the difference: with "TRUE" a loopback address over plain HTTP is
  // refused.
  env_.set("VESSA_PACKAGED", std::nullopt);
  auto answer = send(kEvent, plain.url("/api"), json{{"accessToken", "t"}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(plain.request_count(), 1u);
}

// The outcome reaches the page only as the answer: nothing is logged, sent or not.
TEST_F(QuestsServerTest, NothingSentWithoutTokenOrLocationAndNothingLogged) {
  // No token is not an error: the page gets the same null as after a successful report, and only
  // the request count tells them apart.
  EXPECT_EQ(send(kEvent, server_.url("/api"), json{{"accessToken", ""}}), json(nullptr));
  EXPECT_EQ(send(kEvent, server_.url("/missing"), json{{"accessToken", "t"}}).error(),
            "quest event rejected (404 Not Found)");
  env_.set("API_URL", std::nullopt);
  EXPECT_EQ(report(kEvent, page(kPage), stored(json{{"accessToken", "t"}})), json(nullptr));
  // The one request is the rejected call to /missing; the calls without a token or a location add
  // none.
  EXPECT_EQ(server_.request_count(), 1u);
  std::error_code ec;
  // The constructor pointed the log here, so even a single logged line would have created the
  // file.
  EXPECT_FALSE(std::filesystem::exists(logs_.path() / "io.kestro.log", ec))
      << test::read_file(logs_.path() / "io.kestro.log");
}

TEST_F(QuestsServerTest, CommandAnswersThroughTheDispatcher) {
  // Runs each task on the spot, so the answers are in place when dispatch returns and the test
  // needn't wait.
  auto now = [](std::function<void()> task) { task(); };
  command_table::Dispatcher dispatcher({now, now});
  ASSERT_TRUE(register_commands(dispatcher, {stored(json{{"accessToken", "t"}})}));
  env_.set("API_URL", server_.url("/api"));

  // Declared before calls, whose callback holds a reference to it.
  std::vector<Answer> answers;
  test::CallRecords calls([&](Answer a) { answers.push_back(std::move(a)); });
  auto call = [&](json args) {
    // Dispatch returns true for the unknown event as well; that refusal arrives through the
    // answer.
    EXPECT_TRUE(dispatcher.dispatch(calls.make("report", "main", kPage, std::move(args))));
  };
  call(json{{"name", kEvent}});
  call(json{{"name", "nope"}});
  ASSERT_EQ(answers.size(), 2u);
  ASSERT_TRUE(answers[0]);
  EXPECT_EQ(*answers[0], json(nullptr));
  ASSERT_FALSE(answers[1]);
  // On this path the error is a JSON string rather than plain text.
  EXPECT_EQ(answers[1].error(), json("quests.report rejected unknown event nope"));
  EXPECT_EQ(server_.request_count(), 1u);
}

}  // namespace
}  // namespace vessa::quests
