/*
 * Checks who may call which command: the decision depends on the command, the window's label and
 * the page it shows. The RealTable fixture builds the application's own access table, turns a URL
 * into an origin with PageClassifier and puts both to check_call. Capabilities appended at run
 * time go through the same path. The remaining tests take GlobPattern and UrlPattern alone, the
 * latter also against a table of expected results read from the source tree.
 */
#include "framework/access.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "app_config/app_config.hpp"
#include "app_config/context.hpp"
#include "support/paths.hpp"

namespace vessa::framework {
namespace {

// Ends without a slash, so that callers can append a port as well as a path.
std::string front() {
  return "https://" + std::string(app_config::production_front_host());
}

// Only the table-driven test reads admitted. check() ignores it, so the direct calls further down
// pass true even where they expect a refusal.
struct Case {
  std::string command, window, url;
  bool admitted;
};

class RealTable : public ::testing::Test {
 protected:
  // The table is built anew for each test, so a capability appended in one does not reach another.
  // A failed assertion here also keeps the test body from running with a null table.
  void SetUp() override {
    auto built = app_config::make_access_table();
    ASSERT_TRUE(built) << built.error();
    table = std::move(*built);
  }
  // A URL that cannot be classified fails with its own text. The table-driven test compares the
  // refusal text, so a mistyped URL there shows up as a failure instead of passing for a refusal.
  Status check(const Case& c) {
    // Naming the scheme here makes its pages count as local ones, which the cases with that scheme
    // depend on.
    auto origin = PageClassifier({"kestro-local-front"}).classify(c.url);
    if (!origin) return fail("unparsable");
    auto r = table->check_call(c.command, c.window, c.window, *origin);
    if (!r) return fail(r.error());
    return ok();
  }
  std::unique_ptr<CommandAccessTable> table;
};

TEST_F(RealTable, AdmitsAndRefusesByCommandWindowAndPage) {
  const std::string F = front() + "/io.kestro/home";
  const std::string L = "vessa://localhost/offline.html";
  const std::string P = "kestro-local-front://front/index.html";
  // Many neighbouring rows differ in one field only, so a failure points at the rule involved. For
  // example, host_server_request from docked-icon is refused on the front page and admitted on the
  // local one.
  std::vector<Case> cases = {
      {"host_server_request", "main", F, true},
      {"host_server_request", "docked-icon", F, false},
      {"host_server_request", "docked-icon", L, true},
      {"health", "splash", L, false},
      {"health", "splash", F, false},
      {"plugin:event|listen", "splash", L, true},
      {"plugin:window|start_dragging", "splash", L, false},
      {"plugin:notification|is_permission_granted", "splash", L, false},
      {"plugin:window|start_dragging", "choice-ring", L, false},
      {"plugin:window|start_dragging", "docked-icon", L, false},
      {"plugin:window|start_dragging", "main", L, true},
      {"plugin:window|start_dragging", "migration-setup", F, true},
      {"plugin:notification|is_permission_granted", "migration-setup", F, false},
      {"plugin:event|listen", "docked-icon", F, false},
      {"plugin:window|close", "main", L, false},
      {"plugin:window|set_size", "main", F, false},
      {"plugin:dialog|open", "main", L, false},
      {"plugin:notification|notify", "main", L, false},
      {"plugin:global-shortcut|register", "main", F, false},
      // migration-setup: the front may call preload_command and the migration setup commands only.
      {"preload_command", "migration-setup", F, true},
      {"migration_setup_get_state", "migration-setup", F, true},
      {"migration_setup_get_state", "migration-setup", L, false},
      {"preload_command", "migration-setup", L, false},
      {"health", "migration-setup", F, false},
      {"migration_setup_run_step", "main", F, false},
      // host setup: onboarding only, local and front alike.
      {"host_setup_restart", "onboarding", F, true},
      {"host_setup_restart", "onboarding", L, true},
      {"host_setup_restart", "main", F, false},
      {"host_setup_restart", "main", L, false},
      // The front pattern: https, exact host, any port, user info, path, query, fragment.
      {"health", "main", "http://" + std::string(app_config::production_front_host()) + "/", false},
      {"health", "main", "https://sub." + std::string(app_config::production_front_host()) + "/",
       false},
      {"health", "main", "https://evil" + std::string(app_config::production_front_host()) + "/",
       false},
      // A port other than the default is not the front: the pattern names none.
      {"health", "main", front() + ":8443/x?y#z", false},
      {"health", "main", front() + ":443/x?y#z", true},
      {"health", "main",
       "https://user:pw@" + std::string(app_config::production_front_host()) + "/", true},
      {"health", "main", "https://" + std::string(app_config::staging_front_host()) + "/io.kestro/",
       false},
      {"health", "main", "https://example.com/", false},
      // The front proxy scheme counts as local.
      {"health", "main", P, true},
      {"local_custom_config_get", "main", P, false},
      {"local_custom_config_get", "main", F, false},
      {"updater_set_release_channel", "main", L, false},
      {"migration_trigger_dev_electron_handover", "main", L, false},
      {"migration_trigger_dev_electron_handover", "main", F, false},
      // Labels and names match exactly.
      {"health", "Main", L, false},
      {"Health", "main", L, false},
      {"health ", "main", L, false},
      {"health", "quest-unlock", F, true},
      {"health", "other", L, false},
  };
  for (const auto& c : cases) {
    auto r = check(c);
    EXPECT_EQ(r.has_value(), c.admitted) << c.command << " / " << c.window << " / " << c.url;
    // The text names the command alone, whether the window, the page or the command itself was the
    // reason for the refusal.
    if (!r) {
      EXPECT_EQ(r.error(), "Command " + c.command + " not allowed by ACL");
    }
  }
}

// The totals are exact, so adding a command or changing a grant means updating them. They
// complement the single cases by catching a grant that is wider than intended.
TEST_F(RealTable, PerWindowCountsMatchTheGrants) {
  auto count = [&](const std::string& window, const std::string& url) {
    int n = 0;
    for (const auto& c : app_config::commands()) {
      if (check({std::string(c.name), window, url, true})) ++n;
    }
    return n;
  };
  // Any path on the front will do for these grants; the window and the kind of page decide the
  // totals.
  const std::string F = front() + "/";
  const std::string L = "vessa://localhost/index.html";
  EXPECT_EQ(count("main", L), 97);
  EXPECT_EQ(count("main", F), 97);
  // Ten more than the main window gets, on both kinds of page; host_setup_restart is one of the
  // commands admitted here and refused there.
  EXPECT_EQ(count("onboarding", L), 107);
  EXPECT_EQ(count("onboarding", F), 107);
  EXPECT_EQ(count("docked-icon", L), 97);
  EXPECT_EQ(count("docked-icon", F), 0);
  // The reverse of docked-icon: this window has grants for the front page and none for a local
  // page.
  EXPECT_EQ(count("migration-setup", F), 10);
  EXPECT_EQ(count("migration-setup", L), 0);
  // Zero although splash may call plugin:event|listen on this kind of page, which shows that
  // commands() does not list that plugin command.
  EXPECT_EQ(count("splash", L), 0);
}

TEST_F(RealTable, RunTimeCapabilityAdmitsOnlyRemotePagesOfItsPattern) {
  const std::string dev = "http://localhost:5173";
  ASSERT_TRUE(table->append_capability({"local-development-release-channel",
                                        false,
                                        {dev + "/*"},
                                        {"main"},
                                        {},
                                        {"allow-release-channel-dev"}}));
  // The one admitted combination; each of the next three checks changes a single part of it: the
  // window, the port, then the page's origin.
  EXPECT_TRUE(check({"updater_get_release_channel", "main", dev + "/index.html", true}));
  EXPECT_FALSE(check({"updater_get_release_channel", "onboarding", dev + "/index.html", true}));
  EXPECT_FALSE(check({"updater_get_release_channel", "main", "http://localhost:5174/", true}));
  EXPECT_FALSE(
      check({"updater_get_release_channel", "main", "vessa://localhost/index.html", true}));
  // A remote entry never admits a local page, even when its pattern names the page's URL.
  ASSERT_TRUE(table->append_capability({"staging-local-custom-config",
                                        false,
                                        {"kestro-local-front://front/*"},
                                        {"main"},
                                        {},
                                        {"allow-local-custom-config-dev"}}));
  // The classifier treats this scheme as local, so the matching pattern of a remote entry does not
  // help.
  EXPECT_FALSE(check({"local_custom_config_get", "main", "kestro-local-front://front/a", true}));
  // An unknown permission or a bad pattern adds nothing.
  EXPECT_FALSE(
      table->append_capability({"x", false, {dev + "/*"}, {"main"}, {}, {"allow-nothing"}}));
  EXPECT_FALSE(table->append_capability(
      {"x", false, {"no scheme"}, {"main"}, {}, {"allow-dev-migration-status"}}));
  // The page lies within the first rejected entry's pattern and the window is the one it named,
  // yet the command stays refused.
  EXPECT_FALSE(check({"dev_open_setup_preview", "main", dev + "/", true}));
}

// A pattern has to cover the label from start to end: "main" does not match "main2". The range
// [a-m] includes the m, [!m] excludes it, and * also matches an empty label.
TEST(GlobPattern, MatchesWholeLabelsWithCase) {
  struct G {
    const char* pattern;
    const char* label;
    bool match;
  };
  for (const G& g : std::vector<G>{{"main", "main", true},
                                   {"main", "Main", false},
                                   {"main", "main2", false},
                                   {"ma*", "main", true},
                                   {"m?in", "main", true},
                                   {"[a-m]ain", "main", true},
                                   {"[!m]ain", "main", false},
                                   {"*", "", true},
                                   {"*-ring", "choice-ring", true}}) {
    auto p = GlobPattern::parse(g.pattern);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->matches(g.label), g.match) << g.pattern << " " << g.label;
  }
  // An unclosed bracket is a parse error and is not taken as literal text.
  EXPECT_FALSE(GlobPattern::parse("[abc"));
}

TEST(UrlPattern, DefaultsAndComponents) {
  auto p = UrlPattern::parse("https://app.example/*");
  ASSERT_TRUE(p);
  // Dereferences the parsed URL without a check, so the URLs given to it must be valid.
  auto m = [&](const UrlPattern& pat, const char* u) { return pat.matches(*url::Url::parse(u)); };
  EXPECT_TRUE(m(*p, "https://app.example/"));
  // Parsing lower-cases the host and drops 443 as the default port of https, so this equals the
  // plain form. The query and fragment are left open by the pattern.
  EXPECT_TRUE(m(*p, "https://APP.example:443/a/b?c#d"));
  // The host must match to its end; a longer name that merely begins with it is another host.
  EXPECT_FALSE(m(*p, "https://app.example.evil/"));
  // With no path in the pattern, any path and query match.
  auto bare = UrlPattern::parse("https://app.example");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(m(*bare, "https://app.example/any/path?q"));
  // A port in the pattern is required in the URL: the second URL below has the default port of
  // http and is refused.
  auto port = UrlPattern::parse("http://localhost:5173/*");
  ASSERT_TRUE(port);
  EXPECT_TRUE(m(*port, "http://localhost:5173/x"));
  EXPECT_FALSE(m(*port, "http://localhost/x"));
  EXPECT_FALSE(m(*bare, "https://app.example:8443/"));
  // The literal part of the path must match before the wildcard takes the rest.
  auto path = UrlPattern::parse("https://app.example/io.kestro/*");
  EXPECT_TRUE(m(*path, "https://app.example/io.kestro/x"));
  EXPECT_FALSE(m(*path, "https://app.example/other"));
  // Groups are refused when the pattern is parsed, both with a regular expression as here and by
  // name alone as in the last check.
  EXPECT_FALSE(UrlPattern::parse("https://app.example/:id(\\d+)"));
  // ":pw" is a named group in a pattern, not a password.
  EXPECT_FALSE(UrlPattern::parse("https://user:pw@app.example/*"));
  EXPECT_FALSE(UrlPattern::parse("https://app.example/:id"));
}

// The matcher against the URL Pattern standard's reference polyfill, on the table
// tools/urlpattern-oracle writes (ports, case, trailing dots, user information, paths).
TEST(UrlPattern, AgreesWithTheStandardsPolyfill) {
  // The path starts at the source directory, so the test does not depend on where it is run from.
  std::ifstream in(std::string(vessa::test::source_dir()) +
                   "/tools/urlpattern-oracle/oracle.jsonl");
  ASSERT_TRUE(in) << "the oracle table is missing";
  std::string line;
  int rows = 0;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto row = nlohmann::json::parse(line);
    // Each row holds a pattern, a URL and the expected answer. A pattern or URL that fails to
    // parse ends the test at that row, whereas a wrong match is reported and the remaining rows
    // still run.
    auto pattern = UrlPattern::parse(row["pattern"].get<std::string>());
    ASSERT_TRUE(pattern) << line << ": " << pattern.error();
    auto url = url::Url::parse(row["url"].get<std::string>());
    ASSERT_TRUE(url) << line;
    EXPECT_EQ(pattern->matches(*url), row["match"].get<bool>()) << line;
    ++rows;
  }
  // Without this an empty or cut table would pass, since the loop would have little or nothing to
  // compare.
  EXPECT_GT(rows, 100);
}

}  // namespace
}  // namespace vessa::framework
