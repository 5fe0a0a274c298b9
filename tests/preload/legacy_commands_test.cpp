// The legacy updater against a loopback v2 feed with releases signed by the test tree's own
// signer, and the logger's confinement of the page's log path.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/env.hpp"
#include "observability/event_log.hpp"
#include "preload/dispatch.hpp"
#include "resources/fixture.hpp"
#include "resources/resources.hpp"
#include "resources/signature.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace vessa::preload {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A loopback server plays the feed. Each table row sets the next response, makes one updater call,
// and then checks both the request target and the answer. The target carries the application id,
// the running version and the channel; io.kestro is the id used while APP_ID is unset.
TEST(PreloadLegacyUpdater, ChecksTheSignedReleaseOfTheV2Feed) {
  test::resources::NodeSigner signer;
  // Makes the signer's public key the trusted one for the length of the test, so that releases it
  // signed pass verification.
  vessa::resources::ScopedSettings settings(test::resources::test_settings(signer.public_key()));
  const json newer = json::parse(signer.sign({{"version", "2.5.0"}, {"notes", "n"}}));
  const json same = json::parse(signer.sign({{"version", "2.4.0"}}));
  // One field is changed after signing, so the signature no longer covers what the document says.
  // The version is far above the running one: if verification were skipped, the row would report
  // an update.
  json tampered = newer;
  tampered["version"] = "9.9.9";

  test::HttpServer server;
  std::string body;
  int status = 200;
  // The path pattern accepts any version segment, and httplib matches it without the query, so the
  // targets are compared in full further down. The handler reads `status` and `body` by reference
  // when a request arrives, which is why the test changes them between calls.
  server.get("/updater/update/io.kestro/mac/[^/]+",
             [&](const httplib::Request&, httplib::Response& res) {
               res.status = status;
               res.set_content(body, "application/json");
             });
  server.start();
  // The address ends in a slash, yet the targets checked below begin with a single one.
  base::env::ScopedOverride env("KESTRO_ZIR_V2_URL", server.url("/") + "/");
  // VESSA_PACKAGED has to be unset, because a packaged build refuses this plain http feed, as the
  // end of the test shows.
  env.set("APP_ID", std::nullopt)
      .set("KESTRO_APP_VERSION", "2.4.0")
      .set("VESSA_PACKAGED", std::nullopt);

  Namespaces namespaces;
  std::optional<std::string> selected;
  // Reads `selected` at call time. While it holds nullopt, a call without a channel argument asks
  // for stable.
  namespaces.selected_release_channel = [&] { return selected; };

  struct Row {
    const char* name;
    int status;
    json document;  // null: no body
    json args;
    // A null here is what marks a row that must fail, also when `error` is empty.
    json expected;        // the answer, unless `error` is set
    // An empty prefix matches any text: the tampered release must be refused, but its wording is
    // not pinned.
    std::string error;    // a prefix of the error text
    // With its "-vessa" ending: the page says "beta", while the request and the answer say
    // "beta-vessa".
    std::string channel;  // the channel the request asked for
  } rows[] = {
      {"no content",
       204,
       nullptr,
       json::array(),
       {{"available", false}, {"channel", "stable-vessa"}, {"status", "up-to-date"}},
       "",
       "stable-vessa"},
      {"newer release",
       200,
       {{"release", newer}, {"artifact", {{"url", "u"}}}},
       {"beta"},
       {{"artifact", {{"url", "u"}}},
        {"available", true},
        {"channel", "beta-vessa"},
        {"release", newer},
        {"status", "available"}},
       "",
       "beta-vessa"},
      {"same version, no artifact",
       200,
       {{"release", same}},
       {{{"channel", "stable"}}},
       {{"artifact", nullptr},
        {"available", false},
        {"channel", "stable-vessa"},
        {"release", same},
        {"status", "up-to-date"}},
       "",
       "stable-vessa"},
      {"no release",
       200,
       {{"artifact", 1}},
       json::array(),
       nullptr,
       "updater response has no release",
       "stable-vessa"},
      {"tampered release",
       200,
       {{"release", tampered}},
       json::array(),
       nullptr,
       "",
       "stable-vessa"},
  };
  // Availability follows from the versions: 2.5.0 against the running 2.4.0 is an update, 2.4.0
  // against 2.4.0 is up to date. A release that comes without an artifact is answered with an
  // artifact of null.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    status = row.status;
    // Dumping a null document would send the text "null", so the row without a body needs a case
    // of its own.
    body = row.document.is_null() ? "" : row.document.dump();
    std::size_t before = server.request_count();
    Reply answer = dispatch(namespaces, "updater", "checkForUpdates", row.args);
    // One call makes exactly one request, also when its response is then refused. The check has to
    // pass before back() is used on the list of requests.
    ASSERT_EQ(server.request_count(), before + 1);
    EXPECT_EQ(server.requests().back().target,
              "/updater/update/io.kestro/mac/2.4.0?channel=" + row.channel);
    if (row.expected.is_null()) {
      ASSERT_FALSE(answer) << answer->dump();
      EXPECT_EQ(answer.error().substr(0, row.error.size()), row.error);
    } else {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(*answer, row.expected);
    }
  }
  // Without a channel argument the user's selected channel is asked.
  status = 204;
  selected = "beta";
  // The argument 7 is no channel name. It is not refused but treated as if none had been given, so
  // the selected channel applies.
  ASSERT_TRUE(dispatch(namespaces, "updater", "getInfos", {7}));
  EXPECT_EQ(server.requests().back().target,
            "/updater/update/io.kestro/mac/2.4.0?channel=beta-vessa");
  // A running version that is unset or not UTF-8 is the lowest one: the release above is newer.
  status = 200;
  body = json{{"release", same}}.dump();
  for (const std::optional<std::string>& version :
       {std::optional<std::string>(), std::optional<std::string>("\xff")}) {
    // Replaces the value inside the same override: first unset, then a single byte that is not
    // valid UTF-8.
    env.set("KESTRO_APP_VERSION", version);
    Reply answer = dispatch(namespaces, "updater", "checkForUpdates", {"stable"});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["available"], true);
    // The version becomes part of the URL path, so an unusable one is replaced by 0.0.0 before the
    // request is made. The release 2.4.0, up to date in the table above, then counts as newer.
    EXPECT_EQ(server.requests().back().target,
              "/updater/update/io.kestro/mac/0.0.0?channel=stable-vessa");
  }
  // A packaged build refuses a feed that is not HTTPS.
  base::env::ScopedOverride packaged("VESSA_PACKAGED", "TRUE");
  // Taken again here because the loop above has made two more requests.
  std::size_t before = server.request_count();
  // "TRUE" in upper case counts as packaged: the same feed was asked without complaint while the
  // variable was unset.
  EXPECT_FALSE(dispatch(namespaces, "updater", "getInfos", json::array()));
  EXPECT_EQ(server.request_count(), before);
}

// LOG_FILE_PATH places the log in `logs`, and the page may move it only within that directory. The
// effect of a call is read back from observability::current_log_path(), not from the answer, which
// is null on success.
TEST(PreloadLegacyLogger, ThePageLogPathStaysInsideTheRuntimeLogDirectory) {
  test::TempDir dir;
  const fs::path logs = dir / "logs";
  fs::create_directories(logs);
  base::env::ScopedOverride env("LOG_FILE_PATH", (logs / "io.kestro.log").string());
  // The log path is process-wide. This copy is put back after the accepted call and is the
  // reference for the refused ones.
  auto previous = observability::current_log_path();
  ASSERT_TRUE(previous);

  Namespaces namespaces;
  // The mutation check of the renderer file policy refuses the resource root's ancestors.
  const fs::path user_data = logs / "user";
  // The user-data directory lies inside the log directory here, so that its path passes the log
  // confinement and is still refused by the mutation check. With the directory elsewhere the row
  // for it would stop at the first check.
  env.set("KESTRO_USER_DATA_DIR", user_data.string());
  fs::create_directories(user_data);

  // Its parent directory does not exist yet; the call has to create it.
  const fs::path page_log = logs / "page" / "front.log";
  auto set = dispatch(namespaces, "logger", "initLogger", {page_log.string()});
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(*set, nullptr);
  EXPECT_EQ(*observability::current_log_path(), page_log);
  EXPECT_TRUE(fs::is_directory(logs / "page"));
  // Puts the old path back before the refusals, so that the comparison after the loop shows
  // whether one of them changed it.
  ASSERT_TRUE(observability::set_log_path(*previous));

  struct Row {
    json args;
    std::string error;
  } rows[] = {
      {{(dir / "home" / "front.log").string()},
       "logger path must stay inside the runtime log directory"},
      {{(logs / ".." / "escape.log").string()},
       "logger path must stay inside the runtime log directory"},
      {{"relative.log"}, "relative paths are not accepted"},
      {{user_data.string()},
       "Renderer filesystem access may not mutate the resource root or one of its ancestors"},
      {{{"logFilePath", 3}}, "logFilePath must be a string"},
  };
  // The ".." row starts with the log directory as text but leads out of it, so a plain prefix
  // comparison would let it through. A relative path is refused with a message of its own.
  for (const Row& row : rows) {
    auto refused = dispatch(namespaces, "logger", "initLogger", row.args);
    ASSERT_FALSE(refused) << row.args.dump();
    EXPECT_EQ(refused.error(), row.error);
  }
  EXPECT_EQ(*observability::current_log_path(), *previous);
  // A refused path must leave no trace: the parent directory that an accepted call would have made
  // is not there.
  EXPECT_FALSE(fs::exists(dir / "home"));

  // A scoped logger takes the same confinement.
  auto scoped = dispatch(namespaces, "logger", "initScopedLogger",
                         {"panel", (logs / "scoped" / "p.log").string()});
  ASSERT_TRUE(scoped) << scoped.error();
  auto outside =
      dispatch(namespaces, "logger", "initScopedLogger", {"panel", (dir / "x.log").string()});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), "logger path must stay inside the runtime log directory");
}

// The resources namespace answers from the active App Resources document only, and refuses
// every other method by its exact name.
TEST(PreloadLegacyResources, AnswersFromTheActiveDocument) {
  namespace signature = vessa::resources::signature;
  // Declared before `reset`, so the test settings are still in place when the record is emptied at
  // the end.
  vessa::resources::ScopedSettings settings(test::resources::test_settings());
  // The active document is process-wide. It is emptied here in case an earlier test left one, and
  // again by Reset on every way out of the test, a failed ASSERT included.
  signature::reset_active_state_for_testing();
  struct Reset {
    ~Reset() { signature::reset_active_state_for_testing(); }
  } reset;
  const char* methods[] = {"getV2Manifest", "getNativeServiceManifests", "getAdditionalResources"};

  // With no active document these methods are refused with a text that names the method, so a page
  // can tell them from the unknown ones below.
  for (const char* method : methods) {
    auto answer = legacy_commands::resources_command(method, json::array());
    ASSERT_FALSE(answer) << method;
    EXPECT_EQ(answer.error(), std::string("resources.") + method +
                                  " requires the active Core App Resources generation");
  }
  // No document is active here either, yet the text is the one for unknown methods: the name is
  // checked before the document. A wrong case or an empty name is simply unknown.
  for (const char* method : {"getv2manifest", "download", ""}) {
    auto answer = legacy_commands::resources_command(method, json::array());
    ASSERT_FALSE(answer) << method;
    EXPECT_EQ(answer.error(), std::string("resources.") + method + " is not allowlisted");
  }

  // From here on the same calls have a document to answer from.
  ASSERT_TRUE(signature::activate_core_v3_document(
      test::resources::valid_document(), signature::AppResourceResolutionSource::Official));
  auto manifest = legacy_commands::resources_command("getV2Manifest", json::array());
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(*manifest, test::resources::valid_document());
  auto native = legacy_commands::resources_command("getNativeServiceManifests", json::array());
  ASSERT_TRUE(native) << native.error();
  ASSERT_TRUE(native->is_array());
  // The counts here follow from the document that valid_document() builds and from the members the
  // command gives an entry; changing either one means changing them too.
  EXPECT_EQ(native->size(), 12u);
  for (const auto& entry : *native) EXPECT_EQ(entry.size(), 13u) << entry.dump();
  auto additional = legacy_commands::resources_command("getAdditionalResources", json::array());
  ASSERT_TRUE(additional) << additional.error();
  ASSERT_TRUE(additional->is_array());
  EXPECT_EQ(additional->size(), 4u);

  // A failing read of the active record reaches the page as its own text.
  signature::poison_active_state_for_testing();
  auto poisoned = legacy_commands::resources_command("getV2Manifest", json::array());
  ASSERT_FALSE(poisoned);
  // Only one word of the text is pinned. What matters is that it differs from the refusal for a
  // missing document, which would hide the failed read.
  EXPECT_NE(poisoned.error().find("poisoned"), std::string::npos) << poisoned.error();

  // Once the record is emptied the answers stop.
  signature::reset_active_state_for_testing();
  // The reset comes first because the record is still poisoned. The clear that follows must
  // succeed, and after it the methods refuse again as they did at the start.
  ASSERT_TRUE(signature::clear_active_core_v3_document());
  auto cleared = legacy_commands::resources_command("getAdditionalResources", json::array());
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error(),
            "resources.getAdditionalResources requires the active Core App Resources generation");
}

}  // namespace
}  // namespace vessa::preload
