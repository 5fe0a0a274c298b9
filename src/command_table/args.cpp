/*
 * Turns JSON members into typed values, or into error text saying what was expected and what was
 * found. A lookup gives the member or null, a reader checks the JSON kind before converting, and a
 * refusal's text is then wrapped with the key and the command. Readers convert no strings to
 * numbers or booleans, and they share no state.
 */
#include "command_table/args.hpp"

#include <fmt/format.h>

namespace vessa::command_table {

std::string missing_key_error(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string invalid_args_error(std::string_view key, std::string_view command,
                               std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

std::string key_detail(std::string_view key, std::string_view problem) {
  return fmt::format("key `{}`: {}", key, problem);
}

std::string describe_json(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("the boolean {}", value.get<bool>());
    case nlohmann::json::value_t::string:
      return "a string";
    case nlohmann::json::value_t::array:
      return "an array";
    case nlohmann::json::value_t::object:
      return "an object";
    case nlohmann::json::value_t::number_integer:
    // Booleans and numbers are quoted by value; strings, arrays and objects are named by kind,
    // which keeps their content out of the error text.
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return fmt::format("the number {}", value.dump());
    default:
      return "an unsupported value";
  }
}

const nlohmann::json* find_member(const nlohmann::json& args, std::string_view key) {
  // Arguments that are no object count as lacking the key: a required parameter reports it
  // missing, an optional one comes back empty.
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  if (it == args.end()) return nullptr;
  // Points into `args`, so it must not outlive that object or a change to it.
  return &*it;
}

Result<std::string> ArgReader<std::string>::read(const nlohmann::json& value) {
  if (!value.is_string())
    return fail(fmt::format("expected a string, found {}", describe_json(value)));
  return value.get<std::string>();
}

Result<bool> ArgReader<bool>::read(const nlohmann::json& value) {
  if (!value.is_boolean())
    return fail(fmt::format("expected a boolean, found {}", describe_json(value)));
  return value.get<bool>();
}

Result<double> ArgReader<double>::read(const nlohmann::json& value) {
  // Integers pass too: 3 reads as 3.0, and beyond 2^53 the value may be rounded.
  if (!value.is_number())
    return fail(fmt::format("expected a number, found {}", describe_json(value)));
  return value.get<double>();
}

Result<uint64_t> ArgReader<uint64_t>::read(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  // The sign is checked before the cast, which would turn -1 into 18446744073709551615. A float
  // such as 3.0 matches neither branch and is refused.
  if (value.is_number_integer() && value.get<int64_t>() >= 0)
    return static_cast<uint64_t>(value.get<int64_t>());
  return fail(fmt::format("expected an unsigned 64-bit integer, found {}", describe_json(value)));
}

Result<std::vector<std::string>> ArgReader<std::vector<std::string>>::read(
    const nlohmann::json& value) {
  if (!value.is_array())
    return fail(fmt::format("expected a list of strings, found {}", describe_json(value)));
  std::vector<std::string> out;
  out.reserve(value.size());
  // Stops at the first item that is no string, counting from 0: ["a", 7] fails with "item 1 is the
  // number 7". An empty array gives an empty list.
  for (size_t i = 0; i < value.size(); ++i) {
    if (!value[i].is_string()) {
      return fail(
          fmt::format("expected a list of strings, item {} is {}", i, describe_json(value[i])));
    }
    out.push_back(value[i].get<std::string>());
  }
  return out;
}

}  // namespace vessa::command_table
