// The Core API requests and the start-up synchronisation against a loopback HTTPS Core API
// double, reached under the build's public-looking names through the test CA.
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/env.hpp"
#include "base/json.hpp"
#include "net/net.hpp"
#include "resources/activation.hpp"
#include "resources/cache.hpp"
#include "resources/fixture.hpp"
#include "resources/signature.hpp"
#include "resources/v3_fetch.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace vessa::resources {
namespace {

using signature::AppResourceResolutionSource;
using test::HttpServer;
using test::resources::Json;
using test::resources::slots;

// What the Core API double answers; tests change it while the server runs.
struct Replies {
  // Handlers run on the server's side while a test changes the replies, so both take this mutex
  // before touching the other fields.
  std::mutex mutex;
  int official_status = 200;
  std::string official_body;
  // While this is empty no Location header is sent; only the official route ever sends one.
  std::string official_location;
  int effective_status = 200;
  std::string effective_body;
};

// A lease whose answers are fixed when it is built. Passing false for current stands for a bearer
// that was replaced after the lease was handed out, with no need to change anything during the
// run.
class FakeLease : public activation::BearerLease {
 public:
  FakeLease(std::string bearer, bool current) : bearer_(std::move(bearer)), current_(current) {}
  const std::string& bearer() const override { return bearer_; }
  bool is_current() const override { return current_; }

 private:
  std::string bearer_;
  bool current_;
};

// Each test drives the real synchronisation against one HTTPS server. SetUp() registers the
// routes, starts the server, routes two host names to it and then calls reset(), which needs the
// port and so must come last. Tests then alter the replies, the settings or the files under the
// data directory and call into activation.
class Sync : public ::testing::Test {
 public:
  void SetUp() override {
    // Builds one handler per route. It reads the replies when a request arrives, not when it is
    // registered, so a test can change an answer without touching the routes.
    auto reply = [this](bool effective) {
      return [this, effective](const httplib::Request&, httplib::Response& res) {
        std::lock_guard g(replies.mutex);
        res.status = effective ? replies.effective_status : replies.official_status;
        if (!effective && !replies.official_location.empty()) {
          res.set_header("Location", replies.official_location);
        }
        res.set_content(effective ? replies.effective_body : replies.official_body,
                        "application/json");
      };
    };
    server.get("/v1/app-resources/v3/official", reply(false));
    server.get("/v1/app-resources/v3/effective", reply(true));
    server.get("/elsewhere", HttpServer::status(200, "{}"));
    // The server must run before the lines below ask for its port.
    server.start();
    // Both names lead to the same server and port, so a redirect followed to the other host would
    // arrive here and show up in the request count.
    net_settings.emplace(net::Settings{test::test_certificates().ca,
                                       {{"core-api.kestro.example", server.port(), "127.0.0.1"},
                                        {"other.kestro.example", server.port(), "127.0.0.1"}}});
    reset();
  }
  // The Core API's normal answers and the test build's settings.
  void reset() {
    {
      // This scope ends before set_official() below, which locks the same non-recursive mutex;
      // holding it across that call would deadlock. The effective answer is not put back here, so
      // a test that offers a lease sets it with set_effective().
      std::lock_guard g(replies.mutex);
      replies.official_status = 200;
      replies.official_location.clear();
    }
    // Ends the previous settings override before the next one starts, since the table tests call
    // reset() once per row.
    settings.reset();
    auto s = test::resources::test_settings();
    // The blanks and the trailing slash are deliberate: the request targets checked below start
    // with a single slash, so the origin has to be trimmed before a path is joined to it.
    s.core_api_origin = fmt::format("  https://core-api.kestro.example:{}/  ", server.port());
    settings.emplace(s);
    official = document();
    set_official(official);
    // The active document belongs to no fixture object and would outlive the test, so it is
    // cleared here and again in TearDown().
    signature::reset_active_state_for_testing();
  }
  void TearDown() override { signature::reset_active_state_for_testing(); }

  // A document that passes the check, with its API slot pointing at the running server's port.
  // Call it only after the server has started.
  Json document() const {
    Json d = test::resources::valid_document();
    slots(d)["app:api"]["value"] = fmt::format("https://api.kestro.example:{}/", server.port());
    return d;
  }
  void set_official(const Json& d) {
    std::lock_guard g(replies.mutex);
    replies.official_body = d.dump();
  }
  // Status and body change under one lock, so a handler can't pair the status of one row with the
  // body of the next.
  void set_effective(int status, const Json& d) {
    std::lock_guard g(replies.mutex);
    replies.effective_status = status;
    replies.effective_body = d.dump();
  }
  std::filesystem::path cache() const { return data.path() / "app-resource-v2.json"; }
  std::string cache_text() const { return test::read_file(cache()); }

  // Services that offer a bearer, which is what makes the synchronisation ask for the effective
  // document as well; default services lead to the official request alone. Each call of
  // refresh_bearer hands out a new lease owned by the caller and expects to be told that the
  // origin is HTTPS.
  activation::SyncServices with_lease(bool current = true) {
    activation::SyncServices services;
    services.refresh_bearer = [current](const std::string&, bool https) {
      EXPECT_TRUE(https);
      return std::make_unique<FakeLease>("header.payload.sig", current);
    };
    return services;
  }

  HttpServer server{HttpServer::Scheme::https};
  Replies replies;
  // Optional because its value needs the server's port, which is known only in SetUp().
  std::optional<net::ScopedSettings> net_settings;
  std::optional<ScopedSettings> settings;
  // Must be declared before env, which reads its path. Members are destroyed in reverse order, so
  // the environment override also ends before the directory object does.
  test::TempDir data;
  base::env::ScopedOverride env{"KESTRO_USER_DATA_DIR", data.path().string()};
  Json official;
};

TEST_F(Sync, FetchesVerifiesActivatesAndWritesTheCacheDurably) {
  // The temporary stream closes at the end of the statement, so the leftover is on disk before the
  // synchronisation looks. A successful run has to remove it.
  std::ofstream(data.path() / "app-resource-v2.pending.json") << "leftover";
  testing::internal::CaptureStderr();
  auto path = activation::sync_manifest_from_env({});
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, cache());
  // The cache holds the document as JSON indented by two spaces, not the compact bytes the server
  // sent.
  EXPECT_EQ(cache_text(), official.dump(2));
  EXPECT_FALSE(std::filesystem::exists(data.path() / "app-resource-v2.pending.json"));
  // Comparing the whole output, not searching in it, also proves that no fallback line was
  // printed.
  EXPECT_EQ(err,
            "[resources] official App Resources V3 ar_2024-05-01_12-30_abc1234 fetched for Vessa "
            "stable with App Resources stable\n"
            "[resources] App Resources V3 selected from official\n");
  auto active = signature::active_core_v3_document();
  // There are two layers: the first test is for the call itself, the second for whether a document
  // is active.
  ASSERT_TRUE(active && *active);
  EXPECT_EQ((*active)->document, official);
  EXPECT_EQ((*active)->source, AppResourceResolutionSource::Official);
  // Only the official request, with the build's app id and the selection in the query.
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target,
            "/v1/app-resources/v3/"
            "official?runtime=vessa&releaseChannel=stable&appResourceChannel=stable");
  EXPECT_EQ(requests[0].header("app-id"), "io.kestro");
  EXPECT_EQ(requests[0].header("Authorization"), "");
  // No temporary file stays behind.
  std::size_t files = 0;
  // Listing the whole directory catches a stray temporary file whatever its name is.
  for (const auto& e : std::filesystem::directory_iterator(data.path())) {
    ++files;
    EXPECT_EQ(e.path().filename(), "app-resource-v2.json");
  }
  EXPECT_EQ(files, 1u);
}

TEST_F(Sync, ChannelsAndAMissingDataRootWithParents) {
  // Neither directory exists yet, so the synchronisation has to create the data root and its
  // parent before it can write the cache.
  auto nested = data.path() / "a" / "b";
  base::env::ScopedOverride deeper("KESTRO_USER_DATA_DIR", nested.string());
  activation::SyncServices services;
  // The two channels differ on purpose: if they were swapped on the way to the query, the target
  // checked below would not match.
  services.user_channels = [] {
    return activation::UserChannels{activation::UserReleaseChannel::Beta,
                                    activation::UserReleaseChannel::Stable};
  };
  testing::internal::CaptureStderr();
  auto path = activation::sync_manifest_from_env(services);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_TRUE(std::filesystem::is_regular_file(nested / "app-resource-v2.json"));
  EXPECT_EQ(
      server.requests()[0].target,
      "/v1/app-resources/v3/official?runtime=vessa&releaseChannel=beta&appResourceChannel=stable");
}

TEST_F(Sync, RefusalsLeaveThePreviousCacheByteIdenticalAndNothingActive) {
  // This text is no V3 document and is laid out by hand, so any rewrite of the cache, even a
  // well-meant one, would change its bytes.
  const std::string previous = "{\n  \"previous\": true\n}";
  // 2 * 1024 * 1024 + 10 is 2097162 bytes, ten more than the 2 MiB limit of 2097152.
  const auto big = std::string(2 * 1024 * 1024 + 10, ' ');
  struct Row {
    const char* name;
    // Runs after reset(), so each row starts from normal answers and spoils just one thing. The
    // lambdas that capture by reference use locals declared above the table, which outlive it.
    std::function<void(Sync&)> arrange;
    ResourceError expected;
  };
  Json invalid = document();
  slots(invalid).erase("app:resource:node-runtime.darwin.x64");
  Json not_v3 = document();
  // One additional top-level key is enough for refusal: the set of keys is part of the contract.
  not_v3["signature"] = "AAAA";
  const std::vector<Row> rows = {
      {"plain HTTP in a packaged build",
       [](Sync& t) {
         auto s = test::resources::test_settings();
         s.core_api_origin = fmt::format("http://127.0.0.1:{}", t.server.port());
         t.settings.reset();
         t.settings.emplace(s);
       },
       ResourceError::Manifest(
           "Core API V3 origin must be clean HTTPS or development loopback HTTP")},
      {"blank origin",
       [](Sync& t) {
         auto s = test::resources::test_settings();
         // A single blank is not an empty string, yet it has to give the error for a build without
         // an origin, so trimming comes before the emptiness check.
         s.core_api_origin = " ";
         t.settings.reset();
         t.settings.emplace(s);
       },
       ResourceError::Manifest("packaged Vessa was built without KESTRO_CORE_API_ORIGIN")},
      {"redirect to another origin",
       [](Sync& t) {
         std::lock_guard g(t.replies.mutex);
         // The status itself becomes the error: a 302 is reported like any other failed answer.
         t.replies.official_status = 302;
         t.replies.official_location =
             fmt::format("https://other.kestro.example:{}/elsewhere", t.server.port());
       },
       ResourceError::Io("Core App Resources V3 request failed with HTTP 302")},
      {"oversize body",
       [&](Sync& t) {
         std::lock_guard g(t.replies.mutex);
         t.replies.official_body = big;
       },
       ResourceError::Manifest("metadata response exceeds the 2 MiB limit")},
      {"not a V3 document (a signed one)", [&](Sync& t) { t.set_official(not_v3); },
       ResourceError::Manifest("App Resources V3 has an invalid top-level contract")},
      {"a document that fails the check", [&](Sync& t) { t.set_official(invalid); },
       ResourceError::Manifest("official App Resources V3 is missing node-runtime.darwin.x64")},
      {"server error",
       [](Sync& t) {
         std::lock_guard g(t.replies.mutex);
         t.replies.official_status = 500;
       },
       ResourceError::Io("Core App Resources V3 request failed with HTTP 500")},
      {"no Core API listening",
       [](Sync& t) {
         auto s = test::resources::test_settings();
         // The net settings map this host only at the server's own port, so port 1 reaches nobody.
         // Without an answer there is no status, and the expected text therefore ends before "with
         // HTTP".
         s.core_api_origin = "https://core-api.kestro.example:1";
         t.settings.reset();
         t.settings.emplace(s);
       },
       ResourceError::Io("Core App Resources V3 request failed")},
  };
  for (const auto& row : rows) {
    reset();
    { std::ofstream(cache(), std::ios::binary) << previous; }
    // A document active from before must not survive a failed synchronisation.
    ASSERT_TRUE(
        signature::activate_core_v3_document(official, AppResourceResolutionSource::Official));
    row.arrange(*this);
    // Requests add up over the rows, so the redirect check below compares against this starting
    // count.
    std::size_t before = server.request_count();
    testing::internal::CaptureStderr();
    auto result = activation::sync_manifest_from_env({});
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(result) << row.name;
    EXPECT_EQ(result.error(), row.expected) << row.name;
    EXPECT_EQ(cache_text(), previous) << row.name;
    auto active = signature::active_core_v3_document();
    ASSERT_TRUE(active);
    EXPECT_FALSE(active->has_value()) << row.name;
    if (std::string(row.name) == "redirect to another origin") {
      // Exactly one more request means the official one was sent and /elsewhere was not asked for.
      EXPECT_EQ(server.request_count(), before + 1) << "the redirect target is never fetched";
    }
  }
}

// The assigned-key document is activated only if it was answered with 200, passes the check,
// differs from the official one, keeps its id and front origin, and the lease is still current at
// activation. In the other rows the synchronisation still succeeds, with the official document.
TEST_F(Sync, AssignedKeyDocumentSelection) {
  Json differing = document();
  slots(differing)["app:api"]["version"] = "1.0.1";
  // The variants start from the differing document, not from the official one. Otherwise a refusal
  // could be put down to equal content instead of the one further change each makes.
  Json other_id = differing;
  other_id["appResourceId"] = "ar_2024-05-01_12-30_abc1235";
  Json other_front = differing;
  slots(other_front)["app:front"]["value"] = "https://evil.kestro.example/io.kestro/";
  Json without_runtime = differing;
  slots(without_runtime).erase("app:resource:node-runtime.win32.arm64");
  const std::string fallback =
      "[resources] assigned-key App Resources unavailable; using official\n";
  struct Row {
    const char* name;
    int status;
    Json effective;
    // What the lease answers to is_current(), which decides between the first row and the token
    // row; their documents are identical.
    bool lease_current;
    AppResourceResolutionSource expected;
    // Only the row where the effective request itself fails prints the fallback line. A document
    // that arrives and is then turned down does not.
    bool fallback_line;
  };
  const std::vector<Row> rows = {
      {"differing and current", 200, differing, true, AppResourceResolutionSource::AssignedKey,
       false},
      {"same content", 200, official, true, AppResourceResolutionSource::Official, false},
      {"other id", 200, other_id, true, AppResourceResolutionSource::Official, false},
      {"other front origin", 200, other_front, true, AppResourceResolutionSource::Official, false},
      {"token changed before activation", 200, differing, false,
       AppResourceResolutionSource::Official, false},
      {"effective answers 401", 401, differing, true, AppResourceResolutionSource::Official, true},
      {"assigned document fails the check", 200, without_runtime, true,
       AppResourceResolutionSource::Official, false},
  };
  for (const auto& row : rows) {
    // Each row sets both effective fields, so no reset() is needed here; the official answer stays
    // the same throughout.
    set_effective(row.status, row.effective);
    signature::reset_active_state_for_testing();
    testing::internal::CaptureStderr();
    auto path = activation::sync_manifest_from_env(with_lease(row.lease_current));
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(path) << row.name << ": " << path.error().message();
    auto active = signature::active_core_v3_document();
    EXPECT_EQ((*active)->source, row.expected) << row.name;
    // The content is compared as well as the source, so a right label on the wrong document would
    // fail.
    EXPECT_EQ((*active)->document,
              row.expected == AppResourceResolutionSource::AssignedKey ? row.effective : official)
        << row.name;
    EXPECT_EQ(err.find(fallback) != std::string::npos, row.fallback_line) << row.name;
    EXPECT_NE(err.find(fmt::format("[resources] App Resources V3 selected from {}\n",
                                   signature::resolution_source_text(row.expected))),
              std::string::npos)
        << row.name;
    // Even when the assigned-key document is active, the file holds the official one, so a later
    // start from the cache never depends on a bearer.
    EXPECT_EQ(cache_text(), official.dump(2)) << row.name << ": the cache holds the official one";
  }
  // The effective request is the last one sent, after the official one, and it carries the lease's
  // bearer behind the Bearer scheme.
  auto last = server.requests().back();
  EXPECT_EQ(last.path, "/v1/app-resources/v3/effective");
  EXPECT_EQ(last.header("Authorization"), "Bearer header.payload.sig");
}

TEST_F(Sync, AFailedCacheWriteRemovesItsTemporaryAndActivatesNothing) {
  // A cache path the rename cannot replace (a non-empty directory) fails the write after the
  // temporary file was made; an older crash's temporary file is left alone.
  std::filesystem::create_directory(cache());
  std::ofstream(cache() / "keep") << "x";
  const auto stale = data.path() / "app-resource-v2.tmp-00000000-0000-4000-8000-000000000000";
  std::ofstream(stale) << "stale";
  testing::internal::CaptureStderr();
  auto result = activation::sync_manifest_from_env({});
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ResourceError::Kind::io);
  // The cache is written before activation, so a failed write ends the run with nothing active.
  EXPECT_FALSE(signature::active_core_v3_document()->has_value());
  EXPECT_EQ(test::read_file(stale), "stale");
  EXPECT_EQ(test::read_file(cache() / "keep"), "x");
  std::size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(data.path())) {
    (void)e;
    ++entries;
  }
  // A third entry would be the temporary file of this run, left behind after the failed rename.
  EXPECT_EQ(entries, 2u) << "only the directory and the stale file";
}

// A directory sits where the pending file would be, so clearing it fails. That step comes after
// the cache was written: the call reports an io error, but the cache must already be usable. This
// differs from a failed cache write, which leaves no new cache.
TEST_F(Sync, APendingDirectoryFailsAfterActivation) {
  std::filesystem::create_directory(data.path() / "app-resource-v2.pending.json");
  testing::internal::CaptureStderr();
  auto result = activation::sync_manifest_from_env({});
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ResourceError::Kind::io);
  EXPECT_TRUE(cache::cached_manifest_is_usable());
}

// A start without a synchronisation takes the official document the last one wrote, checked again;
// it never asks the Core API, and nothing stays active when the file is missing or refused.
TEST_F(Sync, TheCacheFileActivatesWithoutTheNetwork) {
  testing::internal::CaptureStderr();
  ASSERT_TRUE(activation::sync_manifest_from_env({}));
  testing::internal::GetCapturedStderr();
  // Taking the bytes from a real synchronisation ties the reader to what the writer produces, not
  // to a hand-made file.
  const std::string written = cache_text();
  Json unchecked = official;
  // Still well-formed JSON, so it gets past parsing and is refused by the document check.
  unchecked.erase("appResourceId");
  // NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): a table laid out for reading
  struct Row {
    const char* name;
    std::optional<std::string> file;  // none: no cache file
    // Together with the error this gives three outcomes: true for an activated file, false without
    // an error when there is no file, and an error for a file that is refused.
    bool activated;
    std::optional<ResourceError::Kind> error;
  } rows[] = {
      {"the synchronisation's file", written, true, std::nullopt},
      {"no file", std::nullopt, false, std::nullopt},
      {"a document that fails the check", unchecked.dump(2), false, ResourceError::Kind::manifest},
      {"no JSON", written.substr(0, 10), false, ResourceError::Kind::manifest},
      {"above the metadata limit", std::string(2 * 1024 * 1024 + 1, ' '), false,
       ResourceError::Kind::manifest},
  };
  const auto requests = server.request_count();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Whatever was active before goes.
    ASSERT_TRUE(
        signature::activate_core_v3_document(official, AppResourceResolutionSource::AssignedKey));
    std::filesystem::remove(cache());
    // The stream is a temporary, so the file is complete and closed before it is read on the next
    // line.
    if (row.file) std::ofstream(cache()) << *row.file;
    auto result = activation::activate_verified_cache_file();
    if (row.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind, *row.error);
    } else {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(*result, row.activated);
    }
    auto active = signature::active_core_v3_document();
    ASSERT_TRUE(active);
    ASSERT_EQ(active->has_value(), row.activated);
    if (row.activated) {
      EXPECT_EQ((*active)->document, official);
      EXPECT_EQ((*active)->source, AppResourceResolutionSource::Official);
    }
  }
  // No row may add a request, not even those whose file was refused.
  EXPECT_EQ(server.request_count(), requests);
}

TEST(CoreApiOrigin, Rules) {
  const std::string refused = "Core API V3 origin must be clean HTTPS or development loopback HTTP";
  const std::tuple<const char*, bool, bool> rows[] = {
      {"https://core.kestro.example", true, true},
      {"https://core.kestro.example/", true, true},
      {" https://core.kestro.example:8443 ", true, true},
      {"https://core.kestro.example/v1", true, false},
      {"https://core.kestro.example/?a=1", true, false},
      {"https://u:p@core.kestro.example/", true, false},
      {"https://core.kestro.example/#f", true, false},
      {"http://127.0.0.1:3000", true, false},
      {"http://127.0.0.1:3000", false, true},
      {"http://127.9.0.1", false, true},
      {"http://[::1]:80/", false, true},
      {"http://LOCALHOST./", false, true},
      {"http://api.localhost", false, true},
      {"http://core.kestro.example", false, false},
      {"http://128.0.0.1", false, false},
  };
  for (const auto& [origin, packaged, ok] : rows) {
    auto r = v3_fetch::validated_core_api_origin(origin, packaged);
    EXPECT_EQ(static_cast<bool>(r), ok) << origin << " packaged=" << packaged;
    if (!ok && r.error().text != refused) ADD_FAILURE() << origin << ": " << r.error().text;
  }
  // Text that is no URL gets its own message, apart from the one for a URL that breaks the rules.
  EXPECT_TRUE(v3_fetch::validated_core_api_origin("nope", true)
                  .error()
                  .text.starts_with("Core API URL is invalid: "));
}

TEST(CoreApiRequest, ConfigurationFaultsSendNothing) {
  HttpServer server{HttpServer::Scheme::https};
  // Any request that gets through is answered with 500, so a fault caught before sending can be
  // told from one that was sent.
  server.get(".*", HttpServer::status(500));
  server.start();
  net::ScopedSettings scoped(net::Settings{
      test::test_certificates().ca, {{"core-api.kestro.example", server.port(), "127.0.0.1"}}});
  const std::string origin = fmt::format("https://core-api.kestro.example:{}", server.port());
  // Each call varies only what it names; an empty o stands for the valid origin above.
  auto request = [&](std::optional<std::string> bearer, std::string runtime = "vessa",
                     std::string o = "") {
    return v3_fetch::fetch_app_resource_v3_request(
        {o.empty() ? origin : o, "io.kestro", runtime, "stable", "stable",
         "/v1/app-resources/v3/effective", bearer, true});
  };
  const auto invalid = ResourceError::Manifest("App Resources bearer is invalid");
  // 16385 bytes is one above the longest bearer accepted, 16384. An empty bearer is refused too,
  // unlike an absent one, and so is a line break, which would end the header early.
  EXPECT_EQ(request(std::string(16385, 'a')).error(), invalid);
  EXPECT_EQ(request(std::string()).error(), invalid);
  EXPECT_EQ(request(std::string("a\nb")).error(), invalid);
  // The origin is wrong here as well, yet the runtime error is expected: the runtime is checked
  // first.
  EXPECT_EQ(request(std::nullopt, "node", "ftp://x").error(),
            ResourceError::Manifest("App Resources runtime must be electron or vessa"));
  EXPECT_EQ(server.request_count(), 0u);
  // The longest bearer passes the check and is sent (the test server itself refuses headers that
  // long, which is the status seen here).
  auto longest = request(std::string(16384, 'a'));
  ASSERT_FALSE(longest);
  EXPECT_TRUE(longest.error().text.starts_with("Core App Resources V3 request failed with HTTP 4"))
      << longest.error().text;
  EXPECT_EQ(request(std::string(4000, 'b')).error(),
            ResourceError::Io("Core App Resources V3 request failed with HTTP 500"));
  // The 16384-byte request was turned away before a handler saw it and is not counted, so the one
  // recorded is the 4000-byte request.
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer " + std::string(4000, 'b'));
}

TEST(LegacyUpdater, RequestsAndAnswers) {
  HttpServer server{HttpServer::Scheme::https};
  // One route serves four outcomes, chosen by the channel in the query, so the calls below differ
  // in little else.
  server.get("/updater/update/io.kestro/mac/2.4.0",
             [](const httplib::Request& req, httplib::Response& res) {
               auto channel = req.get_param_value("channel");
               if (channel == "none") {
                 res.status = 204;
               } else if (channel == "broken") {
                 res.status = 500;
               } else if (channel == "plain") {
                 res.status = 302;
                 // A step down from HTTPS to plain HTTP, which the updater has to refuse with an
                 // io error.
                 res.set_header("Location", "http://updates.kestro.example/x");
               } else {
                 res.set_content(R"({"release":{"version":"2.5.0"}})", "application/json");
               }
             });
  // The server matches routes against the decoded path, so the platform "mac/x" appears here with
  // a real slash. The recorded target keeps the raw form, where it must read mac%2Fx.
  server.get("/updater/update/io.kestro/mac/x/2.4.0",
             HttpServer::status(200, R"({"encoded":true})"));
  server.start();
  net::ScopedSettings scoped(net::Settings{
      test::test_certificates().ca, {{"updates.kestro.example", server.port(), "127.0.0.1"}}});
  const std::string endpoint = fmt::format("https://updates.kestro.example:{}", server.port());

  // The three slashes at the end of the endpoint must go: the target checked below starts with
  // exactly one.
  auto found =
      v3_fetch::fetch_update_v2(endpoint + "///", "io.kestro", "mac", "2.4.0", "stable", true);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ((**found)["release"]["version"], "2.5.0");
  EXPECT_EQ(server.requests().back().target, "/updater/update/io.kestro/mac/2.4.0?channel=stable");
  auto none = v3_fetch::fetch_update_v2(endpoint, "io.kestro", "mac", "2.4.0", "none", true);
  ASSERT_TRUE(none);
  // A 204 is a success without an update, so the result holds an empty optional and not an error.
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(
      v3_fetch::fetch_update_v2(endpoint, "io.kestro", "mac", "2.4.0", "broken", true).error(),
      ResourceError::Io("ZIR updater request failed: 500 Internal Server Error"));
  auto plain = v3_fetch::fetch_update_v2(endpoint, "io.kestro", "mac", "2.4.0", "plain", true);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().kind, ResourceError::Kind::io);
  // With the last argument true the build counts as packaged, and a plain HTTP endpoint is a
  // configuration fault of kind manifest, not a failed request.
  EXPECT_EQ(v3_fetch::fetch_update_v2("http://updates.kestro.example", "io.kestro", "mac", "2.4.0",
                                      "stable", true)
                .error(),
            ResourceError::Manifest("packaged ZIR endpoint must use HTTPS"));
  // Outside input stays inside its own path segment and query value.
  auto encoded = v3_fetch::fetch_update_v2(endpoint, "io.kestro", "mac/x", "2.4.0", "a&b=c", true);
  ASSERT_TRUE(encoded) << encoded.error().message();
  EXPECT_EQ(server.requests().back().target,
            "/updater/update/io.kestro/mac%2Fx/2.4.0?channel=a%26b%3Dc");
}

}  // namespace
}  // namespace vessa::resources
