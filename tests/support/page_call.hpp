#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace vessa::test {

// The message a page posts for `command` with its arguments written as `args_text`, byte for
// byte: for a call whose text shows what its parsed arguments hide (a key written twice).
inline std::string page_call_message(const std::string& command, const std::string& args_text) {
  return R"({"cmd":)" + nlohmann::json(command).dump() + R"(,"args":)" + args_text + "}";
}

}  // namespace vessa::test
