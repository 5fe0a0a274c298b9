// A page chooses a command's arguments freely. Reading them must never crash, and the readers
// must agree with each other: a present, non-null member reads the same way whether the
// parameter is required or optional, and an absent one is "missing" for the required reader.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "command_table/args.hpp"

namespace {

using nlohmann::json;
namespace ct = vessa::command_table;

template <typename T>
void read_both(const json& args, const std::string& key) {
  auto required = ct::required_arg<T>(args, "fuzz_command", key);
  auto optional = ct::optional_arg<T>(args, "fuzz_command", key);
  const json* member = ct::find_member(args, key);
  if (member == nullptr) {
    if (required || required.error() != ct::missing_key_error("fuzz_command", key))
      __builtin_trap();
    if (!optional || optional->has_value()) __builtin_trap();
    return;
  }
  if (member->is_null() && !std::is_same_v<T, json>) {
    if (required) __builtin_trap();
    if (!optional || optional->has_value()) __builtin_trap();
    return;
  }
  if (member->is_null()) return;
  if (required.has_value() != optional.has_value()) __builtin_trap();
  if (required && !(optional->has_value() && **optional == *required)) __builtin_trap();
  if (!required && required.error() != optional.error()) __builtin_trap();
}

void read_all(const json& args, const std::string& key) {
  read_both<std::string>(args, key);
  read_both<bool>(args, key);
  read_both<double>(args, key);
  read_both<std::uint64_t>(args, key);
  read_both<std::vector<std::string>>(args, key);
  read_both<json>(args, key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  json args = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (args.is_discarded()) return 0;
  (void)ct::describe_json(args);
  if (args.is_object()) {
    for (const auto& [key, value] : args.items()) read_all(args, key);
  }
  read_all(args, "absentKey");
  return 0;
}
