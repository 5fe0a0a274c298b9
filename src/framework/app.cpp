#include "framework/app.hpp"

#include <cxxabi.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/json_text.hpp"
#include "base/thread.hpp"
#include "process/process.hpp"

extern const char* const vessa_framework_page_interface_js;

namespace vessa::framework {

std::string not_found_text(std::string_view command) {
  return fmt::format("Command {} not found", command);
}

std::string path_refused_text(std::string_view command) {
  return fmt::format(
      "Command {} is not available to pages: it would take a file path from the page", command);
}

std::string app_page_url(std::string_view path) {
  std::string p(path);
  if (p.empty() || p[0] != '/') p.insert(p.begin(), '/');
  return std::string(kAssetOrigin) + p;
}

std::string demangled_type_name(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : type.name();
  std::free(name);
  return out;
}

std::string state_not_managed_text(std::string_view key, std::string_view command) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using "
      "this command",
      key, command);
}

// ---- Responder ----

Responder::Responder(std::string command, std::shared_ptr<Reply> reply)
    : command_(std::move(command)), reply_(std::move(reply)) {}

Responder::~Responder() {
  if (!answered_.exchange(true) && reply_) {
    reply_->answer(tl::unexpected(
        nlohmann::json(fmt::format("command {} ended without an answer", command_))));
  }
}

bool Responder::answer(Answer answer) {
  if (answered_.exchange(true)) return false;
  if (reply_) reply_->answer(std::move(answer));
  return true;
}

Result<std::string> AdmittedCall::current_url() const {
  if (document_url.empty()) return fail("the call carries no document URL");
  return document_url;
}

// ---- Window ----

namespace {

RunEvent run_event(RunEventKind kind) {
  RunEvent event;
  event.kind = kind;
  return event;
}

RunEvent window_run_event(WindowEvent window) {
  RunEvent event = run_event(RunEventKind::window_event);
  event.window = std::move(window);
  return event;
}

template <typename T>
Result<T> flatten(Result<Result<T>> r) {
  if (!r) return fail(r.error());
  return std::move(*r);
}

}  // namespace

#define VESSA_WINDOW_CALL(expr)                              \
  if (!app_) return fail("window handle is empty");          \
  return flatten(app_->on_loop([&]() {                       \
    auto w = app_->window_for(label_);                       \
    using R = decltype(std::declval<BackendWindow&>().expr); \
    if (!w) return R(tl::unexpected(w.error()));             \
    return (*w)->expr;                                       \
  }))

Status Window::show() const {
  VESSA_WINDOW_CALL(show());
}
Status Window::hide() const {
  VESSA_WINDOW_CALL(hide());
}
Status Window::focus() const {
  VESSA_WINDOW_CALL(focus());
}
Status Window::set_title(const std::string& title) const {
  VESSA_WINDOW_CALL(set_title(title));
}
Result<bool> Window::is_visible() const {
  VESSA_WINDOW_CALL(is_visible());
}
Result<bool> Window::is_minimized() const {
  VESSA_WINDOW_CALL(is_minimized());
}
Status Window::set_minimized(bool minimized) const {
  VESSA_WINDOW_CALL(set_minimized(minimized));
}
Status Window::set_position(double x, double y) const {
  VESSA_WINDOW_CALL(set_position(x, y));
}
Status Window::set_size(double width, double height) const {
  VESSA_WINDOW_CALL(set_size(width, height));
}
Status Window::navigate(const std::string& url) const {
  VESSA_WINDOW_CALL(navigate(url));
}
Status Window::eval(const std::string& script) const {
  VESSA_WINDOW_CALL(evaluate(script));
}
Result<std::string> Window::url() const {
  VESSA_WINDOW_CALL(url());
}

Status Window::close() const {
  if (!app_) return fail("window handle is empty");
  return flatten(app_->on_loop([&]() -> Status {
    std::unique_ptr<BackendWindow> closing;
    {
      std::lock_guard lock(app_->windows_mutex_);
      auto it = app_->windows_.find(label_);
      if (it == app_->windows_.end()) return fail(fmt::format("window `{}` not found", label_));
      closing = std::move(it->second);
      app_->windows_.erase(it);
    }
    app_->listeners_.erase(label_);
    // The backend reports the window's destruction like any other.
    return closing->close();
  }));
}

Status Window::emit(const std::string& event, const nlohmann::json& payload) const {
  if (!app_) return fail("window handle is empty");
  return app_->emit_to(label_, event, payload);
}

// ---- Builder ----

Builder::Builder(std::unique_ptr<Backend> backend)
    : backend_(std::move(backend)), states_(std::make_shared<StateRegistry>()) {}

Builder::~Builder() = default;

Builder& Builder::register_scheme(std::string scheme, SchemeHandler handler) {
  schemes_.emplace_back(std::move(scheme), std::move(handler));
  return *this;
}
Builder& Builder::plugins(Plugins plugins) {
  plugins_ = std::move(plugins);
  return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}
Builder& Builder::setup(std::function<Status(App&)> setup) {
  setup_ = std::move(setup);
  return *this;
}
Builder& Builder::args(std::vector<std::string> args) {
  args_ = std::move(args);
  return *this;
}
Builder& Builder::executor(std::shared_ptr<base::Executor> executor) {
  executor_ = std::move(executor);
  return *this;
}

Result<std::unique_ptr<App>> Builder::build(Context context) {
  if (!backend_) return fail("the builder has no backend");
  if (!context.access_table) return fail("the application context has no command access table");
  if (!executor_) executor_ = std::make_shared<base::Executor>();
  if (!handler_) handler_ = [](AdmittedCall) { return false; };
  std::unique_ptr<App> app(new App(*this, std::move(context)));
  for (auto& [scheme, handler] : schemes_) {
    app->classifier_.add_scheme(scheme);
    if (auto status = app->backend_->register_scheme(scheme, handler); !status)
      return fail(status.error());
  }
  App* raw = app.get();
  auto status = app->backend_->register_scheme(
      "vessa", [raw](SchemeRequest request, std::shared_ptr<SchemeResponder> responder) {
        responder->respond(raw->assets_->respond(request));
      });
  if (!status) return fail(status.error());
  Services services = app->backend_->services();
  const Plugins& plugins = app->plugins_;
  if (plugins.on_second_instance && services.single_instance) {
    char cwd[4096];
    std::string dir = getcwd(cwd, sizeof cwd) ? cwd : "";
    std::vector<std::string> rest;
    if (app->args_.size() > 1) rest.assign(app->args_.begin() + 1, app->args_.end());
    auto claimed = services.single_instance->claim(app->context_.identifier, rest, dir,
                                                   plugins.on_second_instance);
    if (!claimed) return fail(claimed.error());
    // The running instance has the arguments now; this launch ends.
    if (!*claimed) return fail(std::string(kAlreadyRunning));
  }
  if (services.deep_links) services.deep_links->configure(plugins.deep_link_schemes);
  if (services.autostart) services.autostart->configure(plugins.autostart_args);
  if (services.global_shortcuts && plugins.global_shortcut_handler) {
    services.global_shortcuts->set_handler(plugins.global_shortcut_handler);
  }
  return app;
}

// ---- App ----

App::App(Builder& builder, Context context)
    : backend_(std::move(builder.backend_)),
      states_(builder.states_),
      context_(std::move(context)),
      assets_(std::make_unique<AssetServer>(context_.assets, context_.policy)),
      classifier_(context_.registered_schemes),
      handler_(builder.handler_),
      setup_(std::move(builder.setup_)),
      args_(std::move(builder.args_)),
      executor_(builder.executor_),
      plugins_(std::move(builder.plugins_)) {
  BackendEvents events;
  events.on_page_message = [this](const std::string& label, const std::string& frame_url,
                                  bool top_frame, std::uint64_t document,
                                  const std::string& message) {
    auto parsed = nlohmann::json::parse(message, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("cmd") ||
        !parsed["cmd"].is_string())
      return;
    std::optional<std::uint64_t> callback;
    if (parsed.contains("callback") && parsed["callback"].is_number_integer() &&
        parsed["callback"].get<std::int64_t>() >= 0)
      callback = parsed["callback"].get<std::uint64_t>();
    // The answer goes to the document that asked: a document the window shows later never gets
    // it, even when it reuses the callback number.
    struct PageReply : Reply {
      App* app;
      std::string label;
      std::optional<std::uint64_t> callback;
      bool top;
      std::uint64_t document;
      void answer(Answer a) override {
        if (!callback || !top) return;  // only the top frame has the page interface
        bool ok = a.has_value();
        std::string script =
            fmt::format("window.__VESSA_INTERNAL__&&window.__VESSA_INTERNAL__.answer({},{},{})",
                        *callback, ok ? "true" : "false", ok ? a->dump() : a.error().dump());
        auto* target = app;
        std::string l = label;
        std::uint64_t d = document;
        target->post([target, l, d, script] {
          if (auto w = target->window_for(l)) (void)(*w)->evaluate_in(d, script);
        });
      }
    };
    auto reply = std::make_shared<PageReply>();
    reply->app = this;
    reply->label = label;
    reply->callback = callback;
    reply->top = top_frame;
    reply->document = document;
    CommandCall call;
    call.window_label = label;
    call.webview_label = label;
    call.frame_url = frame_url;
    call.top_frame = top_frame;
    call.document = document;
    call.command = parsed["cmd"].get<std::string>();
    call.args = parsed.value("args", nlohmann::json::object());
    if (auto text = base::json::member_text(message, "args")) call.args_text = std::string(*text);
    handle_command(std::move(call), reply);
  };
  events.on_command = [this](CommandCall call, std::shared_ptr<Reply> reply) {
    handle_command(std::move(call), std::move(reply));
  };
  events.on_page_load = [this](const std::string& label, LoadStage stage, const std::string& url) {
    RunEvent event = run_event(RunEventKind::page_load);
    event.label = label;
    event.url = url;
    event.stage = stage;
    deliver(std::move(event));
  };
  events.on_window_event = [this](WindowEvent window_event) {
    if (window_event.kind == WindowEventKind::destroyed) {
      std::lock_guard lock(windows_mutex_);
      windows_.erase(window_event.label);
      listeners_.erase(window_event.label);
    }
    deliver(window_run_event(window_event));
  };
  events.on_reopen = [this] { deliver(run_event(RunEventKind::reopen)); };
  events.on_exit_requested = [this] { request_exit(std::nullopt); };
  events.on_tray_menu = [this](const std::string& id) {
    RunEvent event = run_event(RunEventKind::tray_menu);
    event.menu_id = id;
    deliver(std::move(event));
  };
  backend_->set_events(std::move(events));
}

App::~App() {
  std::lock_guard lock(windows_mutex_);
  windows_.clear();
}

std::string App::page_interface_script() {
  return vessa_framework_page_interface_js;
}

int App::run(RunCallback callback) {
  callback_ = std::move(callback);
  running_ = true;  // calls posted from now on wait for the loop
  backend_->run([this] {
    if (setup_) {
      Status status;
      try {
        status = setup_(*this);
      } catch (...) {
        status = fail(base::current_panic_text());
      }
      if (!status) {
        std::fputs(fmt::format("Failed to setup app: {}\n", status.error()).c_str(), stderr);
        std::fflush(stderr);
        std::_Exit(101);
      }
    }
    deliver(run_event(RunEventKind::ready));
  });
  // Clean-up before exit: every window goes, the loop is over.
  ended_ = true;
  running_ = false;
  std::map<std::string, std::unique_ptr<BackendWindow>> closing;
  {
    std::lock_guard lock(windows_mutex_);
    closing.swap(windows_);
  }
  for (auto& [label, window] : closing) (void)window->close();
  closing.clear();
  if (restart_) {
    // The new process must find the instance free, or a launch made meanwhile would hand its
    // arguments to this one, which is ending.
    if (auto* instance = backend_->services().single_instance) instance->release();
    relaunch();
  }
  return exit_code_;
}

void App::deliver(RunEvent event) {
  // Exit is the last event: what the clean-up does (closing windows) is not reported.
  if (exit_delivered_) return;
  if (event.kind == RunEventKind::exit) exit_delivered_ = true;
  if (callback_) callback_(*this, event);
}

void App::exit(int code) {
  post([this, code] { request_exit(code); });
}

void App::request_restart() {
  restart_ = true;
  post([this] { request_exit(kRestartExitCode); });
}

void App::request_exit(std::optional<int> code) {
  if (ended_) return;
  RunEvent event = run_event(RunEventKind::exit_requested);
  event.exit_code = code;
  event.prevented_ = std::make_shared<bool>(false);
  deliver(event);
  // A restart held back stays requested: the exit that goes through later relaunches.
  if (*event.prevented_) return;
  exit_code_ = code && *code != kRestartExitCode ? *code : 0;
  ended_ = true;
  RunEvent exit_event = run_event(RunEventKind::exit);
  exit_event.exit_code = exit_code_;
  deliver(exit_event);
  backend_->quit();
}

void App::relaunch() {
  char resolved[4096];
  ssize_t n = readlink("/proc/self/exe", resolved, sizeof resolved - 1);
  if (n <= 0) {
    std::fputs("failed to restart the application: cannot find its executable\n", stderr);
    return;
  }
  // Through `process`: only the standard streams reach the new process, and its signals start at
  // their defaults with an empty mask, whatever this process had changed.
  process::Command command;
  command.program = std::string(resolved, static_cast<size_t>(n));
  if (args_.size() > 1) command.args.assign(args_.begin() + 1, args_.end());
  command.input = process::Redirect::inherit();
  if (auto child = process::spawn(std::move(command)); !child) {
    std::fputs(fmt::format("failed to restart the application: {}\n", child.error()).c_str(),
               stderr);
  }
}

Result<BackendWindow*> App::window_for(const std::string& label) {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return fail(fmt::format("window `{}` not found", label));
  return it->second.get();
}

Result<Window> App::create_window(WindowOptions options) {
  return flatten(on_loop([&]() -> Result<Window> {
    {
      std::lock_guard lock(windows_mutex_);
      if (windows_.count(options.label))
        return fail(fmt::format("a window with label `{}` already exists", options.label));
    }
    std::string url = options.url.kind == PageUrl::Kind::app ? app_page_url(options.url.value)
                                                             : options.url.value;
    auto created = backend_->create_window(options, url, page_interface_script());
    if (!created) return fail(created.error());
    std::lock_guard lock(windows_mutex_);
    windows_[options.label] = std::move(*created);
    return Window(this, options.label);
  }));
}

std::optional<Window> App::get_window(const std::string& label) {
  std::lock_guard lock(windows_mutex_);
  if (!windows_.count(label)) return std::nullopt;
  return Window(this, label);
}

std::vector<std::string> App::window_labels() {
  std::lock_guard lock(windows_mutex_);
  std::vector<std::string> out;
  for (const auto& [label, window] : windows_) out.push_back(label);
  return out;
}

void App::emit_in(const std::string& label, const std::string& event, const nlohmann::json& payload,
                  std::optional<std::string>) {
  auto w = window_for(label);
  if (!w) return;
  // Filtered here, not in the page: only the document whose listen was admitted gets the payload.
  auto listening = listeners_.find(label);
  if (listening == listeners_.end()) return;
  std::uint64_t document = (*w)->document();
  if (listening->second.document != document) return;
  auto ids = listening->second.events.find(event);
  if (ids == listening->second.events.end() || ids->second.empty()) return;
  (void)(*w)->evaluate_in(
      document, fmt::format("window.__VESSA_INTERNAL__&&window.__VESSA_INTERNAL__.event({},{})",
                            nlohmann::json(event).dump(), payload.dump()));
}

void App::emit(const std::string& event, const nlohmann::json& payload) {
  (void)on_loop([&] {
    for (const auto& label : window_labels()) emit_in(label, event, payload, std::nullopt);
  });
}

Status App::emit_to(const std::string& label, const std::string& event,
                    const nlohmann::json& payload) {
  return flatten(on_loop([&]() -> Status {
    if (!window_for(label)) return fail(fmt::format("window `{}` not found", label));
    emit_in(label, event, payload, label);
    return ok();
  }));
}

Status App::set_tray(const TrayOptions& options) {
  return flatten(on_loop([&] { return backend_->set_tray(options); }));
}

void App::handle_command(CommandCall call, std::shared_ptr<Reply> reply) {
  auto responder = std::make_shared<Responder>(call.command, std::move(reply));
  // The page is judged by the document that made the call, so a foreign frame inside a trusted
  // page is judged as the foreign page it is.
  auto origin = classifier_.classify(call.frame_url);
  if (!origin) {
    responder->answer(tl::unexpected(nlohmann::json(not_allowed_text(call.command))));
    return;
  }
  auto admitted = context_.access_table->check_call(call.command, call.window_label,
                                                    call.webview_label, *origin);
  if (!admitted) {
    responder->answer(tl::unexpected(nlohmann::json(admitted.error())));
    return;
  }
  if (call.command.rfind("plugin:", 0) == 0) {
    if (!framework_command(call, responder)) {
      responder->answer(tl::unexpected(nlohmann::json(not_found_text(call.command))));
    }
    return;
  }
  AdmittedCall invocation;
  invocation.command = call.command;
  invocation.window_label = call.window_label;
  invocation.webview_label = call.webview_label;
  invocation.document_url = call.frame_url;
  invocation.args = std::move(call.args);
  invocation.args_text = std::move(call.args_text);
  invocation.entries = std::move(*admitted);
  invocation.app = this;
  invocation.responder = responder;
  bool handled = false;
  try {
    handled = handler_(std::move(invocation));
  } catch (...) {
    responder->answer(tl::unexpected(nlohmann::json(base::current_panic_text())));
    return;
  }
  if (!handled) responder->answer(tl::unexpected(nlohmann::json(not_found_text(call.command))));
}

namespace {
bool is_id(const nlohmann::json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}
}  // namespace

bool App::framework_command(const CommandCall& call, const std::shared_ptr<Responder>& responder) {
  const std::string& name = call.command;
  const auto& args = call.args;
  auto reject = [&](std::string text) {
    responder->answer(tl::unexpected(nlohmann::json(std::move(text))));
  };
  // Commands that would take a file path from the page stay closed.
  static const std::set<std::string, std::less<>> path_taking = {
      "plugin:image|from_path", "plugin:tray|set_icon", "plugin:tray|set_icon_with_as_template",
      "plugin:tray|set_temp_dir_path", "plugin:menu|set_icon"};
  if (path_taking.count(name)) {
    reject(path_refused_text(name));
    return true;
  }
  // The application's metadata, as the shell's pages and the front ask for it.
  if (name == "plugin:app|name" || name == "plugin:app|version" ||
      name == "plugin:app|identifier") {
    const std::string& value = name == "plugin:app|name"      ? context_.product_name
                               : name == "plugin:app|version" ? context_.version
                                                              : context_.identifier;
    responder->answer(nlohmann::json(value));
    return true;
  }
  if (name == "plugin:event|listen") {
    if (!args.contains("event") || !args["event"].is_string() ||
        !is_id(args.value("handler", nlohmann::json()))) {
      reject("invalid args for plugin:event|listen");
      return true;
    }
    auto id = args["handler"].get<std::uint64_t>();
    auto event = args["event"].get<std::string>();
    // Only a top document has the page interface that events are delivered to.
    if (call.top_frame) {
      (void)on_loop([&] {
        auto& listening = listeners_[call.window_label];
        if (call.document < listening.document) return;  // from a document already replaced
        if (call.document > listening.document) listening = Listening{call.document, {}};
        listening.events[event].push_back(id);
      });
    }
    responder->answer(nlohmann::json(id));
    return true;
  }
  if (name == "plugin:event|unlisten") {
    if (!args.contains("event") || !args["event"].is_string() ||
        !is_id(args.value("eventId", nlohmann::json()))) {
      reject("invalid args for plugin:event|unlisten");
      return true;
    }
    auto id = args["eventId"].get<std::uint64_t>();
    auto event = args["event"].get<std::string>();
    (void)on_loop([&] {
      auto listening = listeners_.find(call.window_label);
      if (listening == listeners_.end() || listening->second.document != call.document) return;
      auto ids = listening->second.events.find(event);
      if (ids == listening->second.events.end()) return;
      ids->second.erase(std::remove(ids->second.begin(), ids->second.end(), id), ids->second.end());
      if (ids->second.empty()) listening->second.events.erase(ids);
    });
    responder->answer(nlohmann::json(nullptr));
    return true;
  }
  if (name == "plugin:event|emit" || name == "plugin:event|emit_to") {
    if (!args.contains("event") || !args["event"].is_string()) {
      reject(fmt::format("invalid args for {}", name));
      return true;
    }
    auto payload = args.value("payload", nlohmann::json());
    if (name == "plugin:event|emit") {
      emit(args["event"].get<std::string>(), payload);
    } else {
      auto target = args.value("target", nlohmann::json());
      std::string label =
          target.is_string() ? target.get<std::string>()
          : target.is_object() && target.value("label", nlohmann::json()).is_string()
              ? target["label"].get<std::string>()
              : std::string();
      if (get_window(label)) (void)emit_to(label, args["event"].get<std::string>(), payload);
    }
    responder->answer(nlohmann::json(nullptr));
    return true;
  }
  if (name == "plugin:window|start_dragging") {
    auto status = flatten(on_loop([&]() -> Status {
      auto w = window_for(call.window_label);
      if (!w) return fail(w.error());
      return (*w)->start_dragging();
    }));
    if (status)
      responder->answer(nlohmann::json(nullptr));
    else
      reject(status.error());
    return true;
  }
  if (name == "plugin:notification|is_permission_granted") {
    auto* notifications = backend_->services().notifications;
    responder->answer(
        nlohmann::json(notifications ? notifications->is_permission_granted() : false));
    return true;
  }
  return false;
}

}  // namespace vessa::framework
