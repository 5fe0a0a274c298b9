#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

// Reading a page command's JSON parameters: one argument object, members read by exact camelCase
// key, members nobody reads ignored, an optional parameter absent or null. The texts are what the
// page sees when a parameter cannot be read.
namespace vessa::command_table {

// "command {} missing required key {}"
std::string missing_key_error(std::string_view command, std::string_view key);
// "invalid args `{}` for command `{}`: {}" — the last part is the reader's own text.
std::string invalid_args_error(std::string_view key, std::string_view command,
                               std::string_view detail);

// The reader's own text: "key `{key}`: {problem}".
std::string key_detail(std::string_view key, std::string_view problem);

// The JSON kind words the reader's texts use: "a string", "null", "an object", ...
std::string describe_json(const nlohmann::json& value);

// Readers of one member value; the error text names what was expected and what was found.
template <typename T>
struct ArgReader;

template <>
struct ArgReader<std::string> {
  static Result<std::string> read(const nlohmann::json& value);
};
template <>
struct ArgReader<bool> {
  static Result<bool> read(const nlohmann::json& value);
};
template <>
struct ArgReader<double> {
  static Result<double> read(const nlohmann::json& value);
};
template <>
struct ArgReader<uint64_t> {
  static Result<uint64_t> read(const nlohmann::json& value);
};
template <>
struct ArgReader<std::vector<std::string>> {
  static Result<std::vector<std::string>> read(const nlohmann::json& value);
};
template <>
struct ArgReader<nlohmann::json> {
  static Result<nlohmann::json> read(const nlohmann::json& value) { return value; }
};

// The member under `key`, or nullptr when the arguments are no object or lack it.
const nlohmann::json* find_member(const nlohmann::json& args, std::string_view key);

// A required parameter. A JSON-value parameter accepts null; every other type refuses it.
template <typename T>
Result<T> required_arg(const nlohmann::json& args, std::string_view command, std::string_view key) {
  const nlohmann::json* member = find_member(args, key);
  if (member == nullptr) return fail(missing_key_error(command, key));
  auto value = ArgReader<T>::read(*member);
  if (!value) return fail(invalid_args_error(key, command, key_detail(key, value.error())));
  return value;
}

// An optional parameter: absent or null gives nothing.
template <typename T>
Result<std::optional<T>> optional_arg(const nlohmann::json& args, std::string_view command,
                                      std::string_view key) {
  const nlohmann::json* member = find_member(args, key);
  if (member == nullptr || member->is_null()) return std::optional<T>();
  auto value = ArgReader<T>::read(*member);
  if (!value) return fail(invalid_args_error(key, command, key_detail(key, value.error())));
  return std::optional<T>(std::move(*value));
}

// A named record of the owning subsystem, read by that subsystem's reader (whose error text
// becomes the detail).
template <typename T>
using RecordReader = std::function<Result<T>(const nlohmann::json&)>;

template <typename T>
Result<T> required_record(const nlohmann::json& args, std::string_view command,
                          std::string_view key, const RecordReader<T>& reader) {
  const nlohmann::json* member = find_member(args, key);
  if (member == nullptr) return fail(missing_key_error(command, key));
  auto value = reader(*member);
  if (!value) return fail(invalid_args_error(key, command, key_detail(key, value.error())));
  return value;
}

template <typename T>
Result<std::optional<T>> optional_record(const nlohmann::json& args, std::string_view command,
                                         std::string_view key, const RecordReader<T>& reader) {
  const nlohmann::json* member = find_member(args, key);
  if (member == nullptr || member->is_null()) return std::optional<T>();
  auto value = reader(*member);
  if (!value) return fail(invalid_args_error(key, command, key_detail(key, value.error())));
  return std::optional<T>(std::move(*value));
}

}  // namespace vessa::command_table
