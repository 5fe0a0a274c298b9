/*
 * Answers environment reads and writes from a mutex-guarded map. The accessors reach it through
 * with_locked, which locks before it asks for the map, so the first access also seeds it under
 * that lock. The mutex is not recursive, so a callback passed to with_locked must not call get,
 * set or remove. ScopedOverride builds on those three and locks anew for each call.
 */
#include "base/env.hpp"

#include <algorithm>

extern char** environ;

namespace vessa::base::env {
namespace {

Snapshot seed() {
  Snapshot seeded;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    auto eq = text.find('=');
    // The first '=' splits, so "A=b=c" gives A the value "b=c"; entries without a name are
    // skipped.
    if (eq == std::string_view::npos || eq == 0) continue;
    // For a duplicate name, emplace keeps the first entry.
    seeded.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return seeded;
}

}  // namespace

namespace detail {
std::mutex& lock() {
  static std::mutex mutex;
  return mutex;
}
Snapshot& map_unlocked() {
  static Snapshot map = seed();
  return map;
}
}  // namespace detail

std::optional<std::string> get(std::string_view name) {
  return with_locked([&](Snapshot& map) -> std::optional<std::string> {
    auto it = map.find(std::string(name));
    if (it == map.end()) return std::nullopt;
    return it->second;
  });
}

std::string get_or_empty(std::string_view name) {
  return get(name).value_or(std::string());
}

void set(std::string_view name, std::string_view value) {
  with_locked([&](Snapshot& map) { map[std::string(name)] = std::string(value); });
}

void remove(std::string_view name) {
  with_locked([&](Snapshot& map) { map.erase(std::string(name)); });
}

Snapshot snapshot() {
  return with_locked([](Snapshot& map) { return map; });
}

std::vector<std::string> snapshot_entries() {
  std::vector<std::string> entries;
  // Works on a copy, so the lock is not held while the strings are built.
  for (auto& [name, value] : snapshot()) {
    std::string entry;
    entry.reserve(name.size() + 1 + value.size());
    entry.append(name).append("=").append(value);
    entries.push_back(std::move(entry));
  }
  return entries;
}

ScopedOverride::ScopedOverride(std::string_view name, std::optional<std::string> value) {
  set(name, std::move(value));
}

ScopedOverride& ScopedOverride::set(std::string_view name, std::optional<std::string> value) {
  bool already =
      std::any_of(saved_.begin(), saved_.end(), [&](auto& e) { return e.first == name; });
  // Saved only on the first touch; a later call would record our own override as the original.
  if (!already) saved_.emplace_back(std::string(name), env::get(name));
  if (value) {
    env::set(name, *value);
  } else {
    env::remove(name);
  }
  return *this;
}

ScopedOverride::~ScopedOverride() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    // An empty optional means the name was unset before, which differs from set to "".
    if (it->second) {
      env::set(it->first, *it->second);
    } else {
      env::remove(it->first);
    }
  }
}

}  // namespace vessa::base::env
