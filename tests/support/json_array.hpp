#pragma once

#include <initializer_list>

#include <nlohmann/json.hpp>

namespace vessa::test {

// A JSON array of exactly these elements. A braced list of one JSON value is not one: g++ makes
// `json{x}` an array holding x, clang makes it a copy of x. A helper that wants a list takes an
// initializer list of values and builds the array here, so `f({x})` means the same under both.
inline nlohmann::json json_array(std::initializer_list<nlohmann::json> items) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

}  // namespace vessa::test
