/*
 * Checks the gates that decide whether a calling window may run a restricted command, comparing
 * each reply with its exact text. A test pairs a window label with a page result, hands both to a
 * gate together with the build settings, and flattens the returned status to a string. The
 * configured front comes from the environment fixture, and the compiled side from the build
 * settings. Several tests change one of these between assertions, and the change stays in force
 * for the assertions that follow, so their order matters.
 */
#include "app_authority/gates.hpp"

#include <gtest/gtest.h>

#include "app_authority/authority_fixture.hpp"

namespace aa = vessa::app_authority;
using vessa::test::AuthorityEnv;
using vessa::test::test_build;
using vessa::url::Url;

namespace {

// The parse result is stored whole, so a page text that does not parse reaches the gate as an
// error and does not stop the test here.
aa::CallingWindow window(std::string label, std::string page) {
  return {std::move(label), Url::parse(page)};
}

// A window whose page URL could not be read: the label gate decides first.
aa::CallingWindow unreadable(std::string label, std::string error = "web view is gone") {
  // The error text doubles as a probe: when it comes back from a gate, that gate has passed the
  // label and tried to read the page.
  return {std::move(label), vessa::Result<Url>(vessa::fail(error))};
}

// Success and refusal share one string, so a single comparison covers both the outcome and the
// wording. The error is read only when the status holds one.
std::string text(const vessa::Status& status) {
  return status ? "ok" : status.error();
}

// The path counts as well as the host: the origin checks ignore it, but the migration-setup and
// Dev page routes are expected below /io.kestro/.
constexpr const char* kFront = "https://app.kestro.example/io.kestro/";

// A packaged production shell on its compiled front.
struct PackagedFront : testing::Test {
  // GoogleTest builds a new fixture for each test, so a front or build setting changed in one test
  // does not reach the next. Both members exist before this body runs, with scope constructed
  // first and destroyed last.
  PackagedFront() { scope.packaged(true).front(kFront); }
  AuthorityEnv scope;
  vessa::build_config::BuildSettings build = test_build();
};

}  // namespace

TEST_F(PackagedFront, LabelGateComparesWithCase) {
  // The page is an error in all three calls, so an "ok" here proves that the label alone decides.
  // "Main" and "main " then show that the label is neither case-folded nor trimmed.
  EXPECT_EQ(text(aa::require_command_window(unreadable("main"), "main")), "ok");
  EXPECT_EQ(text(aa::require_command_window(unreadable("Main"), "main")),
            "command is restricted to the main window");
  EXPECT_EQ(text(aa::require_command_window(unreadable("main "), "main")),
            "command is restricted to the main window");
}

// The first rows keep the configured front fixed and vary the window; the later ones vary the
// front and choose a page that leaves the front itself as the reason for refusal.
TEST_F(PackagedFront, MainGateRefusalsInOrder) {
  // Each row fails one check further along; the earlier checks pass.
  EXPECT_EQ(text(aa::require_trusted_main_front_window(unreadable("choice-ring"), build)),
            "command is restricted to the main window");
  // With the label accepted, the stored page error is returned unchanged, with no prefix.
  EXPECT_EQ(text(aa::require_trusted_main_front_window(unreadable("main"), build)),
            "web view is gone");
  // The path equals the front's own path, so only the host differs. A matching path gains nothing.
  EXPECT_EQ(text(aa::require_trusted_main_front_window(
                window("main", "https://evil.example/io.kestro/"), build)),
            "command is restricted to the configured Kestro front origin");
  EXPECT_EQ(text(aa::require_trusted_main_front_window(
                window("main", "vessa://localhost/offline.html"), build)),
            "command is restricted to the configured Kestro front origin")
      << "a built-in page passes the plain command check but not the main-window gate";
  // /home lies outside /io.kestro/ and still passes, because this gate compares origins and leaves
  // the path alone.
  EXPECT_EQ(text(aa::require_trusted_main_front_window(
                window("main", "https://app.kestro.example/home"), build)),
            "ok");

  scope.front("https://vessa.localhost/io.kestro/");
  // The page moves together with the front, so both have the same origin and the comparison
  // between them cannot be what refuses. The refusal comes from the check on the front's host.
  EXPECT_EQ(text(aa::require_trusted_main_front_window(
                window("main", "https://vessa.localhost/io.kestro/"), build)),
            "remote front navigation cannot target a bundled page");

  scope.front("https://other.example/io.kestro/");
  // Page and front agree again; this time the front differs from the origin compiled into the
  // build. A changed runtime setting therefore cannot move a packaged shell to another host.
  EXPECT_EQ(text(aa::require_trusted_main_front_window(
                window("main", "https://other.example/io.kestro/"), build)),
            "Core App Resources FRONT_URL does not match the compiled deployment origin");

  scope.front("https://u@app.kestro.example/io.kestro/");
  // The page has the same scheme, host and port as the front. Only the user name in the configured
  // URL is left to object to.
  EXPECT_EQ(text(aa::require_trusted_main_front_window(
                window("main", "https://app.kestro.example/"), build)),
            "configured front URL is not a trusted HTTP(S) origin");

  scope.front("");
  // A front that cannot be parsed is refused with the parser's own reason behind a fixed prefix.
  EXPECT_EQ(text(aa::require_trusted_main_front_window(
                window("main", "https://app.kestro.example/"), build)),
            "invalid configured front URL: relative URL without a base");
}

// Path and query are free here, as the first call shows. The second has a good page under the
// wrong label, and the third has the right host under http, which is another origin because the
// scheme is part of it.
TEST_F(PackagedFront, OnboardingGateAcceptsAnyPageOfTheFront) {
  EXPECT_EQ(text(aa::require_trusted_onboarding_front_window(
                window("onboarding", "https://app.kestro.example/x/y?z"), build)),
            "ok");
  EXPECT_EQ(text(aa::require_trusted_onboarding_front_window(
                window("main", "https://app.kestro.example/"), build)),
            "command is restricted to the onboarding window");
  EXPECT_EQ(text(aa::require_trusted_onboarding_front_window(
                window("onboarding", "http://app.kestro.example/"), build)),
            "command is restricted to the configured Kestro front origin");
}

// The page must be on the front's origin and its path must be the route. Trailing slashes are
// tolerated, so "migration-setup///" counts as "migration-setup", but a further segment is not. A
// query or fragment refuses the page, even a bare "?" with nothing behind it, so an empty query
// must stay distinct from no query. The APP host with :443 passes because host case and the
// default https port do not change an origin.
TEST_F(PackagedFront, MigrationSetupRoute) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://app.kestro.example/io.kestro/migration-setup", "ok"},
      {"https://app.kestro.example/io.kestro/migration-setup/", "ok"},
      {"https://app.kestro.example/io.kestro/migration-setup///", "ok"},
      {"https://APP.kestro.example:443/io.kestro/migration-setup", "ok"},
      {"https://app.kestro.example/io.kestro/migration-setup?step=2",
       "migration setup command is restricted to its exact route"},
      {"https://app.kestro.example/io.kestro/migration-setup?",
       "migration setup command is restricted to its exact route"},
      {"https://app.kestro.example/io.kestro/migration-setup#done",
       "migration setup command is restricted to its exact route"},
      {"https://app.kestro.example/io.kestro/migration-setup/step",
       "migration setup command is restricted to its exact route"},
      {"https://app.kestro.example/migration-setup",
       "migration setup command is restricted to its exact route"},
      {"https://evil.example/io.kestro/migration-setup",
       "command is restricted to the configured Kestro front origin"},
  };
  for (const auto& [page, expected] : cases) {
    // All rows share this one assertion, so the page is streamed to tell which row failed.
    EXPECT_EQ(text(aa::migration_setup::require_trusted_migration_setup_window(
                  window("migration-setup", page), build)),
              expected)
        << page;
  }
  // The page is the exact route, which leaves the label as the only reason to refuse.
  EXPECT_EQ(text(aa::migration_setup::require_trusted_migration_setup_window(
                window("main", "https://app.kestro.example/io.kestro/migration-setup"), build)),
            "command is restricted to the migration-setup window");

  // FRONT_URL without its trailing slash is normalised before the route is resolved.
  scope.front("https://app.kestro.example/io.kestro");
  // By the usual URL rules, a relative "migration-setup" resolved against "/io.kestro" replaces
  // the last segment and gives "/migration-setup", a path the table above refuses. With the slash
  // added first, the result is "/io.kestro/migration-setup".
  EXPECT_EQ(text(aa::migration_setup::require_trusted_migration_setup_window(
                window("migration-setup", "https://app.kestro.example/io.kestro/migration-setup"),
                build)),
            "ok");
}

// Neither the label nor the origin is examined: the window is called "anything" and a page on
// other.example passes. The path is stricter than the migration-setup route, since one trailing
// slash is enough for a refusal.
TEST_F(PackagedFront, DevPageGate) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://app.kestro.example/io.kestro/local-zerka/dev", "ok"},
      {"https://other.example/io.kestro/local-zerka/dev", "ok"},  // origins are the main gate's job
      {"https://app.kestro.example/io.kestro/local-zerka/dev/",
       "dev migration handover status is restricted to the local Dev page"},
      {"https://app.kestro.example/io.kestro/local-zerka/dev?v=123",
       "dev migration handover status is restricted to the local Dev page"},
      {"https://app.kestro.example/io.kestro/local-zerka/dev#x",
       "dev migration handover status is restricted to the local Dev page"},
      {"https://app.kestro.example/io.kestro/",
       "dev migration handover status is restricted to the local Dev page"},
  };
  for (const auto& [page, expected] : cases) {
    EXPECT_EQ(text(aa::require_dev_migration_handover_dev_page(window("anything", page), build)),
              expected)
        << page;
  }
  // A page that could not be read gives back its own error, not the Dev page refusal.
  EXPECT_EQ(text(aa::require_dev_migration_handover_dev_page(unreadable("main", "no page"), build)),
            "no page");
  scope.front("ftp://app.kestro.example/");
  // This page is not the Dev page either, so the reply shows that the front is examined before the
  // paths are compared.
  EXPECT_EQ(text(aa::require_dev_migration_handover_dev_page(
                window("main", "https://app.kestro.example/"), build)),
            "FRONT_URL must be an HTTP(S) URL with a host");
  scope.front("https://");
  // Here the front fails in the parser, before its scheme or host can be judged, which is why the
  // text carries the "invalid FRONT_URL" prefix.
  EXPECT_EQ(text(aa::require_dev_migration_handover_dev_page(
                window("main", "https://app.kestro.example/"), build)),
            "invalid FRONT_URL: empty host");
}

// The main-window gate comes first, then the environment, then the page. The last row shows the
// first step: a foreign page in a production build gets the origin refusal, not the production
// one.
TEST_F(PackagedFront, ReleaseChannelGate) {
  const char* dev_page = "https://app.kestro.example/io.kestro/local-zerka/dev";
  const char* home = "https://app.kestro.example/io.kestro/";
  struct Case {
    // An absent value is a case of its own, and it counts as production just as a blank one does.
    // The preference is thus open only to a build that names another environment.
    std::optional<std::string> current_env;
    std::string label, page, expected;
  };
  const Case cases[] = {
      {"production", "main", dev_page, "release-channel preference is unavailable in production"},
      {" Production ", "main", dev_page, "release-channel preference is unavailable in production"},
      {"PROD", "main", dev_page, "release-channel preference is unavailable in production"},
      {"  ", "main", dev_page, "release-channel preference is unavailable in production"},
      {std::nullopt, "main", dev_page, "release-channel preference is unavailable in production"},
      {"staging", "main", home, "release-channel preference is restricted to the Kestro DevPage"},
      {"staging", "main", dev_page + std::string("/"),
       "release-channel preference is restricted to the Kestro DevPage"},
      {"staging", "main", dev_page, "ok"},
      {"development", "main", dev_page, "ok"},
      {"staging", "onboarding", dev_page, "command is restricted to the main window"},
      {"production", "main", "https://evil.example/io.kestro/local-zerka/dev",
       "command is restricted to the configured Kestro front origin"},
  };
  for (const auto& c : cases) {
    // Each row overwrites the value of the row before, so nothing has to be reset between them.
    build.current_env = c.current_env;
    EXPECT_EQ(text(aa::require_release_channel_dev_page(window(c.label, c.page), build)),
              c.expected)
        << c.current_env.value_or("<none>") << " " << c.page;
  }
}

// The packaged fixture is not used because it sets a front. Without one, the staging front takes
// its place for the origin check and for the migration-setup route alike, and the app host
// accepted in the tests above becomes foreign.
TEST(Gates, UnsetFrontUrlMeasuresAgainstCanonicalStaging) {
  AuthorityEnv scope;  // unpackaged debug build, FRONT_URL unset
  auto build = test_build();
  EXPECT_EQ(text(aa::require_trusted_main_front_window(
                window("main", "https://staging.kestro.example/io.kestro/"), build)),
            "ok");
  EXPECT_EQ(text(aa::require_trusted_main_front_window(
                window("main", "https://app.kestro.example/io.kestro/"), build)),
            "command is restricted to the configured Kestro front origin");
  EXPECT_EQ(
      text(aa::migration_setup::require_trusted_migration_setup_window(
          window("migration-setup", "https://staging.kestro.example/io.kestro/migration-setup/"),
          build)),
      "ok");
}

// A window with no web view has no page: every gate that needs the page refuses with its own text
// instead of failing on the missing page.
TEST_F(PackagedFront, AWindowWithoutAPageIsRefused) {
  // The empty second member is a third state, neither a parsed URL nor a read error, and the gates
  // answer it differently from an error.
  auto bare = [](std::string label) { return aa::CallingWindow{std::move(label), {}}; };
  struct Case {
    const char* gate;
    // Wrapping each call in a function without arguments lets gates with different parameter lists
    // share one table.
    std::function<vessa::Status()> run;
    const char* expected;
  };
  const Case cases[] = {
      {"main", [&] { return aa::require_trusted_main_front_window(bare("main"), build); },
       "command is restricted to the configured Kestro front origin"},
      {"onboarding",
       [&] { return aa::require_trusted_onboarding_front_window(bare("onboarding"), build); },
       "command is restricted to the configured Kestro front origin"},
      {"dev page", [&] { return aa::require_dev_migration_handover_dev_page(bare("main"), build); },
       "dev migration handover status is restricted to the local Dev page"},
      {"release channel", [&] { return aa::require_release_channel_dev_page(bare("main"), build); },
       "command is restricted to the configured Kestro front origin"},
      {"migration setup",
       [&] {
         return aa::migration_setup::require_trusted_migration_setup_window(bare("migration-setup"),
                                                                            build);
       },
       "command is restricted to the configured Kestro front origin"},
      // The label gate never needs the page.
      {"label", [&] { return aa::require_command_window(bare("main"), "main"); }, "ok"},
  };
  for (const auto& c : cases) {
    // Starting from success means that a gate that throws leaves "ok" behind, which also fails the
    // text comparison in the rows that expect a refusal.
    vessa::Status status = vessa::ok();
    // An exception is recorded as a failure of this row, and the loop goes on to the remaining
    // gates.
    EXPECT_NO_THROW(status = c.run()) << c.gate;
    EXPECT_EQ(text(status), c.expected) << c.gate;
  }
}

TEST_F(PackagedFront, SharedGatesUnderTheTableNames) {
  std::map<std::string, std::function<vessa::Status(const aa::CallingWindow&)>> gates;
  for (auto& gate : aa::shared_gates(build)) gates.emplace(gate.name, gate.check);
  // emplace keeps the first entry when a name occurs twice, so a repeated name lowers the count
  // and is caught here as well as a gate that was dropped.
  ASSERT_EQ(gates.size(), 5u);
  const auto front_main = window("main", "https://app.kestro.example/io.kestro/");
  EXPECT_EQ(text(gates.at("window_main")(front_main)), "ok");
  // One window and page is passed to several gates, so the differing replies come from the gate
  // behind each name. A name absent from the map would make at() throw.
  EXPECT_EQ(text(gates.at("window_onboarding")(front_main)),
            "command is restricted to the onboarding window");
  EXPECT_EQ(text(gates.at("main_front")(front_main)), "ok");
  EXPECT_EQ(text(gates.at("main_front")(window("main", "https://evil.example/"))),
            "command is restricted to the configured Kestro front origin");
  EXPECT_EQ(text(gates.at("migration_setup")(front_main)),
            "command is restricted to the migration-setup window");
  // The page is not the Dev page and the build counts as production. The production refusal wins,
  // so the environment is judged before the page.
  EXPECT_EQ(text(gates.at("release_channel")(front_main)),
            "release-channel preference is unavailable in production");
}

// In UTF-8 these spaces take two and three bytes, so trimming only ASCII blanks would leave them
// attached and the word would not equal "production". The caller is the main window on the Dev
// page, which leaves the environment as the sole ground for refusal.
TEST_F(PackagedFront, ReleaseChannelTrimsUnicodeWhiteSpaceOffTheEnvironmentWord) {
  // No-break and ideographic spaces around the word are white space: still production.
  build.current_env = "\u00a0production\u3000";
  EXPECT_EQ(text(aa::require_release_channel_dev_page(
                window("main", "https://app.kestro.example/io.kestro/local-zerka/dev"), build)),
            "release-channel preference is unavailable in production");
}
