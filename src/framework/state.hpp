#pragma once

// The typed state registry: one object per type, registered once, found by type from any thread.

#include <any>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include <fmt/format.h>

#include "base/result.hpp"

namespace vessa::framework {

// The readable name of a type, for texts ("vessa::app::ServiceSupervisor").
std::string demangled_type_name(const std::type_info& type);

template <typename T>
std::string state_type_name() {
  return demangled_type_name(typeid(T));
}

// "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this
// command"
std::string state_not_managed_text(std::string_view key, std::string_view command);

class StateRegistry {
 public:
  // Registers `value` as the state of type T. Registering a type twice is a programming error:
  // it panics with "state for type '{}' is already being managed".
  template <typename T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = states_.try_emplace(std::type_index(typeid(T)), std::move(value));
    if (!inserted) {
      throw std::logic_error(
          fmt::format("state for type '{}' is already being managed", state_type_name<T>()));
    }
  }

  template <typename T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }

  // The state a command parameter needs, or the "state not managed …" text for that key and
  // command.
  template <typename T>
  Result<std::shared_ptr<T>> get_for(std::string_view key, std::string_view command) const {
    if (auto value = try_get<T>()) return value;
    return fail(state_not_managed_text(key, command));
  }

  template <typename T>
  bool has() const {
    return try_get<T>() != nullptr;
  }

  // Drops every state this registry holds (outside its lock, so a state may still look others up
  // as it goes; it finds none). The application calls it first as it goes, while the windows, the
  // executor and everything else a state may reach are still whole.
  void release_all() {
    std::unordered_map<std::type_index, std::any> released;
    {
      std::lock_guard lock(mutex_);
      released.swap(states_);
    }
    released.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::any> states_;
};

}  // namespace vessa::framework
