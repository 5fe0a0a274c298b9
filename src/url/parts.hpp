#pragma once

// Private to the url module: the components of a URL while it is parsed or edited, and the
// percent-encode sets of the standard.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "url/url.hpp"

namespace vessa::url {

struct Url::Parts {
  std::string scheme;
  std::string username;
  std::string password;
  HostKind host_kind = HostKind::none;
  std::string host;  // serialised
  std::optional<uint16_t> port;
  // Serialised path: "/seg/seg" for a list path (empty list = ""), the text itself when opaque.
  std::string path;
  bool opaque_path = false;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

namespace detail {

struct EncodeSet {
  std::array<bool, 256> bits{};
  constexpr bool operator[](unsigned char c) const { return bits[c]; }
};

constexpr EncodeSet make_c0_set() {
  EncodeSet set{};
  for (int c = 0; c < 0x20; ++c) set.bits[c] = true;
  for (int c = 0x7F; c < 0x100; ++c) set.bits[c] = true;
  return set;
}

constexpr EncodeSet make_set(std::string_view extra, EncodeSet set) {
  for (char c : extra) set.bits[static_cast<unsigned char>(c)] = true;
  return set;
}

inline constexpr EncodeSet kC0Control = make_c0_set();
inline constexpr EncodeSet kFragment = make_set(" \"<>`", kC0Control);
inline constexpr EncodeSet kQuery = make_set(" \"#<>", kC0Control);
inline constexpr EncodeSet kSpecialQuery = make_set("'", kQuery);
inline constexpr EncodeSet kPath = make_set("?`{}", kQuery);
inline constexpr EncodeSet kUserinfo = make_set("/:;=@[\\]^|", kPath);

void append_encoded(std::string& out, std::string_view in, const EncodeSet& set);

// The host parser writing into `out`, whose storage is reused.
Status parse_host_into(std::string_view input, bool opaque, HostKind& kind, std::string& out);
void append_encoded(std::string& out, unsigned char c, const EncodeSet& set);

}  // namespace detail
}  // namespace vessa::url
