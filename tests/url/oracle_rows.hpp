/*
 * Replays recorded URL cases, one JSON object per line, against Url and words each departure from
 * the recorded outcome. A row is parsed, against its base if it has one, then changed by at most
 * one setter, and last compared by failure or by its URL parts.
 */
#pragma once

// Reading oracle rows (tools/url-oracle) and checking the parser against one.

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "url/url.hpp"

namespace vessa::url::test {

// A path that cannot be opened yields no rows, just like an empty file, while a malformed line
// throws.
inline std::vector<nlohmann::json> read_rows(const std::string& path) {
  std::ifstream in(path);
  std::vector<nlohmann::json> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) rows.push_back(nlohmann::json::parse(line));
  }
  return rows;
}

// Copies only what went into the case, leaving out the expected results, so a message shows how to
// repeat it.
inline std::string describe(const nlohmann::json& row) {
  nlohmann::json key = {{"input", row.at("input")}};
  for (const char* k : {"base", "set", "value"}) {
    if (row.contains(k)) key[k] = row.at(k);
  }
  return key.dump();
}

// The differences between our result for a row and Node's, one text each; empty when we agree.
inline std::vector<std::string> differences(const nlohmann::json& row) {
  std::string input = row.at("input");
  Result<Url> url = fail("no base");
  if (row.contains("base")) {
    auto base = Url::parse(row.at("base").get<std::string>());
    // A base that fails to parse becomes the result, so it counts as our failure.
    url = base ? Url::parse(input, &*base) : base;
  } else {
    url = Url::parse(input);
  }
  if (url && row.contains("set")) {
    std::string setter = row.at("set"), value = row.at("value");
    if (setter == "username")
      url->set_username(value);
    else if (setter == "password")
      url->set_password(value);
    else if (setter == "search")
      url->set_search(value);
    else if (setter == "hash")
      url->set_hash(value);
    else if (setter == "pathname")
      url->set_pathname(value);
    else
      return {"unknown setter " + setter};
  }
  // Without the flag, Node succeeded. Two failures agree whatever our error text says.
  bool node_failed = row.value("failure", false);
  if (node_failed && !url) return {};
  if (node_failed) return {describe(row) + ": Node fails, we give " + url->href()};
  if (!url)
    return {describe(row) + ": Node gives " + row.at("href").get<std::string>() +
            ", we fail with " + url.error()};
  const std::pair<const char*, std::string> fields[] = {
      {"href", url->href()},         {"origin", url->origin()},     {"protocol", url->protocol()},
      {"username", url->username()}, {"password", url->password()}, {"host", url->host()},
      {"hostname", url->hostname()}, {"port", url->port()},         {"pathname", url->pathname()},
      {"search", url->search()},     {"hash", url->hash()},
  };
  std::vector<std::string> out;
  // Continues past a mismatch: a wrong port in an http URL can give four texts, for href, origin,
  // host and port.
  for (const auto& [name, ours] : fields) {
    if (row.at(name).get<std::string>() != ours) {
      out.push_back(describe(row) + ": " + name + " is " + nlohmann::json(ours).dump() +
                    ", Node says " + row.at(name).dump());
    }
  }
  return out;
}

}  // namespace vessa::url::test
