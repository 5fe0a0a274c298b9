#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json.hpp"

namespace vessa::test {

// Equal values of equal types all the way down (the library's == takes 1 and 1u as equal).
inline bool same_value(const base::json::Json& a, const base::json::Json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key() || !same_value(*ia, *ib)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_value(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_number_float()) {
    double x = a.get<double>(), y = b.get<double>();
    return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y);
  }
  return a == b;
}

// The library's own text with U+0080 escaped afterwards: what the wire text must equal.
inline std::string reference_wire_text(const base::json::Json& value) {
  std::string text = value.dump();
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 2, "\xC2\x80") == 0) {
      out += "\\u0080";
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace vessa::test
