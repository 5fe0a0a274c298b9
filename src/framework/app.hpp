#pragma once

// The framework's application: builder, event loop, run events, windows by label, events to
// pages, the command channel with its access check, the state registry, URL schemes and the
// built-in asset server. Backend-neutral: a backend (framework/sim, framework/gtk) is handed to
// the builder and nothing here names one.

#include <atomic>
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
#include "framework/access.hpp"
#include "framework/assets.hpp"
#include "framework/backend.hpp"
#include "framework/services.hpp"
#include "framework/state.hpp"
#include "framework/types.hpp"

namespace vessa::framework {

class App;

// "Command {} not found"
std::string not_found_text(std::string_view command);
// The refusal of a framework command that would take a file path from the page.
std::string path_refused_text(std::string_view command);

// The origin of the built-in asset server and the URL of a built-in page.
inline constexpr std::string_view kAssetOrigin = "vessa://localhost";
std::string app_page_url(std::string_view path);

// Answers a call exactly once; later answers are ignored. A responder dropped unanswered rejects
// the call, so a page's promise never hangs.
class Responder {
 public:
  Responder(std::string command, std::shared_ptr<Reply> reply);
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  // True when this answer was the one delivered.
  bool answer(Answer answer);
  bool answered() const { return answered_.load(); }

 private:
  std::string command_;
  std::shared_ptr<Reply> reply_;
  std::atomic<bool> answered_{false};
};

// One application command as the channel hands it to the command handler, once the access table
// admitted it. The call goes through three hands, each with its own name: a backend reports a
// `CommandCall`, the channel hands an `AdmittedCall` to the handler, and the shell's handler turns
// it into the `app_authority::Invocation` that the origin guard and the dispatcher take.
struct AdmittedCall {
  std::string command;
  std::string window_label;
  std::string webview_label;
  // The URL of the document that made the call, as that document committed it. The web view's
  // own URL can already name the target of a navigation that has not replaced the caller yet.
  std::string document_url;
  nlohmann::json args;
  std::string args_text;  // the argument object as the page wrote it (see CommandCall)
  std::vector<CommandAccessEntry> entries;  // the access entries that admitted the call
  App* app = nullptr;
  std::shared_ptr<Responder> responder;

  // The calling page's URL: the calling document's own (`document_url`). Each call carries its
  // document's URL, so a page that navigated away is judged as its new document on its next call.
  Result<std::string> current_url() const;
  void resolve(nlohmann::json value) const { responder->answer(Answer(std::move(value))); }
  void reject(nlohmann::json error) const { responder->answer(tl::unexpected(std::move(error))); }
};

// The stage in front of dispatch: true when the call has been or will be answered, false when the
// name is unknown (the channel then answers "Command {} not found").
using CommandHandler = std::function<bool(AdmittedCall)>;

enum class RunEventKind { ready, exit_requested, reopen, exit, window_event, page_load, tray_menu };

struct RunEvent {
  RunEventKind kind = RunEventKind::ready;
  std::optional<int> exit_code;  // exit_requested: the code asked for, none when the user asked
  WindowEvent window{"", WindowEventKind::focused};  // window_event
  std::string label;                                 // page_load
  std::string url;                                   // page_load
  LoadStage stage = LoadStage::finished;
  std::string menu_id;  // tray_menu

  // exit_requested: holds this request back; the loop goes on.
  void prevent_exit() const {
    if (prevented_) *prevented_ = true;
  }
  std::shared_ptr<bool> prevented_;
};

using RunCallback = std::function<void(App&, const RunEvent&)>;

// A window by label. The handle stays valid after the window closes; calls then fail.
class Window {
 public:
  Window() = default;
  Window(App* app, std::string label) : app_(app), label_(std::move(label)) {}
  const std::string& label() const { return label_; }

  Status show() const;
  Status hide() const;
  Status focus() const;
  Status close() const;
  Status set_title(const std::string& title) const;
  Result<bool> is_visible() const;
  Result<bool> is_minimized() const;
  Status set_minimized(bool minimized) const;
  Status set_position(double x, double y) const;
  Status set_size(double width, double height) const;
  Status navigate(const std::string& url) const;
  Status eval(const std::string& script) const;
  Result<std::string> url() const;
  // Delivers a page event to this window's listeners.
  Status emit(const std::string& event, const nlohmann::json& payload) const;

 private:
  App* app_ = nullptr;
  std::string label_;
};

// The application context the builder takes whole.
struct Context {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string policy;  // applied to built-in HTML pages
  std::span<const Asset> assets;
  std::unique_ptr<CommandAccessTable> access_table;
  std::vector<std::string> registered_schemes;  // pages on these schemes count as local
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
  Builder& plugins(Plugins plugins);
  // The one stage every application command goes to once the access table admitted it. Without
  // one, every application command is unknown ("Command {} not found").
  Builder& invoke_handler(CommandHandler handler);
  Builder& setup(std::function<Status(App&)> setup);
  Builder& args(std::vector<std::string> args);  // the process arguments, program path first
  Builder& executor(std::shared_ptr<base::Executor> executor);

  Result<std::unique_ptr<App>> build(Context context);

 private:
  friend class App;
  std::unique_ptr<Backend> backend_;
  std::shared_ptr<StateRegistry> states_;
  std::vector<std::pair<std::string, SchemeHandler>> schemes_;
  Plugins plugins_;
  CommandHandler handler_;
  std::function<Status(App&)> setup_;
  std::vector<std::string> args_;
  std::shared_ptr<base::Executor> executor_;
};

// The exit code a restart request carries in its exit request.
inline constexpr int kRestartExitCode = 0x7fffffff;

class App {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Runs the loop on the calling thread until Exit. Ready: setup first (an error ends the
  // process: "Failed to setup app: {}" on standard error, status 101), then the callback.
  // Exit: the callback, the clean-up, then, when a restart was requested, the executable started
  // again with the same arguments. Returns the exit status.
  int run(RunCallback callback);

  // Asks the loop to exit with `code`; the exit request may be held back by the callback.
  void exit(int code);
  // Asks for a restart: an exit request carrying kRestartExitCode; once the loop ends the
  // executable is started again.
  void request_restart();
  bool restart_requested() const { return restart_.load(); }

  Result<Window> create_window(WindowOptions options);
  std::optional<Window> get_window(const std::string& label);
  std::vector<std::string> window_labels();

  // Page events: to every window, or to the windows with one label.
  void emit(const std::string& event, const nlohmann::json& payload);
  Status emit_to(const std::string& label, const std::string& event, const nlohmann::json& payload);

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

  // A page call, as the backend reports it (tests and the sim driver come in here too).
  void handle_command(CommandCall call, std::shared_ptr<Reply> reply);

  // The page interface script injected into every top frame.
  static std::string page_interface_script();

 private:
  friend class Builder;
  friend class Window;
  explicit App(Builder& builder, Context context);
  Result<BackendWindow*> window_for(const std::string& label);
  void deliver(RunEvent event);
  void request_exit(std::optional<int> code);
  bool framework_command(const CommandCall& call, const std::shared_ptr<Responder>& responder);
  void emit_in(const std::string& label, const std::string& event, const nlohmann::json& payload,
               std::optional<std::string> target);
  void relaunch();

  std::unique_ptr<Backend> backend_;
  std::shared_ptr<StateRegistry> states_;
  Context context_;
  std::unique_ptr<AssetServer> assets_;
  PageClassifier classifier_;
  CommandHandler handler_;
  std::function<Status(App&)> setup_;
  std::vector<std::string> args_;
  std::shared_ptr<base::Executor> executor_;
  Plugins plugins_;
  RunCallback callback_;

  std::mutex windows_mutex_;  // guards the map; windows themselves are touched on the loop only
  std::map<std::string, std::unique_ptr<BackendWindow>> windows_;
  // The admitted listens of each window's document (touched on the loop thread only). An event
  // goes to a window only while it shows the document that listened; the page's own script is
  // not the filter, since the page can replace it.
  struct Listening {
    std::uint64_t document = 0;
    std::map<std::string, std::vector<std::uint64_t>, std::less<>> events;  // name -> ids
  };
  std::map<std::string, Listening> listeners_;

  std::atomic<bool> running_{false};
  std::atomic<bool> ended_{false};
  std::atomic<bool> restart_{false};
  bool exit_delivered_ = false;
  int exit_code_ = 0;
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
  backend_->post([promise, f = std::forward<Fn>(fn)]() mutable {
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
