#pragma once

// The framework's application: builder, event loop, run events, windows by label, events to
// pages, the command channel with its access check, the state registry, URL schemes and the
// built-in asset server. Backend-neutral: a backend (framework/sim, framework/gtk) is handed to
// the builder and nothing here names one.
//
// Each concern has a header of its own, all included here: responder.hpp (one answer per call),
// channel.hpp (page messages and the admitted call), window.hpp (windows by label),
// run_event.hpp (the loop's events) and builder.hpp (context, plug-ins, builder).

#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/executor.hpp"
#include "base/result.hpp"
#include "base/thread_annotations.hpp"
#include "framework/access.hpp"
#include "framework/assets.hpp"
#include "framework/backend.hpp"
#include "framework/builder.hpp"
#include "framework/channel.hpp"
#include "framework/responder.hpp"
#include "framework/run_event.hpp"
#include "framework/services.hpp"
#include "framework/shell_events.hpp"
#include "framework/state.hpp"
#include "framework/types.hpp"
#include "framework/window.hpp"

namespace vessa::framework {

struct PageResources;

// The status `App::run` answers when setup failed ("Failed to setup app: {}" on standard error).
inline constexpr int kSetupFailedStatus = 101;

class App {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Runs the loop on the calling thread until Exit and returns the exit status; the caller ends
  // the process with it. Ready: setup first (an error writes "Failed to setup app: {}" on
  // standard error and ends the loop with kSetupFailedStatus, before Ready and without Exit),
  // then the callback. Once an exit goes through the single instance is given up, so a launch
  // from then on starts a process of its own instead of reaching this ending one. Exit: the
  // callback, the clean-up, the loop-end hook (`Builder::on_loop_end`), then, when a restart was
  // requested, the executable started again with the same arguments.
  int run(RunCallback callback);

  // Asks the loop to exit with `code`; the exit request may be held back by the callback.
  void exit(int code);
  // Asks for a restart: an exit request (status 0) marked `restart`; once the loop ends the
  // executable is started again. A restart held back stays requested.
  void request_restart();
  // The restart without the exit request: whichever exit goes through from now on relaunches.
  // For a caller that must let exits through before it raises its own.
  void mark_restart() { restart_ = true; }
  bool restart_requested() const { return restart_; }

  Result<Window> create_window(WindowOptions options);
  std::optional<Window> get_window(const std::string& label);
  std::vector<std::string> window_labels();
  // The primary monitor as the system reports it now; none when there is no monitor.
  Result<std::optional<Monitor>> primary_monitor();
  // Every monitor the system reports now, in its order.
  Result<std::vector<Monitor>> available_monitors();
  // The first monitor whose logical rectangle (`logical_bounds`) holds the logical point; none
  // when no monitor does.
  Result<std::optional<Monitor>> monitor_from_point(double x, double y);
  // The cursor's position on the desktop, in physical pixels.
  Result<PhysicalPoint> cursor_position();

  // Page events: to every window, or to the windows with one label. `emit` still reaches every
  // other window when one fails and answers the first failure (or the loop's). A caller that only
  // notifies pages drops the answer: a page that cannot take the event misses it.
  Status emit(const std::string& event, const nlohmann::json& payload);
  Status emit_to(const std::string& label, const std::string& event, const nlohmann::json& payload);
  // `emit` of a payload already written as JSON text (taken as it is, not checked), for a large
  // payload its sender keeps written.
  Status emit_json_text(const std::string& event, std::string_view payload_json);

  StateRegistry& states() { return *states_; }
  template <typename T>
  std::shared_ptr<T> state() const {
    return states_->try_get<T>();
  }
  template <typename T>
  void manage(std::shared_ptr<T> value) {
    states_->manage<T>(std::move(value));
  }

  CommandAccessTable& access_table() { return *context_.access_table; }
  const Context& context() const { return context_; }
  const AssetServer& asset_server() const { return *assets_; }
  base::Executor& executor() { return *executor_; }
  Services services() { return backend_->services(); }
  Status set_tray(const TrayOptions& options);

  // Runs `fn` on the loop thread and waits for it; inline when already there. Fails when the
  // loop is not running.
  template <typename Fn>
  auto on_loop(Fn&& fn) -> Result<std::invoke_result_t<Fn>>;
  void post(std::function<void()> task) { backend_->post(std::move(task)); }
  bool on_loop_thread() const { return backend_->on_loop_thread(); }

  // The page interface script injected into every top frame.
  static std::string page_interface_script();

 private:
  friend class Builder;
  friend class Window;
  friend struct FrameworkCommands;
  explicit App(Builder& builder, Context context);
  Result<BackendWindow*> window_for(const std::string& label);
  void deliver(RunEvent event) REQUIRES(loop_thread_);
  void request_exit(std::optional<int> code, bool restart) REQUIRES(loop_thread_);
  // Every page call comes in here, as the message the page posted (see BackendEvents).
  void handle_page_message(const std::string& label, const std::string& frame_url, bool top_frame,
                           std::uint64_t document, const std::string& message,
                           std::shared_ptr<Reply> reply) REQUIRES(loop_thread_);
  // A posted message as the backend handed it over, kept while an earlier one of its page is read.
  struct PostedMessage {
    std::string label;
    std::string frame_url;
    bool top_frame = false;
    std::uint64_t document = 0;
    std::string message;
    std::shared_ptr<Reply> reply;
  };
  // Each page's messages are read and handled in the order it posted them. A long one is read on
  // the blocking pool, so the loop serves the other pages meanwhile; the page's later messages
  // wait in its lane until it has been handled.
  struct ReadLane {
    bool reading = false;
    std::deque<PostedMessage> waiting;
  };
  void read_page_message(PostedMessage posted) REQUIRES(loop_thread_);
  void read_waiting_messages(const std::string& label) REQUIRES(loop_thread_);
  void handle_read_message(PostedMessage posted, std::optional<PageMessage> decoded)
      REQUIRES(loop_thread_);
  void handle_command(CommandCall call, std::shared_ptr<Reply> reply);
  // Answers a "plugin:" command; false when the framework has no such command.
  bool framework_command(const CommandCall& call, const std::shared_ptr<Responder>& responder);
  void window_event(WindowEvent event) REQUIRES(loop_thread_);
  void page_load(PageLoad load) REQUIRES(loop_thread_);
  Status emit_in(const std::string& label, const std::string& event, const nlohmann::json& payload)
      REQUIRES(loop_thread_);
  // The framework's own events go out here only, by their `ShellEvent`.
  Status raise(const std::string& label, ShellEvent event, const nlohmann::json& payload)
      REQUIRES(loop_thread_);
  // Runs the delivery `script` writes in the window's document when that document listens for
  // `event`.
  Status deliver_if_listening(const std::string& label, const std::string& event,
                              const std::function<std::string()>& script) REQUIRES(loop_thread_);
  // `emit_one` for every window on the loop thread: the first failure, every window tried.
  Status emit_everywhere(const std::function<Status(const std::string& label)>& emit_one);
  void relaunch();
  void release_single_instance();

  std::unique_ptr<Backend> backend_;
  std::shared_ptr<StateRegistry> states_;
  Context context_;
  std::unique_ptr<AssetServer> assets_;
  PageClassifier classifier_;
  CommandHandler handler_;
  std::function<Status(App&)> setup_;
  std::function<void(App&)> loop_end_;
  std::vector<std::string> args_;
  std::shared_ptr<base::Executor> executor_;
  Plugins plugins_;
  std::optional<std::vector<std::string>> relaunch_args_;
  // The page queries (query_commands.hpp) read the windows, the loop and these directories.
  friend struct QueryCommands;
  DirectoryResolver directories_;

  // The thread that runs the loop: the one that called `run`. What only it may touch is guarded
  // by this role; code reached through the backend's callbacks checks it at run time.
  base::ThreadRole loop_thread_{"application loop"};
  RunCallback callback_ GUARDED_BY(loop_thread_);
  // The handlers of the tray `set_tray` built last.
  std::function<void(const std::string&)> tray_menu_handler_ GUARDED_BY(loop_thread_);
  std::function<void(const TrayIconEvent&)> tray_icon_handler_ GUARDED_BY(loop_thread_);

  base::Mutex windows_mutex_;  // guards the map; windows themselves are touched on the loop only
  std::map<std::string, std::unique_ptr<BackendWindow>> windows_ GUARDED_BY(windows_mutex_);
  // The admitted listens of each window's document (touched on the loop thread only). An event
  // goes to a window only while it shows the document that listened; the page's own script is
  // not the filter, since the page can replace it.
  struct Listening {
    std::uint64_t document = 0;
    std::map<std::string, std::vector<std::uint64_t>, std::less<>> events;  // name -> ids
    std::size_t count = 0;  // the ids of all names together, at most `kMaxListens`
  };
  std::map<std::string, Listening> listeners_ GUARDED_BY(loop_thread_);
  // The lanes of the pages with a message being read or waiting, by window label.
  std::map<std::string, ReadLane> read_lanes_ GUARDED_BY(loop_thread_);
  // How a read finished on the blocking pool comes back to the loop: through this, which the
  // application empties as it goes, so a read that ends later finds no application and is dropped.
  struct LoopReturn {
    base::Mutex mutex;
    App* app GUARDED_BY(mutex) = nullptr;
  };
  std::shared_ptr<LoopReturn> loop_return_ = std::make_shared<LoopReturn>();
  // The calling document's listen of `event` under handler `id` joins, or leaves, its window's
  // listens (on the loop; a call from a document already replaced changes nothing). A listen is
  // refused past `kMaxListens` of the document or for a name longer than `kMaxEventName`.
  Status page_listen(const CommandCall& call, const std::string& event, std::uint64_t id);
  void page_unlisten(const CommandCall& call, const std::string& event, std::uint64_t id);
  // The handlers attached to each window, by the window's generation: a window closed by the
  // application is out of `windows_` at once but still hears its destroyed event.
  std::map<std::uint64_t, std::vector<WindowEventHandler>> window_handlers_
      GUARDED_BY(loop_thread_);
  // The page-load handlers of each window, by generation, kept as the window handlers are.
  std::map<std::uint64_t, std::vector<PageLoadHandler>> page_load_handlers_
      GUARDED_BY(loop_thread_);
  // The build-time page-load handler of each window being created, by label, until the backend
  // has handed the window over (a backend may report the first load before that).
  std::map<std::string, PageLoadHandler> creating_page_loads_ GUARDED_BY(loop_thread_);

  // The images, menus and tray icons pages made, one table per web view (resource_commands.cpp).
  // Declared after the backend: its tray icons go before the backend does.
  friend struct ResourceCommands;
  // Answers an image, resources, menu or tray command; false for any other name.
  bool resource_command(const CommandCall& call, const std::shared_ptr<Responder>& responder);
  // Releases what the pages of the window `label` made: every document's when `all`, else only
  // that of a document the window no longer shows.
  void release_page_resources(const std::string& label, bool all) REQUIRES(loop_thread_);
  std::shared_ptr<PageResources> page_resources_ GUARDED_BY(loop_thread_);

  std::atomic<bool> running_{false};
  std::atomic<bool> ended_{false};
  std::atomic<bool> restart_{false};
  bool exit_delivered_ GUARDED_BY(loop_thread_) = false;
  int exit_code_ GUARDED_BY(loop_thread_) = 0;
};

template <typename Fn>
auto App::on_loop(Fn&& fn) -> Result<std::invoke_result_t<Fn>> {
  using T = std::invoke_result_t<Fn>;
  if (backend_->on_loop_thread()) {
    if constexpr (std::is_void_v<T>) {
      fn();
      return {};
    } else {
      return fn();
    }
  }
  if (!running_.load() || ended_.load()) return fail("the event loop is not running");
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  // The task holds the only reference: a task the ending loop drops breaks the promise, which
  // ends the wait below (the caller keeping one would wait for ever).
  backend_->post([promise = std::move(promise), f = std::forward<Fn>(fn)]() mutable {
    try {
      if constexpr (std::is_void_v<T>) {
        f();
        promise->set_value();
      } else {
        promise->set_value(f());
      }
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  // A task posted as the loop ends is dropped with its promise: the wait then ends broken.
  try {
    if constexpr (std::is_void_v<T>) {
      future.get();
      return {};
    } else {
      return future.get();
    }
  } catch (const std::future_error&) {
    return fail("the event loop is not running");
  }
}

}  // namespace vessa::framework
