// Every message a page posts through `__VESSA_POST__` is decoded before anything judges it, on
// every backend. The decoder must never crash or throw, must answer a call only for an object with
// a string "cmd", must refuse a call nested past the limit (keeping its name and callback) instead
// of building it, and the argument text it keeps must read back as the arguments it parsed (the
// guard's readers rely on the two agreeing).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "framework/channel.hpp"

namespace {

using nlohmann::json;
namespace fw = vessa::framework;
namespace base_json = vessa::base::json;

std::optional<std::uint64_t> expected_callback(const json& whole) {
  auto callback = whole.find("callback");
  if (callback == whole.end() || !callback->is_number_integer() ||
      callback->get<std::int64_t>() < 0)
    return std::nullopt;
  return callback->get<std::uint64_t>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = fw::decode_page_message(text);
  // The reference reading: the strict reader with no practical depth limit.
  base_json::ParseOptions unlimited;
  unlimited.refuse_duplicate_keys = false;
  unlimited.max_depth = 1u << 20;
  auto whole = base_json::parse_strict(text, unlimited);
  bool is_call =
      whole && whole->is_object() && whole->contains("cmd") && (*whole)["cmd"].is_string();
  if (decoded.has_value() != is_call) __builtin_trap();
  if (!decoded) return 0;
  if (decoded->command != (*whole)["cmd"].get<std::string>()) __builtin_trap();
  if (decoded->callback != expected_callback(*whole)) __builtin_trap();
  // The message's own object is one level around the arguments.
  bool too_deep = !base_json::check_nesting(*whole, base_json::kMaxNesting + 1);
  if (decoded->refusal.has_value() != too_deep) __builtin_trap();
  if (too_deep) {
    if (*decoded->refusal != base_json::too_deep_text()) __builtin_trap();
    if (decoded->args != json::object() || !decoded->args_text.empty()) __builtin_trap();
    return 0;
  }
  if (whole->contains("args")) {
    if (decoded->args != (*whole)["args"]) __builtin_trap();
    json reread = json::parse(decoded->args_text, nullptr, false);
    if (reread.is_discarded() || reread != decoded->args) __builtin_trap();
  } else if (decoded->args != json::object() || !decoded->args_text.empty()) {
    __builtin_trap();
  }
  if (decoded->callback)
    (void)fw::page_answer_script(*decoded->callback, fw::Answer(decoded->args));
  return 0;
}
