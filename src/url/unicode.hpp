#pragma once

// Private to the url module: UTF-8 checks and repair, and Punycode (RFC 3492) for IDNA labels.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vessa::url::unicode {

bool is_valid_utf8(std::string_view s);
// Replaces each ill-formed subsequence with U+FFFD, the way a decoder reading into a page's string
// does.
std::string repair_utf8(std::string_view s);
// Code points of valid UTF-8.
std::u32string decode_utf8(std::string_view s);
void append_utf8(std::string& out, char32_t c);

// Punycode of a label's code points without the "xn--" prefix, or nothing on overflow.
std::optional<std::string> punycode_encode(const std::u32string& label);
// The code points of a Punycode text (without "xn--"), or nothing when it is not valid Punycode.
std::optional<std::u32string> punycode_decode(std::string_view text);

}  // namespace vessa::url::unicode
