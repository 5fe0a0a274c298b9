#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vessa::base::env {

// The process environment is the system's shared configuration channel. It lives in one locked
// map, seeded once from `environ`; `setenv` is never called, so threads and child processes see
// one consistent view (children get a snapshot as their explicit environment).

using Snapshot = std::map<std::string, std::string>;

std::optional<std::string> get(std::string_view name);
// The value, or "" when unset.
std::string get_or_empty(std::string_view name);
void set(std::string_view name, std::string_view value);
void remove(std::string_view name);
Snapshot snapshot();
// "NAME=value" strings in name order, for execve.
std::vector<std::string> snapshot_entries();

// Runs `fn` with the map's lock held, for read-check-write sequences that must not interleave
// with other writers ("set only when unset"). `fn` receives the map itself.
template <typename Fn>
auto with_locked(Fn&& fn);

// Restores the touched names when it goes out of scope. For tests.
class ScopedOverride {
 public:
  ScopedOverride() = default;
  ScopedOverride(std::string_view name, std::optional<std::string> value);
  ~ScopedOverride();
  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;

  // Sets (or, with nullopt, removes) a name for the lifetime of this object.
  ScopedOverride& set(std::string_view name, std::optional<std::string> value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

namespace detail {
std::mutex& lock();
Snapshot& map_unlocked();
}  // namespace detail

template <typename Fn>
auto with_locked(Fn&& fn) {
  std::lock_guard guard(detail::lock());
  return fn(detail::map_unlocked());
}

}  // namespace vessa::base::env
