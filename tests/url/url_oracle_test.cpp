// The parser against the committed oracle table: every row is what Node's URL returned for the
// same input, base and setter call (tools/url-oracle/generate.js).

#include <gtest/gtest.h>

#include "support/paths.hpp"
#include "url/oracle_rows.hpp"

namespace {

using vessa::url::Url;
namespace oracle = vessa::url::test;

std::vector<nlohmann::json> committed_rows() {
  return oracle::read_rows(std::string(vessa::test::source_dir()) +
                           "/tools/url-oracle/oracle.jsonl");
}

TEST(UrlOracle, AgreesWithNodeOnEveryRow) {
  auto rows = committed_rows();
  ASSERT_GT(rows.size(), 500u) << "oracle table missing or short";
  size_t failures = 0;
  for (const auto& row : rows) {
    for (const auto& difference : oracle::differences(row)) {
      ++failures;
      ADD_FAILURE() << difference;
    }
  }
  EXPECT_EQ(failures, 0u);
}

// A serialisation parses back to itself, so a URL stored as text keeps its meaning.
TEST(UrlOracle, EverySerialisationReparsesToItself) {
  for (const auto& row : committed_rows()) {
    if (row.value("failure", false)) continue;
    std::string href = row.at("href");
    auto again = Url::parse(href);
    ASSERT_TRUE(again.has_value()) << href << ": " << again.error();
    EXPECT_EQ(again->href(), href) << oracle::describe(row);
  }
}

// The log's redaction reads the stripped form straight from the stored text; it must be what
// clearing the same components through the setters gives, for every kind of URL in the table.
TEST(UrlOracle, StrippedFormMatchesTheSetters) {
  for (const auto& row : committed_rows()) {
    if (row.value("failure", false)) continue;
    auto url = Url::parse(row.at("href").get<std::string>());
    ASSERT_TRUE(url.has_value());
    Url cleared = *url;
    cleared.set_username("");
    cleared.set_password("");
    cleared.set_search("");
    EXPECT_EQ(url->href_without_credentials_and_query(), cleared.href()) << oracle::describe(row);
  }
}

// A text taken as a plain http(s) URL without a parse is one the parser reads as that URL, with
// the same text up to its query; and the table's usual web addresses are taken that way.
TEST(UrlOracle, PlainUrlsAreWhatTheParserReads) {
  std::size_t plain = 0;
  auto rows = committed_rows();
  std::vector<std::string> texts;
  for (const auto& row : rows) {
    if (row.contains("base") || row.contains("set")) continue;
    texts.push_back(row.at("input").get<std::string>());
    if (!row.value("failure", false)) texts.push_back(row.at("href").get<std::string>());
  }
  for (const auto& text : texts) {
    auto query = vessa::url::plain_http_url(text);
    if (!query) continue;
    ++plain;
    auto parsed = Url::parse(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(parsed->scheme_view(), text.substr(0, text.find(':'))) << text;
    std::size_t kept = query->begin == std::string::npos ? text.find('#') : query->begin;
    EXPECT_EQ(parsed->href().substr(0, kept), text.substr(0, kept)) << text;
    EXPECT_EQ(parsed->query_view().has_value(), query->begin != std::string::npos) << text;
  }
  EXPECT_GT(plain, 50u);
}

}  // namespace
