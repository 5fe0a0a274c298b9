#pragma once

// The ring's states as the session routines find them in the application's registry.

#include <memory>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

#include "framework/app.hpp"

namespace vessa::choice_ring::detail {

// A state the routine cannot do without: registering the ring's states is part of building the
// application, so a missing one is a programming error (a panic), never a page's fault.
template <typename T>
T& required(framework::App& app, std::string_view what) {
  auto found = app.state<T>();
  if (!found) throw std::logic_error(fmt::format("{} is not registered", what));
  return *found;
}

}  // namespace vessa::choice_ring::detail
