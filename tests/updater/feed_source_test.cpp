// The Core feed source and the feed check against a loopback HTTPS Core API: the URLs, the
// receipt, the verified download with its progress, each refusal with its text and no file left,
// the feed caps and the network wait.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "app_lifecycle/log_reader.hpp"
#include "core_api.hpp"
#include "net/net.hpp"
#include "observability/event_log.hpp"
#include "support/eventually.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"
#include "updater/cycle.hpp"

namespace vessa::updater {
namespace {

namespace uf = update_framework;
using test::HttpServer;

using test::feed_document;
using test::in_chunks;
using test::json_answer;
using test::kFeedPath;
const std::string kPackagePath = test::package_path_of("2.5.0");

struct CoreApi : test::CoreApi {
  uf::FrameworkResult<cycle::CheckedCoreVelopackFeed> check() {
    return cycle::check_core_velopack_feed(origin(), "io.kestro", "osx-x64", "stable",
                                           FeedRuntime::Vessa, std::nullopt, {locator, {}});
  }
};

const uf::UpdateDescription& offered(const cycle::CheckedCoreVelopackFeed& checked) {
  return std::get<uf::UpdateAvailable>(checked.check).update;
}

TEST(CoreFeedSource, ChecksDownloadsAndVerifiesWithProgress) {
  CoreApi core;
  auto checked = core.check();
  ASSERT_TRUE(checked) << checked.error().display();
  ASSERT_TRUE(std::holds_alternative<uf::UpdateAvailable>(checked->check));
  EXPECT_EQ(checked->release_id, "rel-1");
  EXPECT_EQ(checked->channel, "stable");
  const auto& target = offered(*checked).target_full_release;
  EXPECT_EQ(target.version, "2.5.0");
  ASSERT_EQ(target.file_name.size(), std::string("Kestro--full.nupkg").size() + 32);
  EXPECT_EQ(target.file_name.rfind("Kestro-", 0), 0u);
  auto request = core.server.requests().front();
  EXPECT_EQ(request.target.rfind(std::string(kFeedPath) +
                                     "?channel=stable&feed=osx-x64&localVersion=2.4.0&id=io.kestro."
                                     "vessa&stagingId=",
                                 0),
            0u)
      << request.target;

  // Each chunk is sent once the one before it has reached the file, so the source sees the body
  // in exactly these pieces.
  auto path = checked->manager->package_path(offered(*checked));
  core.pkg = in_chunks(core.package, {1, 1, 98, 100}, 200, [path](std::size_t sent) {
    (void)test::eventually([&] {
      std::error_code ec;
      return std::filesystem::file_size(path, ec) == sent || sent == 200;
    });
  });
  auto [sender, receiver] = uf::Channel<std::int16_t>::make();
  ASSERT_TRUE(checked->manager->download_updates(offered(*checked), std::move(sender)));
  std::vector<std::int16_t> progress;
  while (auto p = receiver.recv()) progress.push_back(*p);
  EXPECT_EQ(progress, (std::vector<std::int16_t>{1, 50, 100, 100}));
  EXPECT_EQ(test::read_file(checked->manager->package_path(offered(*checked))), core.package);

  // Without a declared length only the final 100 is sent.
  core.pkg = in_chunks(core.package, {100, 100}, std::nullopt);
  auto again = core.check();
  ASSERT_TRUE(again);
  auto [s2, r2] = uf::Channel<std::int16_t>::make();
  ASSERT_TRUE(again->manager->download_updates(offered(*again), std::move(s2)));
  std::vector<std::int16_t> only_final;
  while (auto p = r2.recv()) only_final.push_back(*p);
  EXPECT_EQ(only_final, std::vector<std::int16_t>{100});
}

TEST(CoreFeedSource, EveryPackageFaultHasItsTextAndLeavesNoFile) {
  CoreApi core;
  std::string changed = core.package;
  changed[100] = static_cast<char>(changed[100] ^ 1);
  const std::string port = std::to_string(core.server.port());
  struct Row {
    const char* what;
    HttpServer::Handler handler;
    std::string text;  // with {} for the local file name; a trailing "…" matches a prefix
  };
  const std::vector<Row> rows = {
      {"a changed byte", in_chunks(changed, {200}, 200),
       "Velopack package checksum does not match the release feed for {}"},
      {"a byte more", in_chunks(core.package + "x", {201}, std::nullopt),
       "Velopack package size does not match the release feed for {}"},
      {"a byte less", in_chunks(core.package, {199}, std::nullopt),
       "Velopack package size does not match the release feed for {}"},
      {"Content-Length differs from Size", in_chunks(core.package + "x", {201}, 201),
       "Velopack package response size does not match the release feed for {}"},
      {"not found", HttpServer::status(404),
       "Velopack package response failed: HTTP status client error (404 Not Found) for url "
       "(https://localhost:" +
           port + kPackagePath + ")"},
      {"a third redirect", HttpServer::redirect(302, "/hop1"),
       "Velopack package request failed: …too many Velopack package redirects"},
      {"an http redirect", HttpServer::redirect(302, "http://localhost:" + port + "/plain?sig=x"),
       "Velopack package request failed: …unsafe Velopack package redirect"},
      {"a user-info redirect",
       HttpServer::redirect(302, "https://user:secret@localhost:" + port + "/p?sig=secret"),
       "Velopack package request failed: …unsafe Velopack package redirect"},
  };
  core.server.get("/hop1", HttpServer::redirect(302, "/hop2"));
  core.server.get("/hop2", HttpServer::redirect(302, "/hop3"));
  for (const auto& row : rows) {
    core.pkg = row.handler;
    auto checked = core.check();
    ASSERT_TRUE(checked) << row.what;
    const auto& update = offered(*checked);
    auto path = checked->manager->package_path(update);
    auto downloaded = checked->manager->download_updates(update, std::nullopt);
    ASSERT_FALSE(downloaded) << row.what;
    std::string text = downloaded.error().display();
    std::string want = row.text;
    if (auto at = want.find("{}"); at != std::string::npos)
      want.replace(at, 2, update.target_full_release.file_name);
    if (auto at = want.find("…"); at != std::string::npos) {
      EXPECT_EQ(text.rfind(want.substr(0, at), 0), 0u) << row.what << ": " << text;
      EXPECT_NE(text.find(want.substr(at + std::string("…").size())), std::string::npos)
          << row.what << ": " << text;
    } else {
      EXPECT_EQ(text, want) << row.what;
    }
    EXPECT_EQ(text.find("secret"), std::string::npos) << "user info and query stay out: " << text;
    EXPECT_EQ(text.find("sig="), std::string::npos) << text;
    EXPECT_FALSE(std::filesystem::exists(path)) << row.what;
  }
  // The analyzer loses the rows' handlers in the table's initializer list; the table frees them.
  // NOLINTNEXTLINE(clang-analyzer-cplusplus.NewDeleteLeaks)
}

TEST(CoreFeedSource, ABodyBeyondTheStatedSizeIsRefusedWhereItPassesIt) {
  CoreApi core;
  auto checked = core.check();
  ASSERT_TRUE(checked) << checked.error().display();
  const auto& update = offered(*checked);
  auto path = checked->manager->package_path(update);
  // The stated 200 bytes, one more, then a long tail; each piece goes once the source has dealt
  // with the one before.
  auto wrote_past = std::make_shared<std::atomic<bool>>(false);
  core.pkg = in_chunks(
      core.package + std::string(1 << 20, 'x'), {200, 1, (1 << 20) - 1}, std::nullopt,
      [path, wrote_past](std::size_t sent) {
        std::error_code ec;
        if (sent == 200)
          (void)test::eventually([&] { return std::filesystem::file_size(path, ec) == 200; });
        if (sent != 201) return;
        (void)test::eventually([&] {
          return !std::filesystem::exists(path, ec) || std::filesystem::file_size(path, ec) > 200;
        });
        *wrote_past = std::filesystem::exists(path, ec);
      });
  auto downloaded = checked->manager->download_updates(update, std::nullopt);
  ASSERT_FALSE(downloaded);
  EXPECT_EQ(downloaded.error().display(),
            "Velopack package size does not match the release feed for " +
                update.target_full_release.file_name);
  EXPECT_FALSE(*wrote_past) << "the byte past the stated size ends the download";
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(CoreFeedSource, FeedRefusalsAndTheReceiptTheyLeave) {
  CoreApi core;
  const std::string big(kMaxFeedBytes + 1, ' ');
  struct Row {
    const char* what;
    HttpServer::Handler handler;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"2 MiB + 1 without a length",
       in_chunks(feed_document(core.package) + big,
                 {feed_document(core.package).size() + big.size()}, std::nullopt, {}, "rel-1"),
       "Velopack feed exceeds the 2097152-byte limit"},
      {"2 MiB + 1 declared", json_answer(feed_document(core.package) + big),
       "Velopack feed exceeds the 2097152-byte limit"},
      {"text/json", json_answer(feed_document(core.package), "rel-1", "text/json"),
       "Velopack feed response must be application/json"},
      {"no release id", json_answer(feed_document(core.package), ""),
       "Velopack feed is missing X-Kestro-Velopack-Release-Id"},
      {"503", HttpServer::status(503),
       "Velopack feed response failed: HTTP status server error (503 Service Unavailable)"},
  };
  for (const auto& row : rows) {
    core.feed = row.handler;
    auto checked = core.check();
    ASSERT_FALSE(checked) << row.what;
    EXPECT_EQ(checked.error().display(), row.text) << row.what;
  }
  // A fetch that failed after sending leaves no receipt for a download.
  auto source = CoreHttpSource::with_timeouts_for_runtime(
      *url::Url::parse(core.origin()), "io.kestro", "osx-x64", "stable", FeedRuntime::Vessa);
  ASSERT_TRUE(source);
  uf::Asset asset;
  asset.file_name = "Kestro-x-full.nupkg";
  asset.size = 1;
  asset.sha256 = std::string(64, 'a');
  auto refused = (*source)->download_release_entry(asset, core.dir / "x.nupkg", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Velopack package request has no validated feed receipt");
  EXPECT_EQ(core.server.request_count(), rows.size()) << "no package request was made";
}

TEST(CoreFeedNetworkWait, WaitsAlongTheScheduleThenGivesUp) {
  test::TempDir dir;
  ASSERT_TRUE(observability::set_log_path(dir / "events.log"));
  (void)dir.write("app/kestro-package.json",
                  R"({"id":"io.kestro.vessa","version":"2.4.0","channel":"vessa"})");
  const int port = test::unused_loopback_port();
  std::vector<std::chrono::nanoseconds> slept;
  cycle::FeedCheckSeams seams{uf::Locator{dir / "app/kestro", std::nullopt},
                              [&](std::chrono::nanoseconds d) { slept.push_back(d); }};
  auto checked = cycle::check_core_velopack_feed(
      "http://127.0.0.1:" + std::to_string(port), "io.kestro", "osx-x64", "stable",
      FeedRuntime::Vessa, startup_network_wait_schedule(), seams);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().display().rfind("Velopack feed request failed: ", 0), 0u);
  EXPECT_EQ(checked.error().display().find("127.0.0.1:" + std::to_string(port) + "/v3"),
            std::string::npos)
      << "the feed error carries no URL: " << checked.error().display();
  auto events = test::events_with_prefix(dir / "events.log", "updater.feed_network");
  ASSERT_EQ(events.size(), 6u);
  const int delays[] = {500, 1000, 2000, 4000, 4000};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(events[i].first, "updater.feed_network_wait");
    EXPECT_EQ(events[i].second["failedAttempt"], i + 1);
    EXPECT_EQ(events[i].second["nextAttempt"], i + 2);
    EXPECT_EQ(events[i].second["maxAttempts"], 6);
    EXPECT_EQ(events[i].second["delayMs"], delays[i]);
    EXPECT_TRUE(events[i].second["elapsedMs"].is_number_unsigned());
  }
  EXPECT_EQ(events[5].first, "updater.feed_network_wait_exhausted");
  EXPECT_EQ(events[5].second["attempts"], 6);
  EXPECT_EQ(events[5].second["connectFailure"], true);
  EXPECT_EQ(slept.size(), 5u);

  // Refused first, then the server answers 503: one wait, then ready, then the status failure.
  httplib::Server late;
  late.Get(kFeedPath, [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
  std::thread serving;
  seams.sleep = [&](std::chrono::nanoseconds) {
    if (serving.joinable()) return;
    ASSERT_TRUE(late.bind_to_port("127.0.0.1", port));
    serving = std::thread([&] { late.listen_after_bind(); });
    (void)test::eventually([&] { return late.is_running(); });
  };
  std::filesystem::remove(dir / "events.log");
  auto second = cycle::check_core_velopack_feed(
      "http://127.0.0.1:" + std::to_string(port), "io.kestro", "osx-x64", "stable",
      FeedRuntime::Vessa, startup_network_wait_schedule(), seams);
  late.stop();
  if (serving.joinable()) serving.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(),
            "Velopack feed response failed: HTTP status server error (503 Service Unavailable)");
  auto waited = test::events_with_prefix(dir / "events.log", "updater.feed_network");
  ASSERT_EQ(waited.size(), 2u);
  EXPECT_EQ(waited[0].first, "updater.feed_network_wait");
  EXPECT_EQ(waited[1].first, "updater.feed_network_ready");
  EXPECT_EQ(waited[1].second["attempts"], 2);

  // Without a schedule a refused connection fails at once and logs nothing.
  std::filesystem::remove(dir / "events.log");
  auto once = cycle::check_core_velopack_feed(
      "http://127.0.0.1:" + std::to_string(test::unused_loopback_port()), "io.kestro", "osx-x64",
      "stable", FeedRuntime::Vessa, std::nullopt, seams);
  ASSERT_FALSE(once);
  EXPECT_TRUE(test::events_with_prefix(dir / "events.log", "updater.").empty());
}

TEST(FeedCheck, InputsAreCheckedBeforeAnyRequest) {
  struct Row {
    const char* key;
    const char* channel;
    const char* text;
  };
  const std::string k120(120, 'k');
  const Row rows[] = {
      {"io/kestro", "stable", "Kestro Core updater app ID is invalid"},
      {"", "stable", "Kestro Core updater app ID is invalid"},
      {"io.kestro", "Stable", "unsupported Vessa release channel: Stable"},
      {"io.kestro", "nightly", "unsupported Vessa release channel: nightly"},
  };
  for (const auto& row : rows) {
    auto checked =
        cycle::check_core_velopack_feed("https://core.kestro.example", row.key, "osx-x64",
                                        row.channel, FeedRuntime::Vessa, std::nullopt);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().display(), row.text);
  }
  auto long_key =
      cycle::check_core_velopack_feed("https://core.kestro.example", k120 + "k", "osx-x64",
                                      "stable", FeedRuntime::Vessa, std::nullopt);
  EXPECT_EQ(long_key.error().display(), "Kestro Core updater app ID is invalid");
  test::TempDir dir;
  auto not_installed = cycle::check_core_velopack_feed(
      "http://core.kestro.example", k120, "osx-x64", "beta", FeedRuntime::Vessa, std::nullopt,
      {uf::Locator{dir / "kestro", std::nullopt}, {}});
  ASSERT_FALSE(not_installed) << "plain HTTP passes this step; the missing record stops it";
  EXPECT_EQ(not_installed.error().kind, uf::ErrorKind::not_installed);
  auto bad_feed =
      cycle::check_core_velopack_feed("https://core.kestro.example", "io.kestro", "linux", "stable",
                                      FeedRuntime::Vessa, std::nullopt);
  EXPECT_EQ(bad_feed.error().display(), "unsupported Velopack feed: linux");
}

}  // namespace
}  // namespace vessa::updater
