// Start-up application of the stored document: which builds apply it, and what it changes in
// the process environment.
#include "app/local_custom_config/local_custom_config.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "app_config/context.hpp"
#include "base/env.hpp"
#include "framework/sim/sim.hpp"
#include "local_custom_config/fixture.hpp"
#include "local_custom_config/store.hpp"
#include "support/json_array.hpp"
#include "support/temp_dir.hpp"

namespace vessa::app::local_custom_config {
namespace {

namespace lcc = vessa::local_custom_config;
namespace fw = vessa::framework;
using lcc::test::override_entry;
using nlohmann::json;

// The backend half of the sim pair is moved into the builder and the driver half is dropped on
// return, because these tests call initialize directly and invoke nothing through a window. The
// checks are EXPECT because ASSERT only compiles in functions that return void.
std::unique_ptr<fw::App> make_app() {
  auto pair = fw::sim::make();
  fw::Builder builder(std::move(pair.backend));
  auto context = app_config::make_context();
  EXPECT_TRUE(context);
  auto built = builder.build(std::move(*context));
  EXPECT_TRUE(built) << built.error();
  return std::move(*built);
}

// The environment and number passed to config_path must match what start-up looks for under the
// staging build, or each stored document would read as missing.
void store(const std::filesystem::path& user_data, const std::string& bytes) {
  auto path =
      lcc::store::config_path(user_data, lcc::model::LocalCustomConfigEnvironment::staging, 2);
  // An output stream does not create folders, so the parent path has to exist first.
  std::filesystem::create_directories(path.parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // initialize reads the file.
  std::ofstream(path, std::ios::binary) << bytes;
}

// Only the overrides are replaced; the remaining fields come from the fixture document, so a row
// can fail only for what its overrides say.
std::string with(json overrides) {
  auto doc = lcc::test::document();
  doc["overrides"] = std::move(overrides);
  return doc.dump();
}
// A braced list is the list of overrides, also with one element.
std::string with(std::initializer_list<json> overrides) {
  return with(vessa::test::json_array(overrides));
}

// An empty optional means the variable is not set at all, which is a different result from a
// variable set to an empty text.
struct Vars {
  std::optional<std::string> front, native, explicit_front, onboarding;
  bool operator==(const Vars&) const = default;
};

// The values are matched to the fields of Vars by position, so the order here must follow the
// declaration there.
Vars now() {
  return {base::env::get("FRONT_URL"), base::env::get("KESTRO_VESSA_NATIVE_LOCAL_CUSTOM_FRONT"),
          base::env::get("KESTRO_VESSA_EXPLICIT_FRONT_URL"), base::env::get("ONBOARDING_URL")};
}

std::string show(const Vars& v) {
  auto o = [](const std::optional<std::string>& s) {
    return s ? "\"" + *s + "\"" : std::string("unset");
  };
  return o(v.front) + " " + o(v.native) + " " + o(v.explicit_front) + " " + o(v.onboarding);
}

constexpr const char* kFront = "https://app.kestro.example/io.kestro/";

// Each row gets its own directory, environment and application, since initialize changes
// process-wide variables and leaves a runtime in the application's state.
TEST(Initialize, BuildsAndStoredDocuments) {
  struct Row {
    const char* name;
    bool packaged;
    // Unset stands for a binary with no compiled environment. The value " Staging " in the table
    // shows that case and surrounding blanks do not matter.
    std::optional<std::string> build_env;
    std::optional<std::string> stored;
    std::string outcome;  // "inactive", "active", or an error text
    Vars after;
    // Stays empty in the inactive rows, where there is no runtime to ask for a status.
    std::string boot_status;
  };
  // A target appears once in a valid document, so only one app:front is ever there.
  const auto loopback = with({override_entry("app:front", "http://LOCALHOST:5173/app"),
                              override_entry("slot:a", "http://127.0.0.1:9/")});
  // An HTTPS front differs from a loopback one in its effect: both set the native flag, but only
  // this one also removes the explicit flag.
  const auto https = with({override_entry("app:front", "https://staging.kestro.example/x/")});
  // The last argument turns the entry off. The document still loads and becomes the active
  // configuration, yet no variable changes.
  const auto disabled = with({override_entry("app:front", "http://localhost:1/", false)});
  // Before each row: FRONT_URL kFront, both flags "1", no ONBOARDING_URL.
  const Vars untouched{kFront, std::nullopt, "1", std::nullopt};
  // The native flag starts as "1" in each row but is unset in the untouched result: initialize
  // clears it even for builds it declares inactive, and it comes back only when a front override
  // is applied. A flag inherited from the parent process therefore does not survive.
  const std::vector<Row> rows = {
      {"production build", true, "production", loopback, "inactive", untouched, ""},
      {"development build", true, "development", loopback, "inactive", untouched, ""},
      {"staging run unpackaged", false, "staging", loopback, "inactive", untouched, ""},
      {"no compiled environment", true, std::nullopt, loopback, "inactive", untouched, ""},
      {"nothing stored", true, " Staging ", std::nullopt, "active", untouched, "missing"},
      {"invalid document", true, "staging", "{}", "active", untouched, "invalid"},
      {"disabled front changes nothing", true, "staging", disabled, "active", untouched, "loaded"},
      {"loopback front",
       true,
       "staging",
       loopback,
       "active",
       {"http://LOCALHOST:5173/app", "1", "1", std::nullopt},
       "loaded"},
      {"HTTPS front removes the explicit flag",
       true,
       "staging",
       https,
       "active",
       {"https://staging.kestro.example/x/", "1", std::nullopt, std::nullopt},
       "loaded"},
  };
  for (const auto& row : rows) {
    // Declared before the environment and the application, so the directory is destroyed last,
    // after everything that points into it.
    vessa::test::TempDir dir;
    if (row.stored) store(dir.path(), *row.stored);
    base::env::ScopedOverride env;
    // All the variables under test are given a known state, so the result does not depend on the
    // shell that starts the tests.
    env.set("FRONT_URL", kFront)
        .set("KESTRO_VESSA_NATIVE_LOCAL_CUSTOM_FRONT", "1")
        .set("KESTRO_VESSA_EXPLICIT_FRONT_URL", "1")
        .set("ONBOARDING_URL", std::nullopt)
        .set("KESTRO_USER_DATA_DIR", dir.path().string());
    auto build = lcc::test::staging_build();
    build.current_env = row.build_env;
    auto app = make_app();
    auto outcome = initialize(*app, row.packaged, build);
    // Must be fatal, because the next line dereferences the outcome.
    ASSERT_TRUE(outcome) << row.name << ": " << outcome.error();
    EXPECT_EQ(*outcome == Outcome::active ? "active" : "inactive", row.outcome) << row.name;
    EXPECT_EQ(show(now()), show(row.after)) << row.name;
    // The runtime is put into the application's state only by an active start-up, so a null
    // pointer here is the expected result for inactive builds.
    auto runtime = app->state<lcc::SharedLocalCustomConfigRuntime>();
    EXPECT_EQ(runtime != nullptr, row.outcome == "active") << row.name;
    if (runtime) {
      auto guard = runtime->lock();
      ASSERT_TRUE(guard);
      auto state = (*guard)->get_state();
      EXPECT_EQ(lcc::store::to_string(state.boot.status), row.boot_status) << row.name;
      // A missing or invalid document still leaves start-up active, but with no active
      // configuration.
      EXPECT_EQ(state.active_config.has_value(), row.boot_status == "loaded") << row.name;
      // Documents are judged against the front as start-up found it, not the applied override.
      EXPECT_EQ((*guard)->front_origin(), "https://app.kestro.example") << row.name;
    }
  }
}

// The capital letter in the path and the query must come through unchanged, which a parse and
// rewrite of the address could alter. FRONT_URL is compared too, to show that an onboarding
// override leaves the front alone.
TEST(Initialize, OnboardingOverrideIsSetAsStored) {
  vessa::test::TempDir dir;
  store(dir.path(),
        with({override_entry("app:onboarding", "https://app.kestro.example/Onboarding?x=1")}));
  base::env::ScopedOverride env;
  env.set("FRONT_URL", kFront)
      .set("ONBOARDING_URL", std::nullopt)
      .set("KESTRO_USER_DATA_DIR", dir.path().string());
  auto app = make_app();
  ASSERT_TRUE(initialize(*app, true, lcc::test::staging_build()));
  EXPECT_EQ(base::env::get("ONBOARDING_URL"), "https://app.kestro.example/Onboarding?x=1");
  EXPECT_EQ(base::env::get("FRONT_URL"), kFront);
}

TEST(Initialize, Failures) {
  auto build = lcc::test::staging_build();
  {
    base::env::ScopedOverride env;
    // An empty directory value is treated like a missing one. The flag is set so the last check
    // can show that it is cleared before the directory is looked at, and stays cleared when
    // start-up fails.
    env.set("KESTRO_USER_DATA_DIR", "").set("KESTRO_VESSA_NATIVE_LOCAL_CUSTOM_FRONT", "1");
    auto app = make_app();
    auto outcome = initialize(*app, true, build);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "KESTRO_USER_DATA_DIR is required for local custom resources");
    EXPECT_EQ(base::env::get("KESTRO_VESSA_NATIVE_LOCAL_CUSTOM_FRONT"), std::nullopt);
  }
  {
    // A second start-up in the same application finds the runtime already managed; the
    // environment changes of this start-up stay.
    vessa::test::TempDir dir;
    store(dir.path(), with({override_entry("app:front", "http://localhost:5173/")}));
    base::env::ScopedOverride env;
    env.set("FRONT_URL", kFront).set("KESTRO_USER_DATA_DIR", dir.path().string());
    auto app = make_app();
    ASSERT_TRUE(initialize(*app, true, build));
    // The first start-up has already changed FRONT_URL to the localhost address. Putting kFront
    // back lets the last check prove that the second call wrote the override again before it
    // failed.
    env.set("FRONT_URL", kFront);
    auto again = initialize(*app, true, build);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "local custom config runtime was already managed");
    EXPECT_EQ(base::env::get("FRONT_URL"), "http://localhost:5173/");
  }
  {
    // FRONT_URL unset: documents are judged against the canonical staging front.
    vessa::test::TempDir dir;
    base::env::ScopedOverride env;
    env.set("FRONT_URL", std::nullopt).set("KESTRO_USER_DATA_DIR", dir.path().string());
    auto app = make_app();
    // Nothing is stored here, so start-up succeeds with a missing document and the origin can only
    // come from the fallback.
    ASSERT_TRUE(initialize(*app, true, build));
    auto guard = app->state<lcc::SharedLocalCustomConfigRuntime>()->lock();
    EXPECT_EQ((*guard)->front_origin(), lcc::test::kCanonicalOrigin);
  }
}

}  // namespace
}  // namespace vessa::app::local_custom_config
