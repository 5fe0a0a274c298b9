#include "net/response_head.hpp"
#include "base/strings.hpp"

#include <charconv>

#include <fmt/format.h>

namespace vessa::net {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Calls `each` with every non-empty element of a comma-separated list, trimmed; stops at the
// first false.
template <typename Each>
bool for_each_element(std::string_view list, Each each) {
  while (true) {
    auto comma = list.find(',');
    auto element = trim(list.substr(0, comma));
    if (!element.empty() && !each(element)) return false;
    if (comma == std::string_view::npos) return true;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace

bool ResponseHead::refuse(Failure failure, std::string text) {
  state_ = State::refused;
  failure_ = failure;
  failure_text_ = std::move(text);
  return false;
}

bool ResponseHead::feed(std::string_view line) {
  if (state_ == State::refused) return false;
  // Trailers, and anything else after the final block, never reach the head.
  if (state_ == State::done) return true;
  bytes_ += line.size();
  if (bytes_ > kMaxHeadBytes)
    return refuse(Failure::too_large,
                  fmt::format("the response head is larger than {} bytes", kMaxHeadBytes));
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

  if (state_ == State::status_line) {
    // "HTTP/1.1 200 OK", "HTTP/2 204": a version, a space, three digits, then the end or a space.
    constexpr std::string_view prefix = "HTTP/";
    auto space = line.find(' ');
    bool version_ok = line.substr(0, prefix.size()) == prefix && space != std::string_view::npos &&
                      space > prefix.size();
    for (std::size_t i = prefix.size(); version_ok && i < space; ++i)
      version_ok = is_digit(line[i]) || line[i] == '.';
    std::string_view code = version_ok ? line.substr(space + 1) : std::string_view();
    if (!version_ok || code.size() < 3 || !is_digit(code[0]) || code[0] == '0' ||
        !is_digit(code[1]) || !is_digit(code[2]) || (code.size() > 3 && code[3] != ' '))
      return refuse(Failure::malformed, "the response has a malformed status line");
    status_ = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
    headers_.clear();
    content_length_.reset();
    chunked_ = false;
    state_ = State::fields;
    return true;
  }

  if (line.empty()) {
    // An interim (1xx) block is followed by another status line; its fields do not count.
    state_ = status_ >= 200 ? State::done : State::status_line;
    return true;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return true;  // not a field; the transport skips it too
  return field(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
}

bool ResponseHead::field(std::string_view name, std::string_view value) {
  if (base::ascii_iequals(name, "Transfer-Encoding")) {
    bool ok = for_each_element(value, [&](std::string_view coding) {
      if (!base::ascii_iequals(coding, "chunked")) {
        refuse(Failure::transfer_coding,
               fmt::format("the response uses the transfer coding `{}`; only chunked is accepted",
                           coding));
        return false;
      }
      if (chunked_) {
        refuse(Failure::malformed, "the response applies the chunked coding twice");
        return false;
      }
      chunked_ = true;
      return true;
    });
    if (!ok) return false;
  } else if (base::ascii_iequals(name, "Content-Length")) {
    // A list of one repeated value is the same length said twice; any other difference leaves
    // the body's end to whoever reads it.
    bool ok = for_each_element(value, [&](std::string_view text) {
      std::uint64_t n = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      if (ec != std::errc() || end != text.data() + text.size()) {
        refuse(Failure::malformed, "the response declares an invalid Content-Length");
        return false;
      }
      if (content_length_ && *content_length_ != n) {
        refuse(Failure::conflicting_length,
               fmt::format("the response declares two different lengths ({} and {})",
                           *content_length_, n));
        return false;
      }
      content_length_ = n;
      return true;
    });
    if (!ok) return false;
  }
  headers_.push_back({std::string(name), std::string(value)});
  return true;
}

}  // namespace vessa::net
