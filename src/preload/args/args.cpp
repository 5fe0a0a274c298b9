#include "preload/args/args.hpp"

#include <fmt/format.h>

namespace vessa::preload {

const nlohmann::json* arg(const nlohmann::json& args, std::size_t index, std::string_view name) {
  if (args.is_array()) {
    return index < args.size() ? &args[index] : nullptr;
  }
  if (args.is_object()) {
    auto found = args.find(name);
    return found == args.end() ? nullptr : &*found;
  }
  return nullptr;
}

Result<std::string> string_arg(const nlohmann::json& args, std::size_t index,
                               std::string_view name) {
  const nlohmann::json* value = arg(args, index, name);
  if (value == nullptr || !value->is_string()) {
    return fail(fmt::format("{} must be a string", name));
  }
  return value->get<std::string>();
}

std::optional<std::string> optional_string_arg(const nlohmann::json& args, std::size_t index,
                                               std::string_view name) {
  const nlohmann::json* value = arg(args, index, name);
  if (value == nullptr || !value->is_string()) {
    return std::nullopt;
  }
  return value->get<std::string>();
}

}  // namespace vessa::preload
