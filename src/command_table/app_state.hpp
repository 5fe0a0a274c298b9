#pragma once

// States the command bodies read from the running application's registry (`App::manage`).

#include <functional>
#include <memory>
#include <utility>

#include "base/result.hpp"
#include "command_table/dispatcher.hpp"
#include "framework/app.hpp"

namespace vessa::command_table {

// Finds `T` in the registry of the application `app` answers; null while none runs or `T` is not
// managed there.
template <typename T>
std::function<std::shared_ptr<T>()> from_running_app(std::function<framework::App*()> app) {
  return [app = std::move(app)]() -> std::shared_ptr<T> {
    framework::App* running = app ? app() : nullptr;
    return running ? running->state<T>() : nullptr;
  };
}

// Provides state `Tag` from the running application's registry.
template <typename Tag>
Status provide_app_state(Registry& registry, std::function<framework::App*()> app) {
  return registry.provide_state<Tag>(
      from_running_app<typename StateType<Tag>::type>(std::move(app)));
}

}  // namespace vessa::command_table
