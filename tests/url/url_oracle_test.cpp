// The parser against the committed oracle table: every row is what Node's URL returned for the
// same input, base and setter call (tools/url-oracle/generate.js).

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "url/url.hpp"

namespace {

using vessa::url::Url;

std::vector<nlohmann::json> oracle_rows() {
  std::ifstream in(std::string(VESSA_SOURCE_DIR) + "/tools/url-oracle/oracle.jsonl");
  std::vector<nlohmann::json> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) rows.push_back(nlohmann::json::parse(line));
  }
  return rows;
}

vessa::Result<Url> run_row(const nlohmann::json& row) {
  std::string input = row.at("input");
  vessa::Result<Url> url = vessa::fail("no base");
  if (row.contains("base")) {
    auto base = Url::parse(row.at("base").get<std::string>());
    if (!base) return base;
    url = Url::parse(input, &*base);
  } else {
    url = Url::parse(input);
  }
  if (!url || !row.contains("set")) return url;
  std::string setter = row.at("set"), value = row.at("value");
  if (setter == "username") url->set_username(value);
  else if (setter == "password") url->set_password(value);
  else if (setter == "search") url->set_search(value);
  else if (setter == "hash") url->set_hash(value);
  else if (setter == "pathname") url->set_pathname(value);
  else ADD_FAILURE() << "unknown setter " << setter;
  return url;
}

std::string describe(const nlohmann::json& row) {
  nlohmann::json key = {{"input", row.at("input")}};
  for (const char* k : {"base", "set", "value"}) {
    if (row.contains(k)) key[k] = row.at(k);
  }
  return key.dump();
}

TEST(UrlOracle, AgreesWithNodeOnEveryRow) {
  auto rows = oracle_rows();
  ASSERT_GT(rows.size(), 500u) << "oracle table missing or short";
  size_t failures = 0;
  for (const auto& row : rows) {
    auto url = run_row(row);
    bool node_failed = row.value("failure", false);
    if (node_failed || !url) {
      if (node_failed != !url) {
        ++failures;
        ADD_FAILURE() << describe(row) << (node_failed ? ": Node fails, we give " + url->href()
                                                       : ": Node gives " + row.at("href").get<std::string>() +
                                                             ", we fail with " + url.error());
      }
      continue;
    }
    const std::pair<const char*, std::string> fields[] = {
        {"href", url->href()},         {"origin", url->origin()},     {"protocol", url->protocol()},
        {"username", url->username()}, {"password", url->password()}, {"host", url->host()},
        {"hostname", url->hostname()}, {"port", url->port()},         {"pathname", url->pathname()},
        {"search", url->search()},     {"hash", url->hash()},
    };
    for (const auto& [name, ours] : fields) {
      if (row.at(name).get<std::string>() != ours) {
        ++failures;
        ADD_FAILURE() << describe(row) << ": " << name << " is " << nlohmann::json(ours).dump() << ", Node says "
                      << row.at(name).dump();
      }
    }
  }
  EXPECT_EQ(failures, 0u);
}

// A serialisation parses back to itself, so a URL stored as text keeps its meaning.
TEST(UrlOracle, EverySerialisationReparsesToItself) {
  for (const auto& row : oracle_rows()) {
    if (row.value("failure", false)) continue;
    std::string href = row.at("href");
    auto again = Url::parse(href);
    ASSERT_TRUE(again.has_value()) << href << ": " << again.error();
    EXPECT_EQ(again->href(), href) << describe(row);
  }
}

}  // namespace
