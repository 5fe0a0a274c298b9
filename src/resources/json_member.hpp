#pragma once

#include <string_view>

#include "resources/resources.hpp"

namespace vessa::resources {

// The member `key` of `object`; null when `object` is not an object or has no such member.
inline const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace vessa::resources
