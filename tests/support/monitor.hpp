#pragma once

// A monitor as a test's system reports it: a physical rectangle, its work area the whole of it
// unless the test narrows it.

#include <cstdint>
#include <string>
#include <utility>

#include "framework/types.hpp"

namespace vessa::test {

inline framework::Monitor monitor(std::string name, std::int32_t x, std::int32_t y,
                                  std::uint32_t width, std::uint32_t height, double scale = 1) {
  framework::Monitor m(width, height, scale);
  m.name = std::move(name);
  m.x = x;
  m.y = y;
  m.width = width;
  m.height = height;
  m.work_x = x;
  m.work_y = y;
  return m;
}

}  // namespace vessa::test
