/*
 * Collects an application's configuration through chained setters and turns it into an `App` in
 * `build`. Nothing reaches the backend before `build`, which checks the required parts, fills in
 * defaults, registers the URL schemes and finally sets up the desktop services. The first failure
 * ends the build and is returned as its error. `build` moves the blocking handlers out of the
 * builder, so a builder serves for one build.
 */
#include "framework/builder.hpp"

#include <unistd.h>

#include "framework/app.hpp"

namespace vessa::framework {

Builder::Builder(std::unique_ptr<Backend> backend)
    : backend_(std::move(backend)), states_(std::make_shared<StateRegistry>()) {}

Builder::~Builder() = default;

// Schemes add up over repeated calls and are registered in the order given, whereas setters such
// as `plugins` and `setup` keep only the last value.
Builder& Builder::register_scheme(std::string scheme, SchemeHandler handler) {
  schemes_.emplace_back(std::move(scheme), std::move(handler));
  return *this;
}
// The handler returns its response instead of being given a responder; `build` wraps it so that it
// runs as a job on the executor.
Builder& Builder::register_blocking_scheme(std::string scheme, BlockingSchemeHandler handler) {
  blocking_schemes_.emplace_back(std::move(scheme), std::move(handler));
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
Builder& Builder::on_loop_end(std::function<void(App&)> release) {
  loop_end_ = std::move(release);
  return *this;
}
Builder& Builder::args(std::vector<std::string> args) {
  args_ = std::move(args);
  return *this;
}
Builder& Builder::relaunch_args(std::vector<std::string> args) {
  relaunch_args_ = std::move(args);
  return *this;
}
Builder& Builder::executor(std::shared_ptr<base::Executor> executor) {
  executor_ = std::move(executor);
  return *this;
}

Builder& Builder::directories(DirectoryResolver resolver) {
  directories_ = std::move(resolver);
  return *this;
}

Result<std::unique_ptr<App>> Builder::build(Context context) {
  // Both checks come before anything is moved or created, so a failure here leaves the builder as
  // it was.
  if (!backend_) return fail("the builder has no backend");
  if (!context.access_table) return fail("the application context has no command access table");
  if (!executor_) executor_ = std::make_shared<base::Executor>();
  // Without a handler of its own the application gets one that returns false for every call, so
  // the `App` never holds an empty function.
  if (!handler_) handler_ = [](AdmittedCall) { return false; };
  // The pointer owns the `App` from here on, so every early return below also destroys it.
  std::unique_ptr<App> app(new App(*this, std::move(context)));
  for (auto& [scheme, handler] : schemes_) {
    app->classifier_.add_scheme(scheme);
    if (auto status = app->backend_->register_scheme(scheme, handler); !status)
      return fail(status.error());
  }
  for (auto& [scheme, handler] : blocking_schemes_) {
    app->classifier_.add_scheme(scheme);
    // The job holds the executor and the handler, never the app: a request still running when
    // the app goes away answers from its own copies.
    std::shared_ptr<base::Executor> executor = app->executor_;
    // Shared because each request's job needs the handler and may outlive the callback that
    // started it. All requests use this one instance, so its own state must bear calls that
    // overlap when the executor runs jobs in parallel.
    auto shared = std::make_shared<BlockingSchemeHandler>(std::move(handler));
    auto status = app->backend_->register_scheme(
        scheme,
        [executor, shared](SchemeRequest request, std::shared_ptr<SchemeResponder> responder) {
          (void)executor->spawn_blocking([shared, request = std::move(request), responder] {
            SchemeResponse response;
            try {
              response = (*shared)(request);
            } catch (const std::exception& e) {
              // A handler that throws still gets its request answered: status 500 with the
              // exception's text as the body.
              response.status = 500;
              response.mime_type = "text/plain";
              response.body = e.what();
            }
            responder->respond(std::move(response));
          });
        });
    if (!status) return fail(status.error());
  }
  // The `App` stays at this address when the `unique_ptr` is returned, so the callback can keep
  // the plain pointer as long as the `App` lives. Built-in assets are answered directly in the
  // callback, not on the executor.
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
    // An empty string is sent when the directory cannot be read or does not fit the buffer.
    std::string dir = getcwd(cwd, sizeof cwd) ? cwd : "";
    std::vector<std::string> rest;
    // Leaves out the first argument: {"app", "a", "b"} sends {"a", "b"}. The size check keeps
    // `begin() + 1` valid when there are no arguments.
    if (app->args_.size() > 1) rest.assign(app->args_.begin() + 1, app->args_.end());
    auto claimed = services.single_instance->claim(app->context_.identifier, rest, dir,
                                                   plugins.on_second_instance);
    if (!claimed) return fail(claimed.error());
    // The running instance has the arguments now; this launch ends.
    if (!*claimed) return fail(std::string(kAlreadyRunning));
  }
  // Comes after the claim, so a launch that hands over to a running instance returns before it
  // touches links, autostart or shortcuts. A service the backend does not supply is skipped.
  if (services.deep_links) services.deep_links->configure(plugins.deep_link_schemes);
  if (services.autostart) services.autostart->configure(plugins.autostart_args);
  if (services.global_shortcuts && plugins.global_shortcut_handler) {
    services.global_shortcuts->set_handler(plugins.global_shortcut_handler);
  }
  return app;
}

}  // namespace vessa::framework
