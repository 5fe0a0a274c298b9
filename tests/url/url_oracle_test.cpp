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

}  // namespace
