#include "observability/redaction.hpp"

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "url/url.hpp"

using nlohmann::json;
namespace obs = vessa::observability;

TEST(Redaction, SensitiveKeys) {
  for (const char* key : {"Authorization", "accessToken", "x-api-key", "Set-Cookie", "db_password",
                          "clientSecret", "sentryDsn", "refresh_token", "PASSWD", "private.key",
                          "token", "dsn", "api_key--", "Secret!"})
    EXPECT_TRUE(obs::sensitive_key(key)) << key;
  for (const char* key :
       {"tokens", "passwordHash", "cookies", "tokenId", "secretKey", "key", "", "--", "n"})
    EXPECT_FALSE(obs::sensitive_key(key)) << key;

  json in = {
      {"Authorization", {{"nested", 1}}}, {"accessToken", 5}, {"tokens", {"a"}}, {"user", "bob"}};
  json out = obs::redact_value(in);
  EXPECT_EQ(out, (json{{"Authorization", "[REDACTED]"},
                       {"accessToken", "[REDACTED]"},
                       {"tokens", {"a"}},
                       {"user", "bob"}}));
}

TEST(Redaction, DepthAndCollectionLimits) {
  // Seventeen nested arrays around a number: depth 15 holds "[MAX_DEPTH]" instead of the 17th.
  json v = 42;
  for (int i = 0; i < 17; ++i) v = json::array({v});
  json out = obs::redact_value(v);
  json* cursor = &out;
  for (int i = 0; i < 15; ++i) cursor = &(*cursor)[0];
  EXPECT_EQ(*cursor, json::array({"[MAX_DEPTH]"}));

  // A sensitive key wins even below the depth limit.
  json deep = json::object({{"password", 1}});
  for (int i = 0; i < 16; ++i) deep = json::array({deep});
  json d = obs::redact_value(deep);
  for (int i = 0; i < 16; ++i) d = d[0];
  EXPECT_EQ(d, "[MAX_DEPTH]");  // the object itself sits at depth 16
  EXPECT_EQ(obs::redact_value(json{{"password", {1}}}, std::nullopt, 15)["password"], "[REDACTED]");

  json arr = json::array();
  for (int i = 0; i < 300; ++i) arr.push_back(i);
  json a = obs::redact_value(arr);
  ASSERT_EQ(a.size(), 256u);
  EXPECT_EQ(a.back(), 255);

  json obj = json::object();
  for (int i = 0; i < 300; ++i) obj[fmt::format("k{:03}", i)] = i;
  json o = obs::redact_value(obj);
  ASSERT_EQ(o.size(), 256u);
  EXPECT_TRUE(o.contains("k255"));
  EXPECT_FALSE(o.contains("k256"));

  for (const json& scalar : {json(nullptr), json(true), json(0), json(1.5)})
    EXPECT_EQ(obs::redact_value(scalar, {}, 15), scalar);
  EXPECT_EQ(obs::redact_value(json(nullptr), {}, 16), "[MAX_DEPTH]");
}

TEST(Redaction, StringsAreCutByCharacters) {
  std::string two_byte;
  for (int i = 0; i < 10000; ++i) two_byte += "\xc3\xa9";
  std::string out = obs::redact_string(two_byte);
  EXPECT_EQ(out.size(), 16384u);
}

TEST(Redaction, StringRules) {
  const std::string jwt = "eyJhbGciOi.eyJzdWIiOiIx.c2lnbmF0dXJl";
  struct Case {
    std::string in, out;
  } cases[] = {
      // JSON Web Tokens, at Unicode word boundaries.
      {"token " + jwt + " end", "token [REDACTED_JWT] end"},
      {"(" + jwt + ")", "([REDACTED_JWT])"},
      {"x" + jwt, "x" + jwt},                // glued to a letter
      {"\xc3\xa9" + jwt, "\xc3\xa9" + jwt},  // glued to a non-ASCII letter
      {jwt + "\xd0\x96", jwt + "\xd0\x96"},  // followed by a Cyrillic letter
      {"\xe2\x80\x94" + jwt + "\xe2\x80\x94",
       "\xe2\x80\x94[REDACTED_JWT]\xe2\x80\x94"},      // em dashes
      {jwt + "-", "[REDACTED_JWT]-"},                  // the trailing "-" is given back
      {"eyJabcd.efghi.jklmn", "eyJabcd.efghi.jklmn"},  // too short after eyJ
      {"eyJabcde.efgh.jklmn", "eyJabcde.efgh.jklmn"},
      // Bearer words.
      {"Authorization: Bearer abc.def next", "Authorization: Bearer [REDACTED] next"},
      {"BEARER x bEaReR y", "BEARER [REDACTED] bEaReR [REDACTED]"},
      {"bearer  word", "bearer [REDACTED] word"},
      {"ends with bearer ", "ends with bearer [REDACTED]"},
      {"Bearer\tabc", "Bearer\tabc"},
      {"bearer:abc", "bearer:abc"},
      {"bearer tok\xe3\x80\x80kept",
       "bearer [REDACTED]\xe3\x80\x80kept"},  // ideographic space ends it
      {"Bearer " + jwt + " x", "Bearer [REDACTED] x"},
      // Whole-text URLs.
      {"HTTPS://User:Pw@Example.COM:8443/p?q=1#frag", "https://example.com:8443/p#frag"},
      {"https://example.com/path?", "https://example.com/path"},
      {"HTTPS://Example.com/Path", "HTTPS://Example.com/Path"},  // nothing to strip: unchanged
      {"https://user@host/x", "https://host/x"},
      {"Error: could not load?x", "error: could not load"},
      {"file:///tmp/a?b", "file:///tmp/a"},
      {"  ht\ttps://u:p@h/?q", "https://h/"},
      // URLs embedded in a longer text.
      {"request to https://u:secret@api.example/v1?token=abc failed",
       "request to https://api.example/v1 failed"},
      {"error sending request for url (https://api.example/x?key=1): timed out",
       "error sending request for url (https://api.example/x): timed out"},
      {"see \"http://h/?a=b\" and wss://x:y@h2/s", "see \"http://h/\" and wss://h2/s"},
      {"plain words only", "plain words only"},
      {"go to https://example.com/p now", "go to https://example.com/p now"},
      // A URL glued into another's path, or behind a candidate the parser refuses.
      {"https://h/a,https://u:p@h2/", "https://h/a,https://h2/"},
      {"at https://h/a,https://u:p@h2/?k=v,wss://x:y@h3/ end", "at https://h/a,https://h2/ end"},
      {"see http://[bad/x,https://u:p@h2/?t=1 now", "see http://[bad/x,https://h2/ now"},
      {"https://h/?next=https://u:p@h2/", "https://h/"},
  };
  for (const auto& c : cases) EXPECT_EQ(obs::redact_string(c.in), c.out) << c.in;
}

TEST(Redaction, InPlaceMatchesTheCopyingPass) {
  json deep = 1;
  for (int i = 0; i < 18; ++i) deep = json::array({deep});
  json wide_object = json::object();
  json wide_array = json::array();
  for (int i = 0; i < 300; ++i) {
    wide_object[fmt::format("k{:03}", 299 - i)] = i;
    wide_array.push_back(i);
  }
  const json cases[] = {
      json{{"password", "p"}, {"nested", {{"apiKey", {{"x", 1}}}, {"ok", "plain"}}}},
      json{{"url", "https://u:p@h/x?token=1"}, {"text", "Bearer abc def"}, {"n", 1.5}},
      json::array({"eyJhbGciOi.eyJzdWIiOi.c2lnbmF0dXJl", "x://y", nullptr, true}),
      deep,
      wide_object,
      wide_array,
      json(std::string(9000, 'a')),
      // Cut by characters first, then the rules on what is left.
      json("Bearer tok https://u:p@h/x?q=1 " +
           [] {
             std::string accents;
             for (int i = 0; i < 9000; ++i) accents += "\xC3\xA9";
             return accents;
           }()),
      json("plain words"),
  };
  for (const auto& value : cases) {
    json in_place = value;
    obs::redact_value_in_place(in_place);
    EXPECT_EQ(in_place, obs::redact_value(value)) << value.dump().substr(0, 200);
  }
}

namespace {

// Joins texts in one buffer.
template <class... Parts>
std::string cat(const Parts&... parts) {
  std::string out;
  (out += ... += parts);
  return out;
}

// The key rule as stated: ASCII letters and digits kept, lower-cased, then any of the suffixes.
bool key_rule(std::string_view key) {
  std::string kept;
  for (char c : key) {
    if (c >= 'A' && c <= 'Z') kept.push_back(static_cast<char>(c - 'A' + 'a'));
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) kept.push_back(c);
  }
  for (std::string_view suffix :
       {"authorization", "accesstoken", "refreshtoken", "token", "password", "passwd", "privatekey",
        "secret", "apikey", "cookie", "setcookie", "sentrydsn", "dsn"}) {
    if (kept.size() >= suffix.size() &&
        kept.compare(kept.size() - suffix.size(), suffix.size(), suffix.data(), suffix.size()) == 0)
      return true;
  }
  return false;
}

// Whole-text URL redaction as the URL parser decides it: a text it reads with credentials or a
// query comes back in its serialisation without them, any other text unchanged.
std::string parser_redaction(const std::string& text) {
  auto parsed = vessa::url::Url::parse(text);
  if (!parsed ||
      (!parsed->query_view() && parsed->username().empty() && parsed->password().empty()))
    return text;
  return parsed->href_without_credentials_and_query();
}

}  // namespace

TEST(Redaction, SensitiveKeysFollowTheRuleOverGeneratedKeys) {
  const std::vector<std::string> heads = {"", "x", "X-", "my_", "db.", "API", "9", "é", "--"};
  const std::vector<std::string> words = {"Authorization",
                                          "authorizatio",
                                          "access_token",
                                          "AccessToken",
                                          "refresh-token",
                                          "token",
                                          "oken",
                                          "tokens",
                                          "Pass-Word",
                                          "passwd",
                                          "asswd",
                                          "private key",
                                          "rivateKey",
                                          "SECRET",
                                          "ecret",
                                          "api.key",
                                          "pikey",
                                          "Cookie",
                                          "ookie",
                                          "set-cookie",
                                          "sentry_dsn",
                                          "DSN",
                                          "sn",
                                          "id",
                                          "n",
                                          "d",
                                          "y",
                                          "t",
                                          "e",
                                          "key"};
  const std::vector<std::string> tails = {"", "_", "!", " ", "é", "--", "s", "2"};
  for (const auto& head : heads)
    for (const auto& word : words)
      for (const auto& tail : tails) {
        std::string key = cat(head, word, tail);
        EXPECT_EQ(obs::sensitive_key(key), key_rule(key)) << key;
      }
}

TEST(Redaction, EveryMarkIsFoundAtEveryOffset) {
  // The marks may sit anywhere in a text, on either side of any eight-byte boundary.
  const std::string jwt = "eyJhbGciOi.eyJzdWIiOiIx.c2lnbmF0dXJl";
  for (size_t pad = 0; pad < 20; ++pad) {
    std::string dots(pad, '.');
    std::string word(pad + 1, 'w');
    struct Case {
      std::string in, out;
    } cases[] = {
        {cat(dots, "Bearer tok x"), cat(dots, "Bearer [REDACTED] x")},
        {cat(dots, "bearer "), cat(dots, "bearer [REDACTED]")},
        {cat(dots, jwt, dots), cat(dots, "[REDACTED_JWT]", dots)},
        {cat(word, ":x?y"), cat(word, ":x")},
        {cat(dots, "bearer"), cat(dots, "bearer")},
        {cat(dots, "eyJ", dots), cat(dots, "eyJ", dots)},
        {cat(dots, "ey", dots), cat(dots, "ey", dots)},
    };
    for (const auto& c : cases) EXPECT_EQ(obs::redact_string(c.in), c.out) << c.in;
  }
}

TEST(Redaction, WholeTextUrlsMatchTheParserOverAGeneratedCorpus) {
  // Schemes, hosts, paths, queries and fragments the parser rewrites, refuses or keeps as they
  // are, in every combination (no white space or quoting: no URL inside the text on its own).
  const std::vector<std::string> schemes = {"https://", "http://", "HTTPS://",  "ws://",
                                            "file://",  "ftp://",  "https:///", "http:"};
  const std::vector<std::string> hosts = {"example.com",
                                          "a.b.c",
                                          "x-y.example",
                                          "-bad.com",
                                          "bad-.com",
                                          "ab--cd.com",
                                          "xn--nxasmq6b.com",
                                          "xn--zz.com",
                                          "127.0.0.1",
                                          "1.2.3.4.5",
                                          "example.123",
                                          "example.0x1f",
                                          "Example.COM",
                                          "Example.com",
                                          "a..b",
                                          "host.",
                                          "localhost",
                                          "h",
                                          "exa_mple.com",
                                          "u:p@host",
                                          "user@host",
                                          ":@host",
                                          "host:8080",
                                          "host:443",
                                          "[::1]",
                                          "e\xC3\xA9.com",
                                          "%41.com",
                                          "1example.com",
                                          "example.c0m",
                                          "ex%2e.com"};
  const std::vector<std::string> paths = {"",
                                          "/",
                                          "/a/b",
                                          "/a/./b",
                                          "/a/../b",
                                          "/.",
                                          "/..",
                                          "/a/.",
                                          "/%2e/",
                                          "/a%20b",
                                          "/a\\b",
                                          "/a|b",
                                          "/~x/(y)!$&*+,;=:@",
                                          "/\xC3\xA9",
                                          "/a^b",
                                          "/a{b}",
                                          "//x",
                                          "/a/b.",
                                          "/a..b",
                                          "/.a",
                                          "/a@b",
                                          "/A/B_C-D"};
  const std::vector<std::string> queries = {"", "?", "?a=1&b=2", "?x#y", "?\xC3\xA9", "??", "?a@b"};
  const std::vector<std::string> fragments = {"",     "#",   "#frag", "#a\"b", "#\xC3\xA9",
                                              "#a`b", "#?x", "#a#b",  "#a<b"};
  std::mt19937 random(1215);
  auto any = [&](const std::vector<std::string>& list) {
    return list[std::uniform_int_distribution<size_t>(0, list.size() - 1)(random)];
  };
  std::vector<std::string> corpus;
  for (const auto& host : hosts)
    for (const auto& path : paths) corpus.push_back(cat("https://", host, path, "?q=1#f"));
  for (int i = 0; i < 3000; ++i)
    corpus.push_back(any(schemes) + any(hosts) + any(paths) + any(queries) + any(fragments));
  for (const auto& text : corpus)
    EXPECT_EQ(obs::redact_string(text), parser_redaction(text)) << text;
}
