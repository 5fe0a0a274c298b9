#pragma once

// The process entry of the shell: everything that must happen before the desktop framework
// exists, then the builder and the event loop (`run`, declared with its options record).

#include <functional>
#include <string>
#include <vector>

#include "app/options.hpp"
#include "app_config/context.hpp"
#include "base/result.hpp"
#include "framework/app.hpp"

namespace vessa::app {

// The name and stack of the thread that builds the generated application context.
inline constexpr std::string_view kContextThreadName = "generated vessa context creation";
inline constexpr std::size_t kContextThreadStack = std::size_t{8} * 1024 * 1024;

// Runs `build` on the thread above and waits for it. Errors, each the whole text the start-up's
// fatal exit writes: "unable to create thread with 8MiB stack" when the thread cannot start;
// "the generated Vessa `Context` panicked during creation" when `build` throws or fails.
Result<app_config::ApplicationContext> build_context_on_own_thread(
    const std::function<Result<app_config::ApplicationContext>()>& build =
        app_config::make_application_context);

// The single-instance plug-in's callback, on the loop thread: a second launch's arguments (its
// program path excluded) go to the launch lifecycle; its working directory has no use here.
void on_second_instance(framework::App& app, const std::vector<std::string>& args);

}  // namespace vessa::app
