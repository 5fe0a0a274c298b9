#pragma once

#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace vessa {

// The command-boundary result: a value or an error text worded as the system words it. It is
// tl::expected in all but its [[nodiscard]]: a result dropped on the floor is an error ignored,
// so the compiler says so. A deliberate drop is written `(void)call();` with a comment on why.
template <typename T>
class [[nodiscard]] Result : public tl::expected<T, std::string> {
  using Base = tl::expected<T, std::string>;

 public:
  using Base::Base;
  Result() = default;
  // What the library's own operations (map, and_then, ...) give back converts back.
  Result(const Base& other) : Base(other) {}        // NOLINT(google-explicit-constructor)
  Result(Base&& other) : Base(std::move(other)) {}  // NOLINT(google-explicit-constructor)
};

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
