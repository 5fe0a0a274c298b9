#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include <fmt/format.h>

// The n-th version of the file the crash victim keeps replacing: a header naming n and the
// length, a body whose bytes and size depend on n, and a trailer repeating n. Any mix of two
// versions, a cut or an empty file fails `check_version`.
inline std::string victim_version(unsigned n) {
  std::size_t length = 512 + (n * 7919u) % 65536u;
  std::string body(length, static_cast<char>('a' + n % 26));
  return fmt::format("version {} length {}\n{}\nend {}\n", n, length, body, n);
}

// The version number when `content` is exactly one whole version.
inline std::optional<unsigned> check_version(const std::string& content) {
  unsigned n = 0;
  std::size_t length = 0;
  if (std::sscanf(content.c_str(), "version %u length %zu\n", &n, &length) != 2)
    return std::nullopt;
  if (content != victim_version(n)) return std::nullopt;
  return n;
}
