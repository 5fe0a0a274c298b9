#pragma once

// Helpers the application's own files share; not part of the framework's interface.

#include <utility>

#include "base/result.hpp"
#include "framework/run_event.hpp"

namespace vessa::framework::internal {

inline RunEvent run_event(RunEventKind kind) {
  RunEvent event;
  event.kind = kind;
  return event;
}

// A loop call's own result inside the loop's result: one error either way.
template <typename T>
Result<T> flatten(Result<Result<T>> r) {
  if (!r) return fail(r.error());
  return std::move(*r);
}

}  // namespace vessa::framework::internal
