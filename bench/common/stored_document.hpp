#pragma once

// A previous app's stored namespace as the page fills it: about 1 KiB an item, JSON texts in
// strings (objects, numbers, strings) and plain text, up to `cap` bytes of document.
#include <cstddef>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace vessa::bench {

inline std::string stored_document(std::size_t cap) {
  using nlohmann::json;
  json document = json::object();
  std::size_t size = 2;
  for (std::size_t k = 0;; ++k) {
    json value;
    switch (k % 4) {
      case 0:
        value = json{{"id", k}, {"label", std::string(900, 'x')}, {"on", true}}.dump();
        break;
      case 1:
        value = std::to_string(k * 7919);
        break;
      case 2:
        value = json(std::string(1000, 'q')).dump();
        break;
      default:
        value = "plain text " + std::string(990, 'p');
    }
    std::string key = "item." + std::to_string(k);
    std::size_t grows = json(key).dump().size() + value.dump().size() + 2;
    if (size + grows > cap) break;
    size += grows;
    document[key] = std::move(value);
  }
  return document.dump();
}

}  // namespace vessa::bench
