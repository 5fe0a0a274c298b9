// The environment export of the active document.
#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/env.hpp"
#include "resources/environment.hpp"
#include "resources/fixture.hpp"
#include "resources/signature.hpp"
#include "resources/v3_legacy.hpp"

namespace vessa::resources {
namespace {

using signature::AppResourceResolutionSource;
using test::resources::Json;
using test::resources::slots;

// The order is part of the test data: the list built from a full document is compared with these
// names one by one. APP_RESOURCE_RESOLUTION_SOURCE has to stay last, because that comparison drops
// the final element. A name missing here is neither preset in SetUp nor compared by exported().
const std::vector<std::string> kVariables = {"FRONT_URL",
                                             "ONBOARDING_URL",
                                             "STORAGE_ORIGIN",
                                             "COMPUTE_ROUTER_URL",
                                             "COMPUTE_URL",
                                             "HOST_SERVER_URL",
                                             "DAVINCI_DOWNLOAD_URL",
                                             "API_URL",
                                             "KESTRO_CORE_API_CORE_URL",
                                             "KESTRO_CORE_API_FEATURE_URL",
                                             "UPDATER_URL",
                                             "PPRO_DOWNLOAD_URL",
                                             "PPRO_EXTENSION_VERSION",
                                             "COMPUTE_ROUTER_VERSION",
                                             "HOST_SERVER_VERSION",
                                             "AEFT_DOWNLOAD_URL",
                                             "AEFT_VERSION",
                                             "AEFT_EXTENSION_VERSION",
                                             "APP_RESOURCE_ID",
                                             "APP_RESOURCE_RESOLUTION_SOURCE"};

// Fixture whose members are built before SetUp runs and destroyed after TearDown, so the test
// settings cover the reset of the active state at both ends. env is declared after scoped and is
// therefore destroyed first.
class Environment : public ::testing::Test {
 protected:
  void SetUp() override {
    // The active document is process-wide state; without the reset a document activated by an
    // earlier test would reach NoActiveDocumentChangesNothing.
    signature::reset_active_state_for_testing();
    // Every exported name starts from a known earlier value.
    for (const auto& name : kVariables) env.set(name, "earlier");
  }
  void TearDown() override { signature::reset_active_state_for_testing(); }
  // Reads back the current value of each name in kVariables. The result is a map, so comparing two
  // of them says nothing about the order of the writes.
  std::map<std::string, std::string> exported() const {
    std::map<std::string, std::string> out;
    for (const auto& name : kVariables) out[name] = base::env::get_or_empty(name);
    return out;
  }
  void activate(const Json& doc,
                AppResourceResolutionSource source = AppResourceResolutionSource::Official) {
    // A failed ASSERT returns from this helper only. The calling test goes on, and its own checks
    // then fail as well.
    auto a = signature::activate_core_v3_document(doc, source);
    ASSERT_TRUE(a) << a.error().message();
  }

  ScopedSettings scoped{test::resources::test_settings()};
  base::env::ScopedOverride env;
};

TEST_F(Environment, NoActiveDocumentChangesNothing) {
  auto before = exported();
  // Having no document is a success that carries false, not an error, so the result and its value
  // are checked separately.
  auto result = environment::hydrate_current_app_resource_environment();
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  EXPECT_EQ(exported(), before);
}

TEST_F(Environment, EveryVariableOfTheActiveDocumentInOrder) {
  Json doc = test::resources::valid_document();
  slots(doc)["app:front"]["value"] = "https://app.kestro.example";
  activate(doc, AppResourceResolutionSource::AssignedKey);
  auto result = environment::hydrate_current_app_resource_environment();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(*result);
  const std::string s = "https://storage.kestro.example/";
  // Bucket values are joined to the storage origin, so "ppro/3.1.0/manager.zxp" becomes s plus
  // that path, while url values stand alone. The onboarding URL gets no closing slash, unlike the
  // front URL. One router slot feeds both COMPUTE_ROUTER_URL and COMPUTE_URL, and one aeft slot
  // feeds both AEFT versions.
  const std::map<std::string, std::string> expected = {
      {"FRONT_URL", "https://app.kestro.example/"},
      {"ONBOARDING_URL", "https://app.kestro.example/onboarding"},
      {"STORAGE_ORIGIN", "https://storage.kestro.example/"},
      {"COMPUTE_ROUTER_URL", s + "compute-router-native/1.3.0"},
      {"COMPUTE_URL", s + "compute-router-native/1.3.0"},
      {"HOST_SERVER_URL", s + "host-server-native/1.2.0"},
      {"DAVINCI_DOWNLOAD_URL", s + "davinci/2.0.0/plugin.zip"},
      {"API_URL", "https://api.kestro.example/"},
      {"KESTRO_CORE_API_CORE_URL", "https://core-api.kestro.example/"},
      {"KESTRO_CORE_API_FEATURE_URL", "https://feature.kestro.example/"},
      {"UPDATER_URL", "https://updates.kestro.example/"},
      {"PPRO_DOWNLOAD_URL", s + "ppro/3.1.0/manager.zxp"},
      {"PPRO_EXTENSION_VERSION", "3.1.0"},
      {"COMPUTE_ROUTER_VERSION", "1.3.0"},
      {"HOST_SERVER_VERSION", "1.2.0"},
      {"AEFT_DOWNLOAD_URL", s + "aeft/4.0.0/mac.zip"},
      {"AEFT_VERSION", "4.0.0"},
      {"AEFT_EXTENSION_VERSION", "4.0.0"},
      {"APP_RESOURCE_ID", "ar_2024-05-01_12-30_abc1234"},
      {"APP_RESOURCE_RESOLUTION_SOURCE", "assigned-key"}};
  EXPECT_EQ(exported(), expected);

  // The map above cannot show order, so the list builder is run directly on the legacy form of the
  // same document.
  auto legacy = v3_legacy::app_resource_v3_legacy_document(doc, true);
  auto list = environment::dev_override_environment(*legacy);
  ASSERT_TRUE(list);
  std::vector<std::string> order;
  for (const auto& [name, value] : *list) order.push_back(name);
  // The last name is left out because the resolution source comes from the activation, not from
  // the document. The list thus has 19 names.
  EXPECT_EQ(order, std::vector<std::string>(kVariables.begin(), kVariables.end() - 1));
}

TEST_F(Environment, SourceObjectRules) {
  // The list builder over hand-made source objects: skipped members keep earlier values.
  const Json base = {{"front", {{"url", " https://f.kestro.example/app "}}},
                     {"hostServer", {{"url", "https://h.kestro.example/"}, {"version", " 1.0.0 "}}},
                     {"id", "ar_x"}};
  struct Row {
    const char* name;
    std::function<void(Json&)> mutate;
    std::string expected;  // error text, or "ok"
  };
  // Rows marked "ok" check only that the builder succeeds; the values it gives are compared after
  // the loop. The NUL row passes an explicit length of 2, since a plain literal would end at the
  // NUL and leave a valid "1".
  const std::vector<Row> rows = {
      {"trimmed values", [](Json&) {}, "ok"},
      {"version of 129 bytes", [](Json& j) { j["hostServer"]["version"] = std::string(129, '1'); },
       "HOST_SERVER_VERSION is invalid"},
      {"version with a tab", [](Json& j) { j["hostServer"]["version"] = "1.0\t.0"; },
       "HOST_SERVER_VERSION is invalid"},
      {"URL with credentials",
       [](Json& j) { j["hostServer"]["url"] = "https://u:p@h.kestro.example/"; },
       "HOST_SERVER_URL must be an HTTP(S) URL without credentials"},
      {"aeft entry without version",
       [](Json& j) {
         // The element whose id names macOS is the one read. "other" lacks a url as well, yet the
         // error speaks of the version, which is what the second element lacks.
         j["aeft"] = Json::array(
             {{{"id", "other"}}, {{"id", "x-macos-universal"}, {"url", "https://a.example/"}}});
       },
       "AEFT_VERSION is missing"},
      {"aeft entry without url",
       [](Json& j) {
         j["aeft"] = Json::array({{{"id", "x-macos-universal"}, {"version", "1"}}});
       },
       "AEFT_DOWNLOAD_URL is missing"},
      {"aeft without a macOS element",
       [](Json& j) {
         // With no macOS element the AEFT names are skipped, which is not an error.
         j["aeft"] = Json::array({{{"id", "win"}}});
       },
       "ok"},
      {"unsafe id", [](Json& j) { j["id"] = "ar x"; },
       "app resource id contains unsafe characters"},
      {"NUL in a value", [](Json& j) { j["hostServer"]["version"] = std::string("1\0", 2); },
       "HOST_SERVER_VERSION is invalid"},
  };
  for (const auto& row : rows) {
    // Each row changes its own copy, so a mutation cannot carry over into the next row.
    Json source = base;
    row.mutate(source);
    auto list = environment::dev_override_environment(source);
    if (row.expected == "ok") {
      ASSERT_TRUE(list) << row.name << ": " << list.error().text;
    } else {
      ASSERT_FALSE(list) << row.name;
      EXPECT_EQ(list.error(), ResourceError::Manifest(row.expected)) << row.name;
    }
  }
  auto list = environment::dev_override_environment(base);
  const environment::EnvironmentList expected = {{"FRONT_URL", "https://f.kestro.example/app/"},
                                                 {"HOST_SERVER_URL", "https://h.kestro.example/"},
                                                 {"HOST_SERVER_VERSION", "1.0.0"},
                                                 {"APP_RESOURCE_ID", "ar_x"}};
  EXPECT_EQ(*list, expected);
}

TEST_F(Environment, AFailureFoundLastLeavesEveryVariableAsItWas) {
  // The After Effects version is the last value checked: every URL and version before it has
  // passed, and still nothing may be written.
  Json doc = test::resources::valid_document();
  // The version is 133 bytes long, 3 plus 130 zeros, and is made only of digits and a dot, so its
  // length is what gets it refused. Activation still accepts the document, which leaves the
  // failure to the export.
  slots(doc)["adobe:aeft:darwin:aeft-macos-universal"]["version"] = "4.0" + std::string(130, '0');
  activate(doc);
  auto before = exported();
  auto result = environment::hydrate_current_app_resource_environment();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ResourceError::Manifest("AEFT_VERSION is invalid"));
  EXPECT_EQ(exported(), before);
}

TEST_F(Environment, WritesHappenUnderOneLockOfTheEnvironmentMap) {
  // A reader holding the map's lock sees either none or all of the document's values.
  activate(test::resources::valid_document());
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      // The two names compared are the first and the last of kVariables. If one has changed from
      // "earlier" and the other has not, the reader has seen a half-written document.
      base::env::with_locked([&](base::env::Snapshot& map) {
        bool front = map["FRONT_URL"] != "earlier";
        bool last = map["APP_RESOURCE_RESOLUTION_SOURCE"] != "earlier";
        if (front != last) ++torn;
        return 0;
      });
    }
  });
  auto result = environment::hydrate_current_app_resource_environment();
  // The reader is stopped and joined before the first ASSERT. An early return with the thread
  // still joinable would end the whole process through std::terminate.
  stop = true;
  reader.join();
  ASSERT_TRUE(result);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(base::env::get_or_empty("APP_RESOURCE_RESOLUTION_SOURCE"), "official");
}

TEST_F(Environment, AppVersion) {
  auto s = test::resources::test_settings();
  s.app_version = " 2.4.0\n";
  // This local object replaces the fixture's settings for the rest of the test and is destroyed
  // before them, so the two nest properly.
  ScopedSettings padded(s);
  EXPECT_EQ(environment::current_app_version(), "2.4.0");
}

}  // namespace
}  // namespace vessa::resources
