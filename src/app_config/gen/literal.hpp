#pragma once

// The build-time generators write data as C++ source; this spells a byte string as a
// `std::string_view` literal with its exact length, so embedded NULs and any bytes survive (raw
// strings would trip on unusual delimiters in the text).

#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>

namespace vessa::app_config::gen {

inline std::string lit(const std::string& s) {
  std::string out = "std::string_view(\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '?') {
      out += "\\?";  // no trigraphs
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += "\", " + std::to_string(s.size()) + ")";
  return out;
}

// One row of a generated table: "{a, b, c}", built in one string.
inline std::string braced(std::initializer_list<std::string_view> fields) {
  std::string out = "{";
  const char* separator = "";
  for (auto field : fields) {
    out.append(separator).append(field);
    separator = ", ";
  }
  out += "}";
  return out;
}

}  // namespace vessa::app_config::gen
