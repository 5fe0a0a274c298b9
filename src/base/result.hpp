#pragma once

#include <string>

#include <tl/expected.hpp>

namespace vessa {

// The command-boundary result: a value or an error text worded as the system words it.
template <typename T>
using Result = tl::expected<T, std::string>;

using Error = tl::unexpected<std::string>;

inline Error fail(std::string message) {
  return Error(std::move(message));
}

// Void results read better as `Status`.
using Status = Result<void>;

inline Status ok() {
  return {};
}

}  // namespace vessa
