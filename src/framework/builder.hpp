#pragma once

// What an application is built from: the context, the plug-in settings and the builder.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/executor.hpp"
#include "base/result.hpp"
#include "framework/access.hpp"
#include "framework/assets.hpp"
#include "framework/backend.hpp"
#include "framework/channel.hpp"
#include "framework/query_commands.hpp"
#include "framework/services.hpp"
#include "framework/state.hpp"

namespace vessa::framework {

class App;

// The application context the builder takes whole.
struct Context {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string policy;  // applied to built-in HTML pages
  std::span<const Asset> assets;
  std::unique_ptr<CommandAccessTable> access_table;
  std::vector<std::string> registered_schemes;  // pages on these schemes count as local
  // How the application is shipped, as pages ask for it (plugin:app|bundle_type); none when it
  // runs from no bundle.
  std::optional<std::string> bundle_type;
  // The events the application raises to pages: pages may listen for them but never emit one,
  // as with the framework's own (`ShellEvent`). Whole names, and families of names by their
  // beginning (the rest an id).
  std::vector<std::string> raised_events;
  std::vector<std::string> raised_event_families;
  // Whether `name` is one of them.
  [[nodiscard]] bool raises(std::string_view name) const {
    for (const auto& raised : raised_events)
      if (raised == name) return true;
    for (const auto& family : raised_event_families)
      if (name.substr(0, family.size()) == family) return true;
    return false;
  }
};

// What `Builder::build` answers when another process holds the single instance; this launch's
// arguments went to that process, and this one should end with status 0.
inline constexpr std::string_view kAlreadyRunning = "the application is already running";

struct Plugins {
  SingleInstance::Handler on_second_instance;  // set: claim the single instance
  std::vector<std::string> deep_link_schemes;
  std::vector<std::string> autostart_args;
  GlobalShortcuts::Handler global_shortcut_handler;
};

class Builder {
 public:
  explicit Builder(std::unique_ptr<Backend> backend);
  ~Builder();

  template <typename T>
  Builder& manage(std::shared_ptr<T> value) {
    states_->manage<T>(std::move(value));
    return *this;
  }
  template <typename T, typename = std::enable_if_t<!std::is_pointer_v<T>>>
  Builder& manage_value(T value) {
    return manage<T>(std::make_shared<T>(std::move(value)));
  }

  Builder& register_scheme(std::string scheme, SchemeHandler handler);
  // A scheme whose requests are each answered by one job on the framework's blocking pool; the
  // backend's handler only starts the job and returns.
  Builder& register_blocking_scheme(std::string scheme, BlockingSchemeHandler handler);
  Builder& plugins(Plugins plugins);
  // The one stage every application command goes to once the access table admitted it. Without
  // one, every application command is unknown ("Command {} not found").
  Builder& invoke_handler(CommandHandler handler);
  Builder& setup(std::function<Status(App&)> setup);
  // Runs on the loop thread once the loop has ended (after the clean-up, before a requested
  // relaunch), for what the next process must find free: this one may still wait for its jobs.
  // Not run when setup failed.
  Builder& on_loop_end(std::function<void(App&)> release);
  Builder& args(std::vector<std::string> args);  // the process arguments, program path first
  // What a restart starts the executable with (program path excluded); unset: the process
  // arguments after the program path. The single instance still forwards the full list.
  Builder& relaunch_args(std::vector<std::string> args);
  Builder& executor(std::shared_ptr<base::Executor> executor);
  // Where the application keeps its files, for the directories pages ask for.
  Builder& directories(DirectoryResolver resolver);

  Result<std::unique_ptr<App>> build(Context context);

 private:
  friend class App;
  std::unique_ptr<Backend> backend_;
  std::shared_ptr<StateRegistry> states_;
  std::vector<std::pair<std::string, SchemeHandler>> schemes_;
  std::vector<std::pair<std::string, BlockingSchemeHandler>> blocking_schemes_;
  Plugins plugins_;
  CommandHandler handler_;
  std::function<Status(App&)> setup_;
  std::function<void(App&)> loop_end_;
  std::vector<std::string> args_;
  std::shared_ptr<base::Executor> executor_;
  std::optional<std::vector<std::string>> relaunch_args_;
  DirectoryResolver directories_;
};

}  // namespace vessa::framework
