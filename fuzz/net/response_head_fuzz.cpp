// The response head reader faces whatever a server sends, line by line as the transport hands it
// over: it must never crash, and once the final block is in, nothing (trailers included) may
// change what it reports.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/response_head.hpp"

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  vessa::net::ResponseHead head;
  bool fixed = false;
  int status = 0;
  std::size_t fields = 0;
  std::optional<std::uint64_t> length;
  bool chunked = false;
  while (!input.empty()) {
    auto end = input.find('\n');
    auto line = input.substr(0, end == std::string_view::npos ? input.size() : end + 1);
    input.remove_prefix(line.size());
    bool accepted = head.feed(line);
    using Failure = vessa::net::ResponseHead::Failure;
    if (accepted != (head.failure() == Failure::none)) __builtin_trap();
    if (!accepted && (head.complete() || head.failure_text().empty())) __builtin_trap();
    if (fixed) {
      // The head is fixed: a later line changes nothing.
      if (!head.complete() || head.status() != status || head.headers().size() != fields ||
          head.content_length() != length || head.chunked() != chunked)
        __builtin_trap();
    } else if (head.complete()) {
      fixed = true;
      status = head.status();
      fields = head.headers().size();
      length = head.content_length();
      chunked = head.chunked();
      if (status < 200 || status > 999) __builtin_trap();
      // What it reports agrees with the fields it kept.
      bool saw_length = false, saw_coding = false;
      for (const auto& h : head.headers()) {
        if (iequals(h.name, "Content-Length")) saw_length = true;
        if (iequals(h.name, "Transfer-Encoding") && !h.value.empty()) saw_coding = true;
      }
      if (length.has_value() && !saw_length) __builtin_trap();
      if (chunked && !saw_coding) __builtin_trap();
    }
  }
  return 0;
}
