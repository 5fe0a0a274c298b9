/*
 * Checks which page URLs may issue app commands: the shell's built-in pages, and pages on the
 * front that the build and environment settle on. Tables drive most of it, each row joining a page
 * with packaging, build and front settings and an exact reply. In the ordinary mode a built-in
 * page is accepted even when the front is unusable, while in the local custom front mode the front
 * alone decides. The last test takes the configured front as plain text and needs no environment.
 */
#include "app_authority/renderer.hpp"

#include <gtest/gtest.h>

#include "app_authority/authority_fixture.hpp"

namespace aa = vessa::app_authority;
using vessa::test::AuthorityEnv;
using vessa::test::test_build;
using vessa::url::Url;

namespace {

// A page that does not parse gets a prefix of its own, so a typing slip in a table row cannot pass
// for a refusal by the code under test.
std::string check(const std::string& page, const vessa::build_config::BuildSettings& build) {
  auto parsed = Url::parse(page);
  if (!parsed) return "unparsable page " + parsed.error();
  auto status = aa::require_authorized_renderer_url(*parsed, build);
  return status ? "ok" : status.error();
}

constexpr const char* kRefused = "app command is restricted to the active Kestro front origin";

}  // namespace

// Under the vessa scheme the host must be localhost, with no port and no credentials; under http
// or https it must be vessa.localhost on the scheme's default port. So https with :443 passes,
// while http with :443 fails because the default there is 80. The vessa scheme has no default port
// to drop, so :80 counts as a port and refuses the page. Host case does not matter, and the path
// does not either.
TEST(RendererUrl, BuiltInPages) {
  const std::pair<const char*, bool> cases[] = {
      {"vessa://localhost/splash.html", true},
      {"vessa://LOCALHOST/offline.html?x#y", true},
      {"vessa://localhost:1234/splash.html", false},
      {"vessa://localhost:80/", false},
      {"vessa://user@localhost/", false},
      {"vessa://:pw@localhost/", false},
      {"vessa://vessa.localhost/", false},
      {"https://vessa.localhost/index.html", true},
      {"http://VESSA.LocalHost/", true},
      {"https://vessa.localhost:443/", true},
      {"https://vessa.localhost:8443/", false},
      {"http://vessa.localhost:443/", false},
      {"https://user@vessa.localhost/", false},
      {"https://localhost/", false},
      {"http://vessa.localhost.example/", false},
      {"kestro-local-front://localhost/", false},
      {"file:///Applications/KestroVessa.app/index.html", false},
  };
  for (const auto& [text, builtin] : cases) {
    auto url = Url::parse(text);
    // The URL is dereferenced next, so a row that does not parse has to end the test here.
    ASSERT_TRUE(url) << text;
    EXPECT_EQ(aa::is_trusted_local_renderer_url(*url), builtin) << text;
  }
}

TEST(RendererUrl, AuthorisedPagesByBuildAndEnvironment) {
  struct Case {
    const char* what;
    bool packaged;
    bool debug_build;
    bool explicit_front;
    // No value means that FRONT_URL is unset, which selects staging in an unpackaged debug build.
    // A value that cannot be parsed is an error instead.
    std::optional<std::string> front;
    std::string page;
    std::string expected;
  };
  const std::string app = "https://app.kestro.example/io.kestro/";
  const Case cases[] = {
      {"front page, any path", true, true, false, app,
       "https://app.kestro.example/anything/else?q=1#f", "ok"},
      {"upper-case host, default port written", true, true, false, app,
       "HTTPS://APP.KESTRO.EXAMPLE:443/x", "ok"},
      {"explicit non-default port", true, true, false, app,
       "https://app.kestro.example:8443/io.kestro/", kRefused},
      {"plain http on the front host", true, true, false, app,
       "http://app.kestro.example/io.kestro/", kRefused},
      {"foreign origin", true, true, false, app, "https://evil.example/io.kestro/", kRefused},
      {"credentials on the page", true, true, false, app, "https://u:p@app.kestro.example/", "ok"},
      {"built-in page", true, true, false, app, "vessa://localhost/splash.html", "ok"},
      {"built-in page, packaged release", true, false, false, app,
       "https://vessa.localhost/offline.html", "ok"},
      {"runtime front on another origin", true, true, false, "https://other.example/",
       "https://other.example/",
       "Core App Resources FRONT_URL does not match the compiled deployment origin"},
      {"built-in page while the front is refused", true, true, false, "https://other.example/",
       "vessa://localhost/splash.html", "ok"},
      {"unpackaged release build, remote page", false, false, false, app,
       "https://app.kestro.example/", "development front authority requires a debug Vessa build"},
      {"unpackaged release build, built-in page", false, false, false, app, "vessa://localhost/",
       "ok"},
      {"loopback front with the explicit flag", false, true, true, "http://localhost:5173/",
       "http://localhost:5173/x", "ok"},
      {"loopback front, other loopback address", false, true, true, "http://localhost:5173/",
       "http://127.0.0.1:5173/", kRefused},
      {"loopback front, other port", false, true, true, "http://localhost:5173/",
       "http://localhost:5174/", kRefused},
      {"loopback front without the flag", false, true, false, "http://localhost:5173/",
       "http://localhost:5173/",
       "development Vessa only authorizes an explicit HTTP loopback front or the canonical staging "
       "front"},
      {"FRONT_URL unset: canonical staging", false, true, false, std::nullopt,
       "https://staging.kestro.example/io.kestro/", "ok"},
      {"unparsable FRONT_URL", true, true, false, "", "https://app.kestro.example/",
       "invalid runtime FRONT_URL: relative URL without a base"},
      {"unparsable FRONT_URL, built-in page", true, true, false, "", "vessa://localhost/", "ok"},
  };
  for (const auto& c : cases) {
    // A new environment for each row, so a front or flag from one row cannot decide the next.
    AuthorityEnv scope;
    scope.packaged(c.packaged).explicit_front(c.explicit_front).front(c.front);
    auto build = test_build();
    // Overrides whatever the test build carries, so the row alone says whether this is a debug
    // build.
    build.debug_build = c.debug_build;
    EXPECT_EQ(check(c.page, build), c.expected) << c.what;
  }
}

// The runtime front is set and equals the page's origin, yet the page is refused: a packaged shell
// also needs the front compiled into it.
TEST(RendererUrl, PackagedWithoutCompiledFrontRefusesOnlyRemotePages) {
  AuthorityEnv scope;
  scope.packaged(true).front("https://app.kestro.example/io.kestro/");
  auto build = test_build();
  build.front_url.reset();
  EXPECT_EQ(check("https://app.kestro.example/io.kestro/", build),
            "packaged Vessa was built without FRONT_URL");
  EXPECT_EQ(check("vessa://localhost/splash.html", build), "ok");
}

// With the flag set in a packaged staging build, the custom front takes the place of both the
// usual front check and the built-in page rule. The environment object lives through the whole
// test, so the flag stays set to the end.
TEST(RendererUrl, LocalCustomFrontReplacesTheDecision) {
  AuthorityEnv scope;
  scope.packaged(true)
      .front("http://localhost:3000/")
      .set("KESTRO_VESSA_NATIVE_LOCAL_CUSTOM_FRONT", "1");
  auto build = test_build();
  build.current_env = "staging";
  EXPECT_EQ(check("http://localhost:3000/io.kestro/", build), "ok")
      << "the table alone would refuse http";
  EXPECT_EQ(check("vessa://localhost/splash.html", build), kRefused)
      << "no built-in pages in this mode";
  // The origin compiled for the packaged shell gets no access either while localhost:3000 is the
  // custom front.
  EXPECT_EQ(check("https://app.kestro.example/io.kestro/", build), kRefused);

  // Plain http is accepted for loopback hosts only, and dev.example is not one.
  scope.front("http://dev.example/");
  EXPECT_EQ(check("http://dev.example/", build),
            "packaged staging local custom FRONT_URL must use HTTPS or HTTP loopback");
  // Even a built-in page gets the configuration error here, unlike in the ordinary mode, where an
  // unusable front does not affect it.
  EXPECT_EQ(check("vessa://localhost/", build),
            "packaged staging local custom FRONT_URL must use HTTPS or HTTP loopback");

  // A production build ignores the flag.
  build.current_env = "production";
  scope.front("https://app.kestro.example/io.kestro/");
  EXPECT_EQ(check("vessa://localhost/", build), "ok");
}

// Equal origins are not enough: the ftp and vessa rows compare a front with the very same page and
// are still refused, because the configured side must be http or https and carry no credentials.
TEST(RendererUrl, ConfiguredFrontOrigin) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"https://app.kestro.example/io.kestro/", "https://app.kestro.example/other", "ok"},
      {"https://app.kestro.example/io.kestro/", "https://app.kestro.example:444/",
       "command is restricted to the configured Kestro front origin"},
      {"https://app.kestro.example/io.kestro/", "vessa://localhost/",
       "command is restricted to the configured Kestro front origin"},
      {"https://user@app.kestro.example/", "https://app.kestro.example/",
       "configured front URL is not a trusted HTTP(S) origin"},
      {"ftp://app.kestro.example/", "ftp://app.kestro.example/",
       "configured front URL is not a trusted HTTP(S) origin"},
      {"vessa://localhost/", "vessa://localhost/",
       "configured front URL is not a trusted HTTP(S) origin"},
      {"http://[::1", "https://app.kestro.example/",
       "invalid configured front URL: invalid IPv6 address"},
  };
  for (const auto& [configured, page, expected] : cases) {
    // The page is dereferenced without a check, so each page in the table has to parse. Only the
    // configured side may be malformed.
    auto status = aa::require_configured_front_origin(configured, *Url::parse(page));
    EXPECT_EQ(status ? "ok" : status.error(), expected) << configured << " " << page;
  }
}
