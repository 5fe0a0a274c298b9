// Every message a page posts through `__VESSA_POST__` is decoded before anything judges it. The
// decoder must never crash or throw, must answer a call only for an object with a string "cmd",
// and the argument text it keeps must read back as the arguments it parsed (the guard's readers
// rely on the two agreeing).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/channel.hpp"

namespace {

using nlohmann::json;
namespace fw = vessa::framework;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = fw::decode_page_message(text);
  json whole = json::parse(text, nullptr, /*allow_exceptions=*/false);
  bool is_call = !whole.is_discarded() && whole.is_object() && whole.contains("cmd") &&
                 whole["cmd"].is_string();
  if (decoded.has_value() != is_call) __builtin_trap();
  if (!decoded) return 0;
  if (decoded->command != whole["cmd"].get<std::string>()) __builtin_trap();
  if (whole.contains("args")) {
    if (decoded->args != whole["args"]) __builtin_trap();
    json reread = json::parse(decoded->args_text, nullptr, false);
    if (reread.is_discarded() || reread != decoded->args) __builtin_trap();
  } else if (decoded->args != json::object() || !decoded->args_text.empty()) {
    __builtin_trap();
  }
  if (decoded->callback) {
    const json& callback = whole["callback"];
    if (!callback.is_number_integer() || callback.get<std::uint64_t>() != *decoded->callback)
      __builtin_trap();
    (void)fw::page_answer_script(*decoded->callback, fw::Answer(decoded->args));
  }
  return 0;
}
