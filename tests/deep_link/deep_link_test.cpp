/*
 * Checks that a deep link becomes a typed navigation payload only when its scheme, route and
 * fields are right, and that a batch of links is handed on correctly. The first two tests feed
 * tables of inputs straight to expected_scheme and parse. The handler tests go through handle,
 * which parses the texts, runs handle_deep_link_urls with the callbacks of a Recorder and returns
 * what was printed to standard error. The accepted scheme depends on CURRENT_ENV when the handler
 * runs, so those tests pin the variable before they hand over links.
 */
#include "deep_link/deep_link.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/env.hpp"

namespace vessa::deep_link {
namespace {

using nlohmann::json;

url::Url link(const std::string& text) {
  // Texts for refused links must still be well-formed URLs: the result is dereferenced, and the
  // refusals under test belong to parse, not to the URL parser.
  auto parsed = url::Url::parse(text);
  EXPECT_TRUE(parsed) << text;
  return *parsed;
}

TEST(DeepLinkScheme, OnlyProductionInAnyCaseGetsTheReleaseScheme) {
  struct Row {
    std::optional<std::string> env;
    const char* scheme;
  };
  // The match ignores case but neither trims nor accepts a prefix, so " production" and "prod"
  // both get the development scheme, as does an unset variable. The last row has a UTF-8 o-umlaut
  // in place of the o, which must not be taken for the plain letter.
  const Row rows[] = {
      {"production", "kestro-vessa"},           {"PRODUCTION", "kestro-vessa"},
      {"Production", "kestro-vessa"},           {"prod", "kestrodev-vessa"},
      {" production", "kestrodev-vessa"},       {"staging", "kestrodev-vessa"},
      {"development", "kestrodev-vessa"},       {std::nullopt, "kestrodev-vessa"},
      {"producti\xc3\xb6n", "kestrodev-vessa"},
  };
  for (const auto& row : rows) {
    base::env::ScopedOverride env("CURRENT_ENV", row.env);
    EXPECT_EQ(expected_scheme(), row.scheme) << row.env.value_or("<unset>");
  }
}

TEST(DeepLinkParse, AcceptedAndRefusedLinks) {
  const std::string z256(256, 'z');
  struct Row {
    std::string url;
    // Holds both keys in each accepted row: a link without instantActionId yields an explicit
    // null, not a missing key.
    json payload;       // for accepted links
    // The order of the checks shows here: a link with an extra field and no zerkaId is refused for
    // the field, and an 8200-character value is refused as a route before its length as a zerkaId
    // is judged.
    std::string error;  // for refused ones
  };
  // Values are decoded as form data: "a+b%20c" becomes "a b c", the empty pair in "&&" is skipped,
  // and the invalid byte %FF turns into U+FFFD, the bytes EF BF BD. Names are decoded too, so
  // "zerka%49d" counts as zerkaId. A value may have 256 characters but not 257 or 0, and control
  // characters such as %0A, %7F and U+0085 (%C2%85) are refused.
  const std::vector<Row> rows = {
      {"kestro-vessa://open?zerkaId=abc", {{"zerkaId", "abc"}, {"instantActionId", nullptr}}, ""},
      {"kestro-vessa://open/?zerkaId=a&instantActionId=b",
       {{"zerkaId", "a"}, {"instantActionId", "b"}},
       ""},
      {"KESTRO-VESSA://open?zerkaId=a", {{"zerkaId", "a"}, {"instantActionId", nullptr}}, ""},
      {"kestro-vessa://open?instantActionId=b&&zerkaId=a+b%20c",
       {{"zerkaId", "a b c"}, {"instantActionId", "b"}},
       ""},
      {"kestro-vessa://open?zerkaId=%2Fx%C3%A9%FF",
       {{"zerkaId", "/x\xc3\xa9\xef\xbf\xbd"}, {"instantActionId", nullptr}},
       ""},
      {"kestro-vessa://open?zerkaId=" + z256,
       {{"zerkaId", z256}, {"instantActionId", nullptr}},
       ""},
      {"kestro-vessa://open/item?zerkaId=a", {}, "unsupported Kestro deep link route"},
      {"kestro-vessa://OPEN?zerkaId=a", {}, "unsupported Kestro deep link route"},
      {"kestro-vessa://open:1?zerkaId=a", {}, "unsupported Kestro deep link route"},
      {"kestro-vessa://u@open?zerkaId=a", {}, "unsupported Kestro deep link route"},
      {"kestro-vessa://:p@open?zerkaId=a", {}, "unsupported Kestro deep link route"},
      {"kestro-vessa://open?zerkaId=a#f", {}, "unsupported Kestro deep link route"},
      {"kestro-vessa://open?zerkaId=a#", {}, "unsupported Kestro deep link route"},
      {"kestrodev-vessa://open?zerkaId=a", {}, "unsupported Kestro deep link route"},
      {"kestro-vessa:open?zerkaId=a", {}, "unsupported Kestro deep link route"},
      {"kestro-vessa://open?zerkaId=" + std::string(8200, 'a'),
       {},
       "unsupported Kestro deep link route"},
      {"kestro-vessa://open?zerkaId=a&zerkaId=b",
       {},
       "unsupported or duplicate deep link field: zerkaId"},
      {"kestro-vessa://open?instantActionId=a&extra=1",
       {},
       "unsupported or duplicate deep link field: extra"},
      {"kestro-vessa://open?=x&zerkaId=a", {}, "unsupported or duplicate deep link field: "},
      {"kestro-vessa://open?zerka%49d=a", {{"zerkaId", "a"}, {"instantActionId", nullptr}}, ""},
      {"kestro-vessa://open?instantActionId=b", {}, "deep link zerkaId is required"},
      {"kestro-vessa://open", {}, "deep link zerkaId is required"},
      {"kestro-vessa://open?zerkaId=", {}, "deep link zerkaId is invalid"},
      {"kestro-vessa://open?zerkaId", {}, "deep link zerkaId is invalid"},
      {"kestro-vessa://open?zerkaId=" + z256 + "z", {}, "deep link zerkaId is invalid"},
      {"kestro-vessa://open?zerkaId=a%0Ab", {}, "deep link zerkaId is invalid"},
      {"kestro-vessa://open?zerkaId=a%C2%85", {}, "deep link zerkaId is invalid"},
      {"kestro-vessa://open?zerkaId=a&instantActionId=",
       {},
       "deep link instantActionId is invalid"},
      {"kestro-vessa://open?zerkaId=a&instantActionId=%7F",
       {},
       "deep link instantActionId is invalid"},
  };
  for (const auto& row : rows) {
    // The scheme is passed in, so this table does not depend on CURRENT_ENV.
    auto parsed = parse(link(row.url), "kestro-vessa");
    if (row.error.empty()) {
      ASSERT_TRUE(parsed) << row.url << ": " << parsed.error();
      EXPECT_EQ(*parsed, row.payload) << row.url;
    } else {
      ASSERT_FALSE(parsed) << row.url;
      EXPECT_EQ(parsed.error(), row.error) << row.url;
    }
  }
}

// Stands in for the three callbacks of a Handoff and notes what reaches them; a test sets the
// result fields before the handler runs to make a callback fail.
struct Recorder {
  std::vector<json> stored;
  std::vector<json> emitted;
  int focused = 0;
  Status store_result = ok();
  Status emit_result = ok();
  Result<std::optional<std::string>> focus_result = std::optional<std::string>("main");

  // The callbacks capture this, so the Recorder has to outlive the Handoff it returns.
  Handoff handoff() {
    return Handoff{
        [this](const json& p) {
          // A refused payload is left out, as if the store had kept nothing, whereas emitted below
          // counts attempts whatever their result.
          if (store_result) stored.push_back(p);
          return store_result;
        },
        [this](const json& p) {
          emitted.push_back(p);
          return emit_result;
        },
        [this] {
          ++focused;
          return focus_result;
        },
    };
  }
};

std::string handle(std::vector<std::string> texts, Recorder& recorder) {
  std::vector<url::Url> urls;
  urls.reserve(texts.size());
  for (const auto& t : texts) urls.push_back(link(t));
  ::testing::internal::CaptureStderr();
  handle_deep_link_urls(std::move(urls), recorder.handoff());
  return ::testing::internal::GetCapturedStderr();
}

TEST(DeepLinkHandler, BatchStoresEmitsAndRevealsOnce) {
  base::env::ScopedOverride env("CURRENT_ENV", "production");
  Recorder r;
  auto err = handle({"kestro-vessa://open/x?zerkaId=a", "kestro-vessa://open?zerkaId=one",
                     "kestro-vessa://open?zerkaId=b&zerkaId=c", "kestro-vessa://open?zerkaId=two"},
                    r);
  EXPECT_EQ(err,
            "[deep-link] rejected kestro-vessa://open/x?zerkaId=a: unsupported Kestro deep link "
            "route\n"
            "[deep-link] accepted typed zerka navigation\n"
            "[deep-link] rejected kestro-vessa://open?zerkaId=b&zerkaId=c: unsupported or "
            "duplicate deep link field: zerkaId\n"
            "[deep-link] accepted typed zerka navigation\n");
  ASSERT_EQ(r.emitted.size(), 2u);
  EXPECT_EQ(r.emitted[0]["zerkaId"], "one");
  EXPECT_EQ(r.emitted[1]["zerkaId"], "two");
  ASSERT_EQ(r.stored.size(), 2u);
  // Both payloads are stored in turn, so a store that holds a single value ends with the last link
  // of the batch.
  EXPECT_EQ(r.stored.back()["zerkaId"], "two");
  // One reveal serves the whole batch, though two links were accepted.
  EXPECT_EQ(r.focused, 1);
}

TEST(DeepLinkHandler, SchemeFollowsTheEnvironmentOfTheMoment) {
  // "prod" is not "production", so the development scheme is the accepted one here.
  base::env::ScopedOverride env("CURRENT_ENV", "prod");
  Recorder r;
  auto err = handle({"kestro-vessa://open?zerkaId=a", "kestrodev-vessa://open?zerkaId=b"}, r);
  EXPECT_EQ(err,
            "[deep-link] rejected kestro-vessa://open?zerkaId=a: unsupported Kestro deep link "
            "route\n"
            "[deep-link] accepted typed zerka navigation\n");
  ASSERT_EQ(r.emitted.size(), 1u);
  EXPECT_EQ(r.emitted[0]["zerkaId"], "b");
}

TEST(DeepLinkHandler, OnlyRejectedLinksTouchNothing) {
  base::env::ScopedOverride env("CURRENT_ENV", "production");
  Recorder r;
  (void)handle({"kestro-vessa://open?instantActionId=b"}, r);
  EXPECT_TRUE(r.stored.empty());
  EXPECT_TRUE(r.emitted.empty());
  // The window is revealed only if at least one link of the batch was accepted.
  EXPECT_EQ(r.focused, 0);
}

TEST(DeepLinkHandler, FailuresArePrintedAndTheBatchGoesOn) {
  base::env::ScopedOverride env("CURRENT_ENV", "production");
  Recorder r;
  r.store_result = Error(std::string("startup state poisoned"));
  r.emit_result = Error(std::string("event loop gone"));
  r.focus_result = Error(std::string("no window"));
  auto err = handle({"kestro-vessa://open?zerkaId=a", "kestro-vessa://open?zerkaId=b"}, r);
  EXPECT_EQ(err,
            "[deep-link] accepted typed zerka navigation\n"
            "[deep-link] failed to emit navigation: event loop gone\n"
            "[deep-link] accepted typed zerka navigation\n"
            "[deep-link] failed to emit navigation: event loop gone\n"
            "[deep-link] failed to reveal the existing window: no window\n");
  // Nothing is stored because the store refused, yet both links are still emitted and the window
  // still gets its one reveal attempt.
  EXPECT_TRUE(r.stored.empty());
  EXPECT_EQ(r.emitted.size(), 2u);
  EXPECT_EQ(r.focused, 1);
}

}  // namespace
}  // namespace vessa::deep_link
