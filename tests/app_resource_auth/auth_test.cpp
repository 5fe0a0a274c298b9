// The assigned-key bearer: token rules, the stored records, and the refresh against a loopback
// HTTPS Core API with a store double that the "page" can change mid-request.
#include <functional>
#include <mutex>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app_resource_auth/app_resource_auth.hpp"
#include "crypto/crypto.hpp"
#include "net/net.hpp"
#include "support/http_server.hpp"

namespace vessa::app_resource_auth {
namespace {

using test::HttpServer;

// Covers the life of a bearer token in three layers: the rules for a usable token, the reading of
// stored records, and the refresh that joins them with a request. The helpers build tokens of
// three base64url segments, this one encoding a JSON segment. A refresh reads key and token from
// the store, asks the server for a new token and writes it back only if neither has changed
// meanwhile. The lease it returns can later tell whether its token is still the stored one.
std::string segment(const Json& j) {
  return crypto::base64url_encode(j.dump());
}

// The expiry is taken as JSON, so a test can pass text, a fraction or a huge number as easily as
// valid seconds. The signature is a fixed text, as the rules checked here concern shape and
// claims.
std::string token(const std::string& key, const std::string& computer, Json exp) {
  Json payload = {{"key", key}, {"computerId", computer}, {"exp", exp}};
  return segment({{"alg", "EdDSA"}}) + "." + segment(payload) + "." +
         crypto::base64url_encode("sig");
}

// Token expiry counts in seconds while `now_millis` counts in milliseconds, hence the division.
std::int64_t in_seconds(std::int64_t s) {
  return now_millis() / 1000 + s;
}

// What the Core API answers normally: a token for the key and computer it was asked for.
std::string fresh_reply(const Json& body) {
  return Json{{"jwt", token(body["key"], body["computerId"], in_seconds(3600))}}.dump();
}

// The time is fixed, so the margin can be tested to the second: with 29 s left a token is refused,
// with 31 s it is accepted. The overflow row uses 2^62 seconds, which fits 64 bits but no longer
// does once multiplied by 1000. An expected computer is compared only when one is given, while the
// key has to match in every row.
TEST(Bearer, UsabilityRules) {
  const std::int64_t now = 1'700'000'000'000;
  const std::int64_t exp = now / 1000 + 3600;
  const std::string good = token("k1", "c1", exp);
  const std::vector<std::tuple<const char*, std::string, std::optional<std::string>, bool>> rows = {
      {"good", good, std::nullopt, true},
      {"good with computer", good, std::string("c1"), true},
      {"other computer", good, std::string("c2"), false},
      {"other key", token("k2", "c1", exp), std::nullopt, false},
      {"exp with fraction", token("k1", "c1", static_cast<double>(exp) + 0.5), std::nullopt, false},
      {"exp as text", token("k1", "c1", std::to_string(exp)), std::nullopt, false},
      {"expires within 30 s", token("k1", "c1", now / 1000 + 29), std::nullopt, false},
      {"expires in 31 s", token("k1", "c1", now / 1000 + 31), std::nullopt, true},
      {"exp overflowing milliseconds", token("k1", "c1", Json(std::uint64_t(1) << 62)),
       std::nullopt, false},
      {"four segments", good + ".x", std::nullopt, false},
      {"padded segment", good.substr(0, good.find('.')) + "=" + good.substr(good.find('.')),
       std::nullopt, false},
      {"empty signature", good.substr(0, good.rfind('.') + 1), std::nullopt, false},
      {"key with a space", token("k1 ", "c1", exp), std::nullopt, false},
      {"too long", good + std::string(16385, 'a'), std::nullopt, false},
  };
  for (const auto& [name, t, computer, usable] : rows) {
    std::optional<std::string_view> c;
    // The view points into the row, which lives through the whole loop, so no copy is needed.
    if (computer) c = *computer;
    EXPECT_EQ(usable_bearer(t, "k1", c, now), usable) << name;
  }
  // The computer claim is required even when the caller expects no particular computer.
  Json no_computer = {{"key", "k1"}, {"exp", exp}};
  EXPECT_FALSE(
      usable_bearer(segment({}) + "." + segment(no_computer) + ".c2ln", "k1", std::nullopt, now));
  // At the largest possible time, adding a margin would overflow, and the answer must still be no.
  EXPECT_FALSE(usable_bearer(good, "k1", std::nullopt, std::numeric_limits<std::int64_t>::max()));
}

TEST(Bearer, StoredRecords) {
  auto context =
      restored_auth_context(Json(R"({"id":"k1"})"), Json{{"accessToken", "t"}, {"x", 1}});
  // The key was stored as the JSON text of an object and the token as an object; both forms are
  // read.
  ASSERT_TRUE(context);
  EXPECT_EQ(context->key_id, "k1");
  EXPECT_EQ(context->access_token, "t");
  // The whole record is kept along with fields that are not understood, so a refresh can replace
  // the token without losing them.
  EXPECT_EQ((*context->token_record)["x"], 1);
  EXPECT_FALSE(restored_auth_context(Json{{"id", "k1 "}}, nullptr));
  EXPECT_FALSE(restored_auth_context(Json("not json"), nullptr));
  EXPECT_FALSE(restored_auth_context(nullptr, nullptr));
  auto long_token =
      restored_auth_context(Json{{"id", "k1"}}, Json{{"accessToken", std::string(16385, 'a')}});
  // An oversized token costs only itself: the key is still restored and can be used to ask for a
  // new one.
  EXPECT_FALSE(long_token->access_token);
}

// The key-value store double: one map, the page's writes through `page_set`.
class Store : public AuthStore {
 public:
  Status ensure_storage_namespace_imported(std::string_view) override {
    if (fail_import) return fail("storage lock poisoned");
    return ok();
  }
  Result<Json> storage_value(std::string_view storage, std::string_view item) override {
    std::lock_guard g(mutex);
    auto it = items.find(fmt::format("{}::{}", storage, item));
    // A missing item is a successful null, not an error, as when nobody is signed in.
    return it == items.end() ? Json(nullptr) : it->second;
  }
  // Compares key and token and writes under a single lock, so no page write can slip in between.
  // False means that one of them changed since it was read, while an error means that the write
  // itself failed; the refresh treats the two differently.
  Result<bool> compare_and_set_common_auth_token(const Json& key, const Json& token,
                                                 const Json& next) override {
    std::lock_guard g(mutex);
    if (fail_write) return fail("persist failed");
    // Counts first because `operator[]` would insert the missing key; an absent entry compares as
    // null, just as `storage_value` reports it.
    auto value = [&](const char* k) { return items.count(k) ? items[k] : Json(nullptr); };
    if (value("common::auth.key") != key || value("common::auth.token") != token) return false;
    items["common::auth.token"] = next;
    return true;
  }
  // Takes the lock because it is also called from the server's thread while a refresh is running.
  void page_set(const std::string& key, Json value) {
    std::lock_guard g(mutex);
    items[key] = std::move(value);
  }

  std::mutex mutex;
  std::map<std::string, Json> items;
  bool fail_import = false;
  bool fail_write = false;
};

class Identity : public ComputerIdentity {
 public:
  std::optional<std::string> encrypted_computer_id_for_api(std::string_view, bool) override {
    ++calls;
    return id;
  }
  std::optional<std::string> id = "encrypted-computer";
  // Lets a test show that the computer was not even looked up.
  int calls = 0;
};

class Refresh : public ::testing::Test {
 protected:
  void SetUp() override {
    server.post("/base/v1/auth/key", [this](const httplib::Request& req, httplib::Response& res) {
      std::function<void()> during;
      {
        std::lock_guard g(mutex);
        // Copied under the lock and run after it is released, so the callback does not hold up the
        // fixture's mutex. It runs before the handler returns, while the client is still waiting
        // for its answer, which is the moment a page change has to hit.
        during = on_request;
        res.status = status;
        res.set_content(reply(Json::parse(req.body)), "application/json");
      }
      if (during) during();
    });
    // The port is known only once the server runs, and the settings below need it.
    server.start();
    // Sends the public-looking host name to the loopback server and trusts its test certificate,
    // so the refresh goes through real HTTPS.
    scoped.emplace(net::Settings{test::test_certificates().ca,
                                 {{"api.kestro.example", server.port(), "127.0.0.1"}}});
    store.page_set("common::auth.key", Json{{"id", "k1"}});
  }
  // The default ends in two slashes on purpose: the request path is still expected to be
  // `/base/v1/auth/key`.
  std::string base(const std::string& path = "/base//") const {
    return fmt::format("https://api.kestro.example:{}{}", server.port(), path);
  }
  std::optional<AppResourceAuthLease> refresh(const std::string& b) {
    return refresh_restored_app_resource_bearer(b, true, store, identity);
  }

  HttpServer server{HttpServer::Scheme::https};
  std::optional<net::ScopedSettings> scoped;
  Store store;
  Identity identity;
  std::mutex mutex;
  int status = 200;
  std::function<std::string(const Json&)> reply = fresh_reply;
  std::function<void()> on_request;
};

TEST_F(Refresh, NoStoredKeyMakesNoRequest) {
  // Removes the key that the set-up stored, so the refresh has to stop before it looks up the
  // computer or opens a connection.
  store.items.clear();
  EXPECT_FALSE(refresh(base()));
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(identity.calls, 0);
}

TEST_F(Refresh, ANewTokenIsStoredAsAnObjectAndBecomesTheBearer) {
  // Stored as the JSON text of an object, with a token that expires in 20 s.
  store.page_set("common::auth.key", Json(R"({"id":"k1"})"));
  // With 20 s left the old token is inside the 30 s margin and could not serve as a fallback. The
  // extra field is there to see whether it survives the update.
  store.page_set(
      "common::auth.token",
      Json(Json{{"accessToken", token("k1", "old", in_seconds(20))}, {"refresh", "r"}}.dump()));
  auto lease = refresh(base());
  ASSERT_TRUE(lease);
  ASSERT_EQ(server.request_count(), 1u);
  auto request = server.requests()[0];
  EXPECT_EQ(request.path, "/base/v1/auth/key");
  // JSON objects are written with sorted keys, so the body can be compared as text.
  EXPECT_EQ(request.body, R"({"computerId":"encrypted-computer","key":"k1"})");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  // The old token is not sent along; the request identifies itself by key and computer only.
  EXPECT_EQ(request.header("Authorization"), "");
  const Json stored = store.items["common::auth.token"];
  // The record went in as text and comes out as an object, with its other field kept and only the
  // token replaced.
  ASSERT_TRUE(stored.is_object());
  EXPECT_EQ(stored["refresh"], "r");
  EXPECT_EQ(stored["accessToken"], lease->bearer());
  EXPECT_TRUE(lease->is_current());
  store.page_set("common::auth.token", Json{{"accessToken", "logged-out"}});
  // The lease looks at the store again on each question, so a sign-out shows without the lease
  // being told.
  EXPECT_FALSE(lease->is_current());
}

TEST_F(Refresh, OutcomesByReply) {
  // An hour is left, so this token is usable as a fallback. It names computer `c0` and not the
  // identity's, so keeping it does not depend on a matching computer.
  const std::string stored = token("k1", "c0", in_seconds(3600));
  struct Row {
    const char* name;
    int status;
    std::function<std::string(const Json&)> reply;
    std::optional<std::string> expected;  // the bearer, "<new>" for a fresh one
  };
  // The rows form three groups. A server error or a body that cannot be read says nothing about
  // the key, so the stored token is kept. A 401, 403 or 404 refuses the key, and nothing is
  // returned. A readable answer without a token for the key and computer asked for gives nothing
  // either. The size row is one byte over 64 KiB.
  const std::vector<Row> rows = {
      {"500 keeps the stored token", 500, [](const Json&) { return std::string("{}"); }, stored},
      {"401 drops it", 401, [](const Json&) { return std::string("{}"); }, std::nullopt},
      {"403 drops it", 403, [](const Json&) { return std::string("{}"); }, std::nullopt},
      {"404 drops it", 404, [](const Json&) { return std::string("{}"); }, std::nullopt},
      {"not JSON keeps it", 200, [](const Json&) { return std::string("<html>"); }, stored},
      {"too large keeps it", 200, [](const Json&) { return std::string(65537, ' '); }, stored},
      {"other computer id: none", 200,
       [](const Json& b) {
         return Json{{"jwt", token(b["key"], "someone-else", in_seconds(3600))}}.dump();
       },
       std::nullopt},
      {"other key: none", 200,
       [](const Json& b) {
         return Json{{"jwt", token("k2", b["computerId"], in_seconds(3600))}}.dump();
       },
       std::nullopt},
      {"no jwt: none", 200, [](const Json&) { return std::string("{}"); }, std::nullopt},
      {"fresh token", 200, fresh_reply, std::string("<new>")},
  };
  for (const auto& row : rows) {
    // Stored again for each row, because an earlier one may have replaced it.
    store.page_set("common::auth.token", Json{{"accessToken", stored}});
    {
      // The handler reads both fields on the server's thread under the same lock.
      std::lock_guard g(mutex);
      status = row.status;
      reply = row.reply;
    }
    auto lease = refresh(base());
    if (!row.expected) {
      EXPECT_FALSE(lease) << row.name;
    } else if (*row.expected == "<new>") {
      ASSERT_TRUE(lease) << row.name;
      // The two cannot be equal by chance: the new token names the identity's computer, the stored
      // one `c0`.
      EXPECT_NE(lease->bearer(), stored) << row.name;
    } else {
      ASSERT_TRUE(lease) << row.name;
      EXPECT_EQ(lease->bearer(), *row.expected) << row.name;
    }
  }
}

TEST_F(Refresh, UnusableBaseUrlsKeepTheStoredTokenWithoutARequest) {
  const std::string stored = token("k1", "c0", in_seconds(3600));
  store.page_set("common::auth.token", Json{{"accessToken", stored}});
  // A query, user details in the URL, plain HTTP and text that is no URL are each refused before
  // any connection; the stored token still serves.
  for (const std::string& b :
       {base("/?q=1"), fmt::format("https://u:p@api.kestro.example:{}/", server.port()),
        fmt::format("http://api.kestro.example:{}/", server.port()), std::string("not a url")}) {
    auto lease = refresh(b);
    ASSERT_TRUE(lease) << b;
    EXPECT_EQ(lease->bearer(), stored);
  }
  EXPECT_EQ(server.request_count(), 0u);
  // Without a computer id no request can be made, so the stored token is used as well.
  identity.id.reset();
  EXPECT_EQ(refresh(base())->bearer(), stored);
  // If the storage cannot be imported, its contents cannot be relied on, and even a token that is
  // usable is not returned.
  store.fail_import = true;
  EXPECT_FALSE(refresh(base()));
}

TEST_F(Refresh, APageChangeDuringTheRequestWins) {
  store.page_set("common::auth.token", Json{{"accessToken", "t0"}});
  const Json page_token = {{"accessToken", token("k1", "page", in_seconds(7200))}};
  // Runs between the read and the write of the refresh, so the compare finds another token than
  // the one it started from.
  on_request = [&] { store.page_set("common::auth.token", page_token); };
  // The server's token is dropped, and the page's is not returned in its place although it is
  // usable; the caller gets nothing this time.
  EXPECT_FALSE(refresh(base()));
  EXPECT_EQ(store.items["common::auth.token"], page_token);
}

TEST_F(Refresh, AFailedWriteKeepsTheCurrentToken) {
  const std::string stored = token("k1", "c0", in_seconds(3600));
  store.page_set("common::auth.token", Json{{"accessToken", stored}});
  // An error, unlike a lost comparison, does not mean that the stored token changed, so it remains
  // the bearer; the new one is not handed out because it was never saved.
  store.fail_write = true;
  auto lease = refresh(base("/base"));
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->bearer(), stored);
}

}  // namespace
}  // namespace vessa::app_resource_auth
