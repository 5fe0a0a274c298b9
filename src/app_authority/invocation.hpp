#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app_authority/gates.hpp"
#include "base/answer.hpp"
#include "base/result.hpp"

namespace vessa::app_authority {

using ::vessa::Answer;

// One application command as the framework hands it over. Whoever holds it answers it exactly
// once through `respond`, or gives it back unanswered (the framework then says the name is
// unknown).
struct Invocation {
  std::string command;
  CallingWindow window;
  nlohmann::json args;
  // The argument object as the page wrote it (empty when the caller had no text); `args` keeps
  // only the last of a repeated key, this keeps every one.
  std::string args_text;
  std::function<void(Answer)> respond;
};

// The stage after the guard: true when the call has been or will be answered, false when the name
// is unknown and the invocation was released unanswered.
using InvocationHandler = std::function<bool(Invocation)>;

}  // namespace vessa::app_authority
