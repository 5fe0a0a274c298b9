/*
 * Pins which front origin the shell accepts and how the front and onboarding URLs are derived,
 * comparing exact origins and error texts. The decision table is tested first with its inputs
 * passed as arguments; later tests reach the same rules through the environment, where
 * AuthorityEnv sets the variables and test_build supplies the compiled settings. Authorisation
 * asks the packaged staging local custom rule before the table, and startup validation adds the
 * onboarding check. A snapshot taken once must govern a whole decision, even if the variables
 * change meanwhile.
 */
#include "app_authority/front_authority.hpp"

#include <gtest/gtest.h>

#include "app_authority/authority_fixture.hpp"
#include "base/env.hpp"

namespace aa = vessa::app_authority;
namespace env = vessa::base::env;
using vessa::test::AuthorityEnv;
using vessa::test::test_build;

namespace {

// Must stay equal to canonical_staging_front_url in test_build: the table receives this constant
// directly, while the environment tests compare it with what the build settings yield.
constexpr const char* kCanonical = "https://staging.kestro.example/io.kestro/";
// One message covers refusals with and without the explicit flag, so the text alone does not tell
// which of the two development rules refused.
constexpr const char* kDevRefused =
    "development Vessa only authorizes an explicit HTTP loopback front or the canonical staging "
    "front";

// The prefix shows in a failed comparison whether the rule accepted or refused, and stops an error
// text from passing as an origin.
std::string outcome(const vessa::Result<std::string>& result) {
  return result ? "origin " + *result : "error " + result.error();
}

}  // namespace

// The rows also fix the order of the packaged checks where two could fail: a runtime parse error
// comes before a missing compiled front, and plain HTTP is reported before an origin mismatch, as
// with the localhost front against the HTTPS app front.
TEST(FrontAuthority, DecisionTable) {
  struct Case {
    bool packaged, debug, explicit_front;
    std::optional<std::string> compiled;
    std::string runtime;
    std::string expected;  // "origin …" or "error …"
  };
  // The compiled front shared by many rows. In the unpackaged rows it grants nothing: the last row
  // offers this very URL as the runtime front and is refused.
  const std::optional<std::string> app = "https://app.kestro.example/io.kestro/";
  const Case cases[] = {
      // Packaged builds: the compiled deployment origin decides, whatever the flags.
      {true, true, false, std::nullopt, "https://app.kestro.example/io.kestro/",
       "error packaged Vessa was built without FRONT_URL"},
      {true, false, true, " \t", "https://app.kestro.example/io.kestro/",
       "error packaged Vessa was built without FRONT_URL"},
      {true, true, false, "https://APP.Kestro.example/io.kestro/",
       "https://app.kestro.example:443/other/?q", "origin https://app.kestro.example"},
      {true, false, false, " https://app.kestro.example/io.kestro/ ", "https://app.kestro.example/",
       "origin https://app.kestro.example"},
      {true, true, false, app, "http://app.kestro.example/io.kestro/",
       "error packaged Vessa requires an HTTPS front origin"},
      {true, true, false, "http://app.kestro.example/io.kestro/",
       "https://app.kestro.example/io.kestro/",
       "error packaged Vessa requires an HTTPS front origin"},
      {true, true, true, app, "http://localhost:5173/",
       "error packaged Vessa requires an HTTPS front origin"},
      {true, true, false, app, "https://app.kestro.example:8443/io.kestro/",
       "error Core App Resources FRONT_URL does not match the compiled deployment origin"},
      {true, true, false, app, "https://other.example/io.kestro/",
       "error Core App Resources FRONT_URL does not match the compiled deployment origin"},
      // The runtime front's parse errors come first, even without a compiled front.
      {true, true, false, std::nullopt, "not a url",
       "error invalid runtime FRONT_URL: relative URL without a base"},
      {true, true, false, app, "", "error invalid runtime FRONT_URL: relative URL without a base"},
      {true, true, false, app, "https://user@app.kestro.example/io.kestro/",
       "error runtime FRONT_URL must be an HTTP(S) URL with a host and no credentials"},
      {true, true, false, app, "https://:secret@app.kestro.example/io.kestro/",
       "error runtime FRONT_URL must be an HTTP(S) URL with a host and no credentials"},
      {true, true, false, "ftp://app.kestro.example/", "https://app.kestro.example/",
       "error compiled FRONT_URL must be an HTTP(S) URL with a host and no credentials"},
      {true, true, false, "https://app.kestro.example:99999/", "https://app.kestro.example/",
       "error invalid compiled FRONT_URL: invalid port number"},
      // Unpackaged release builds authorise no remote front.
      {false, false, false, app, kCanonical,
       "error development front authority requires a debug Vessa build"},
      {false, false, true, app, "http://localhost:5173/",
       "error development front authority requires a debug Vessa build"},
      // Unpackaged debug builds with the explicit flag: loopback HTTP only.
      {false, true, true, app, "http://localhost:5173/app/", "origin http://localhost:5173"},
      {false, true, true, app, "http://LOCALHOST:5173/", "origin http://localhost:5173"},
      {false, true, true, app, "http://127.0.0.2/", "origin http://127.0.0.2"},
      {false, true, true, app, "http://127.1:80/", "origin http://127.0.0.1"},
      {false, true, true, app, kCanonical, std::string("error ") + kDevRefused},
      {false, true, true, app, "http://[::1]:5173/", std::string("error ") + kDevRefused},
      {false, true, true, app, "http://localhost.:5173/", std::string("error ") + kDevRefused},
      {false, true, true, app, "https://localhost:5173/", std::string("error ") + kDevRefused},
      {false, true, true, app, "http://10.0.0.1/", std::string("error ") + kDevRefused},
      // Without the flag: HTTPS on the canonical staging origin only.
      {false, true, false, std::nullopt, "https://STAGING.kestro.example/elsewhere",
       "origin https://staging.kestro.example"},
      {false, true, false, app, "https://staging.kestro.example:8443/io.kestro/",
       std::string("error ") + kDevRefused},
      {false, true, false, app, "http://staging.kestro.example/io.kestro/",
       std::string("error ") + kDevRefused},
      {false, true, false, app, "http://localhost:5173/", std::string("error ") + kDevRefused},
      {false, true, false, app, "https://app.kestro.example/io.kestro/",
       std::string("error ") + kDevRefused},
  };
  for (const auto& c : cases) {
    // Flags, fronts and the canonical URL are all arguments here, so the rows need no
    // AuthorityEnv.
    auto result = aa::authorized_remote_front_origin_for_runtime(
        c.packaged, c.debug, c.compiled, c.runtime, c.explicit_front, kCanonical);
    EXPECT_EQ(outcome(result), c.expected)
        << "packaged=" << c.packaged << " debug=" << c.debug << " explicit=" << c.explicit_front
        << " compiled=" << c.compiled.value_or("<none>") << " runtime=" << c.runtime;
  }
}

TEST(FrontAuthority, EffectiveFrontUrlFallsBackToCanonicalStaging) {
  AuthorityEnv scope;
  auto build = test_build();
  // The AuthorityEnv constructor has cleared FRONT_URL, so this is the unset case.
  EXPECT_EQ(aa::effective_front_url(build), kCanonical);
  // The byte 0xff cannot occur in UTF-8. Such a value counts as unset and brings no error of its
  // own.
  scope.front(std::string("https://a.example/\xff"));
  EXPECT_EQ(aa::effective_front_url(build), kCanonical) << "not valid text";
  // An empty value does not fall back to staging. It fails later, when it is parsed: the decision
  // table and OnboardingUrl both expect the relative URL error for an empty front.
  scope.front("");
  EXPECT_EQ(aa::effective_front_url(build), "") << "set but empty is used as is";
  scope.front("https://a.example/");
  EXPECT_EQ(aa::effective_front_url(build), "https://a.example/");
}

TEST(FrontAuthority, ExplicitFlagCountsOnlyForExactlyOne) {
  AuthorityEnv scope;
  EXPECT_FALSE(aa::explicitly_configured_development_front());
  // Neither surrounding spaces nor other spellings of true are accepted. The deployment name is
  // read more loosely: " Staging " counts as staging in the local custom front test.
  for (const char* value : {"true", "yes", " 1", "1 ", "", "01"}) {
    scope.set("KESTRO_VESSA_EXPLICIT_FRONT_URL", value);
    EXPECT_FALSE(aa::explicitly_configured_development_front()) << value;
  }
  scope.set("KESTRO_VESSA_EXPLICIT_FRONT_URL", "1");
  EXPECT_TRUE(aa::explicitly_configured_development_front());
}

TEST(FrontAuthority, NormalizeFrontUrl) {
  // The slash goes at the end of the path, before query and fragment: /io.kestro?x=1#f becomes
  // /io.kestro/?x=1#f. A path that already ends in a slash gets no second one, so a normalised
  // front can be passed in again. Parsing also trims outer spaces, lowercases scheme and host and
  // drops the default port.
  const std::pair<std::string, std::string> cases[] = {
      {"https://app.kestro.example/io.kestro", "https://app.kestro.example/io.kestro/"},
      {"https://app.kestro.example/io.kestro?x=1#f", "https://app.kestro.example/io.kestro/?x=1#f"},
      {"https://app.kestro.example/", "https://app.kestro.example/"},
      {"https://app.kestro.example", "https://app.kestro.example/"},
      {"  HTTPS://App.Kestro.Example:443/io.kestro/  ", "https://app.kestro.example/io.kestro/"},
      // Credentials are left to the authority to refuse.
      {"https://user@app.kestro.example/p", "https://user@app.kestro.example/p/"},
      {"ftp://app.kestro.example/", "FRONT_URL must be an HTTP(S) URL with a host"},
      {"vessa://localhost/", "FRONT_URL must be an HTTP(S) URL with a host"},
      {"/io.kestro/", "invalid FRONT_URL: relative URL without a base"},
      {"https://", "invalid FRONT_URL: empty host"},
  };
  for (const auto& [input, expected] : cases) {
    auto result = aa::normalize_front_url(input);
    EXPECT_EQ(result ? *result : result.error(), expected) << input;
  }
}

TEST(FrontAuthority, NormalizeEnvironmentWritesOnlyOnSuccess) {
  // The function under test writes FRONT_URL itself, not through this object. The constructor has
  // already overridden that variable, so its original value still comes back when the test ends.
  AuthorityEnv scope;
  auto build = test_build();
  EXPECT_EQ(aa::normalize_front_url_environment(build), kCanonical);
  EXPECT_EQ(env::get("FRONT_URL"), kCanonical) << "the canonical front becomes explicit";

  scope.front("https://app.kestro.example/io.kestro");
  EXPECT_EQ(aa::normalize_front_url_environment(build), "https://app.kestro.example/io.kestro/");
  EXPECT_EQ(env::get("FRONT_URL"), "https://app.kestro.example/io.kestro/");

  // A mailto URL parses, but it is not HTTP(S) and has no host, so it gets the scheme and host
  // message and not the parse error. The variable must then keep its old text.
  scope.front("mailto:someone@example.com");
  EXPECT_EQ(aa::normalize_front_url_environment(build).error(),
            "FRONT_URL must be an HTTP(S) URL with a host");
  EXPECT_EQ(env::get("FRONT_URL"), "mailto:someone@example.com");
}

TEST(FrontAuthority, OnboardingUrl) {
  struct Case {
    std::string front;
    std::optional<std::string> override_url;
    std::string expected;
  };
  const std::string front = "https://app.kestro.example/io.kestro/";
  // The path loses its trailing slashes and gains a last segment "onboarding", unless it already
  // ends in exactly that: /io.kestro/onboarding/// becomes /io.kestro/onboarding, and
  // /welcome?step=2 becomes /welcome/onboarding?step=2. The match is case-sensitive, so
  // /Onboarding gets a second segment. An override replaces the front's path and query but must
  // keep its origin, port included. Unlike normalize_front_url, this step refuses credentials in
  // the front.
  const Case cases[] = {
      {front, std::nullopt, "https://app.kestro.example/io.kestro/onboarding"},
      {"https://app.kestro.example/io.kestro", std::nullopt,
       "https://app.kestro.example/io.kestro/onboarding"},
      {"https://app.kestro.example/io.kestro/?ref=a#top", std::nullopt,
       "https://app.kestro.example/io.kestro/onboarding?ref=a#top"},
      {"https://app.kestro.example/io.kestro/onboarding", std::nullopt,
       "https://app.kestro.example/io.kestro/onboarding"},
      {front, "https://app.kestro.example/io.kestro/onboarding/",
       "https://app.kestro.example/io.kestro/onboarding"},
      {front, "https://app.kestro.example/io.kestro/onboarding///",
       "https://app.kestro.example/io.kestro/onboarding"},
      {front, "  https://app.kestro.example/welcome?step=2  ",
       "https://app.kestro.example/welcome/onboarding?step=2"},
      {front, "https://app.kestro.example/io.kestro/Onboarding",
       "https://app.kestro.example/io.kestro/Onboarding/onboarding"},
      {front, "https://app.kestro.example/", "https://app.kestro.example/onboarding"},
      {front, " \t ", "https://app.kestro.example/io.kestro/onboarding"},
      {front, "https://other.example/io.kestro/",
       "ONBOARDING_URL must share the active FRONT_URL origin"},
      {front, "https://app.kestro.example:8443/",
       "ONBOARDING_URL must share the active FRONT_URL origin"},
      {front, "https://user@app.kestro.example/",
       "ONBOARDING_URL must be an HTTP(S) URL with a host and no credentials"},
      {front, "onboarding", "invalid ONBOARDING_URL: relative URL without a base"},
      {"", std::nullopt, "invalid FRONT_URL: relative URL without a base"},
      {"https://user:pw@app.kestro.example/", std::nullopt,
       "FRONT_URL must be an HTTP(S) URL with a host and no credentials"},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> override_view;
    // The view borrows the string held in cases, which outlives the call. A row without an
    // override leaves the view empty, which is distinct from a blank override.
    if (c.override_url) override_view = *c.override_url;
    auto result = aa::onboarding_url(c.front, override_view);
    EXPECT_EQ(result ? result->href() : result.error(), c.expected)
        << c.front << " override " << c.override_url.value_or("<none>");
  }
}

TEST(FrontAuthority, ConfiguredOnboardingUrlReadsTheOverride) {
  AuthorityEnv scope;
  // An override from the environment goes through the same derivation: the trailing slash is
  // removed and the onboarding segment added.
  scope.set("ONBOARDING_URL", "https://app.kestro.example/start/");
  EXPECT_EQ(aa::configured_onboarding_url("https://app.kestro.example/io.kestro/")->href(),
            "https://app.kestro.example/start/onboarding");
  // 0xc3 opens a two-byte UTF-8 sequence that is never completed. Had the value been used, its
  // foreign host would have been refused; the front's own page shows that it was ignored.
  scope.set("ONBOARDING_URL", std::string("https://other.example/\xc3"));
  EXPECT_EQ(aa::configured_onboarding_url("https://app.kestro.example/io.kestro/")->href(),
            "https://app.kestro.example/io.kestro/onboarding")
      << "an override that is not valid text is no override";
}

TEST(FrontAuthority, LocalCustomFrontOnlyOnPackagedStagingWithTheFlag) {
  struct Case {
    std::optional<std::string> current_env;
    bool packaged;
    std::optional<std::string> flag;
    std::string front;
    std::string expected;  // "none", "origin …" or "error …"
  };
  // "none" means that the rule does not apply and leaves the decision to others; an error means
  // that it applies and refuses. It applies only when the build is packaged, the environment name
  // is staging after trimming and lowercasing, and the flag is exactly "1". The front then need
  // not match the compiled one, as dev.example on port 4443 shows, but plain HTTP is accepted for
  // loopback only.
  const Case cases[] = {
      {"staging", true, "1", "https://dev.example:4443/io.kestro/",
       "origin https://dev.example:4443"},
      {" Staging ", true, "1", "http://localhost:3000/", "origin http://localhost:3000"},
      {"staging", true, "1", "http://127.0.0.1:3000/", "origin http://127.0.0.1:3000"},
      {"staging", true, "1", "http://dev.example/",
       "error packaged staging local custom FRONT_URL must use HTTPS or HTTP loopback"},
      {"staging", true, "1", "https://u@dev.example/",
       "error native local custom FRONT_URL must be an HTTP(S) URL with a host and no credentials"},
      {"staging", true, "true", "https://dev.example/", "none"},
      {"staging", true, std::nullopt, "https://dev.example/", "none"},
      {"staging", false, "1", "https://dev.example/", "none"},
      {"production", true, "1", "https://dev.example/", "none"},
      {"stage", true, "1", "https://dev.example/", "none"},
      {std::nullopt, true, "1", "https://dev.example/", "none"},
  };
  for (const auto& c : cases) {
    // A new AuthorityEnv for each row starts from cleared variables, so no flag or front carries
    // over from the row before.
    AuthorityEnv scope;
    scope.packaged(c.packaged).front(c.front).set("KESTRO_VESSA_NATIVE_LOCAL_CUSTOM_FRONT", c.flag);
    auto build = test_build();
    build.current_env = c.current_env;
    auto result = aa::local_custom_config::packaged_staging_local_custom_front_origin(build);
    // The outer Result carries the refusal, the inner optional whether the rule applied at all;
    // hence the double dereference for the origin.
    std::string got =
        !result ? "error " + result.error() : (*result ? "origin " + **result : "none");
    EXPECT_EQ(got, c.expected) << c.current_env.value_or("<none>") << " " << c.front;
  }
}

TEST(FrontAuthority, AuthorisedOriginOfTheProcess) {
  AuthorityEnv scope;
  auto build = test_build();
  scope.packaged(true).front("https://app.kestro.example/io.kestro/");
  // In a production build the local custom rule yields none, so the decision table compares
  // FRONT_URL with the compiled front_url from test_build.
  EXPECT_EQ(outcome(aa::authorized_remote_front_origin(build)),
            "origin https://app.kestro.example");

  // The local custom front answers without the decision table, which would refuse this front.
  build.current_env = "staging";
  scope.front("http://localhost:3000/").set("KESTRO_VESSA_NATIVE_LOCAL_CUSTOM_FRONT", "1");
  EXPECT_EQ(outcome(aa::authorized_remote_front_origin(build)), "origin http://localhost:3000");
  scope.front("http://dev.example/");
  // A refusal by the local custom rule is final. Had it fallen through to the table, the message
  // would be the one about an HTTPS front origin that the production case below expects.
  EXPECT_EQ(outcome(aa::authorized_remote_front_origin(build)),
            "error packaged staging local custom FRONT_URL must use HTTPS or HTTP loopback");

  // The flag means nothing in a production build.
  build.current_env = "production";
  // The flag is still "1" and the build still packaged; the changed current_env alone turns the
  // earlier acceptance of this front into a refusal.
  scope.front("http://localhost:3000/");
  EXPECT_EQ(outcome(aa::authorized_remote_front_origin(build)),
            "error packaged Vessa requires an HTTPS front origin");

  // Unpackaged, FRONT_URL unset: the canonical staging front.
  AuthorityEnv unpackaged;
  // The second AuthorityEnv clears the variables again on top of the first. It is destroyed first,
  // so the two sets of overrides unwind in reverse order. The build still says production, which
  // does not matter here: unpackaged, the debug build and the missing explicit flag select the
  // staging rule.
  EXPECT_EQ(outcome(aa::authorized_remote_front_origin(build)),
            "origin https://staging.kestro.example");
}

TEST(FrontAuthority, StartupValidation) {
  AuthorityEnv scope;
  auto build = test_build();
  scope.packaged(true).front("https://app.kestro.example/io.kestro/");
  // With ONBOARDING_URL cleared, the onboarding page comes from the front itself and shares its
  // origin, so both checks pass.
  EXPECT_TRUE(aa::validate_runtime_front_authority(build));
  scope.set("ONBOARDING_URL", "https://other.example/");
  // The front is still authorised at this point, so this error can come only from the onboarding
  // check.
  EXPECT_EQ(aa::validate_runtime_front_authority(build).error(),
            "ONBOARDING_URL must share the active FRONT_URL origin");
  // ONBOARDING_URL still names other.example, which now shares the front's origin. The onboarding
  // check has nothing to refuse, and the error comes from the comparison with the compiled front.
  scope.front("https://other.example/io.kestro/");
  EXPECT_EQ(aa::validate_runtime_front_authority(build).error(),
            "Core App Resources FRONT_URL does not match the compiled deployment origin");
}

// One decision works from one read of the environment: what it was given, not what the map
// holds by the time a later step of the decision runs.
TEST(FrontAuthority, OneDecisionOneEnvironmentRead) {
  AuthorityEnv scope;
  // The local custom flag is set only to show up in the snapshot. The build is a production one,
  // so it has no effect on the authorised origin.
  scope.packaged(true)
      .front("https://app.kestro.example/io.kestro/")
      .set("ONBOARDING_URL", "https://app.kestro.example/welcome")
      .set("KESTRO_VESSA_NATIVE_LOCAL_CUSTOM_FRONT", "1");
  auto build = test_build();
  // Has to be taken before the writes further down; the expectations after them hold only because
  // the snapshot keeps the old values.
  auto snapshot = aa::AuthorityEnvironment::current();
  EXPECT_TRUE(snapshot.packaged);
  EXPECT_FALSE(snapshot.explicit_front);
  EXPECT_TRUE(snapshot.native_local_custom_front);
  EXPECT_EQ(snapshot.front_url, "https://app.kestro.example/io.kestro/");
  EXPECT_EQ(snapshot.onboarding_url, "https://app.kestro.example/welcome");

  // A writer changes the map while the decision runs.
  scope.packaged(false).front("https://evil.example/").set("ONBOARDING_URL", std::nullopt);
  // Each changed variable would alter the result if it were read again: unpackaged and without the
  // explicit flag, evil.example falls under the development rule and is refused, as the call
  // without a snapshot shows at the end. Passing the snapshot keeps both the packaged state and
  // the front as they were.
  EXPECT_EQ(outcome(aa::authorized_remote_front_origin(build, snapshot)),
            "origin https://app.kestro.example");
  EXPECT_EQ(aa::effective_front_url(build, snapshot), "https://app.kestro.example/io.kestro/");
  // The front is taken from the snapshot as well, since the override must share its origin. The
  // dereference relies on FRONT_URL having been set before the snapshot.
  auto onboarding = aa::configured_onboarding_url(*snapshot.front_url, snapshot);
  // Stops the test with the error text, because the next line dereferences the result.
  ASSERT_TRUE(onboarding) << onboarding.error();
  EXPECT_EQ(onboarding->href(), "https://app.kestro.example/welcome/onboarding");
  // The live map gives the other answer.
  EXPECT_EQ(outcome(aa::authorized_remote_front_origin(build)),
            "error development Vessa only authorizes an explicit HTTP loopback front or the "
            "canonical staging front");
}

// U+00A0 and U+3000 are several bytes each in UTF-8, so a trim that knows only ASCII spaces would
// leave them in place and the override would go on to be parsed as a URL. The check for a blank
// override therefore has to work on code points.
TEST(FrontAuthority, BlankOnboardingOverrideIsUnicodeWhiteSpace) {
  // An override of no-break and ideographic spaces is blank: the front's own onboarding page.
  auto url =
      aa::onboarding_url("https://app.kestro.example/io.kestro/", std::string_view("\u00a0\u3000"));
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(url->href(), "https://app.kestro.example/io.kestro/onboarding");
}
