/*
 * Joins the shell's modules to one another: small adapter classes turn one module's functions into
 * the interface another expects, and the functions below hand them to the command registry and the
 * application's state. Commands are registered against a function that yields the running
 * application or null, so handlers look the application up when called. States are found by type,
 * which makes the manage functions and the lookups in the adapters two halves of one contract: a
 * type registered differently is reported as not registered. Where modules use richer errors, the
 * adapters reduce them to text.
 */
#include "app/wiring.hpp"
#include "base/json.hpp"
#include "command_table/app_state.hpp"

#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "adobe/dispatch/dispatch.hpp"
#include "adobe/paths.hpp"
#include "app_lifecycle/commands.hpp"
#include "app_lifecycle/desktop_state.hpp"
#include "app_lifecycle/reveal.hpp"
#include "app_lifecycle/seams.hpp"
#include "app_lifecycle/second_instance.hpp"
#include "app_lifecycle/startup_state.hpp"
#include "cep_extension_install/coordinator/commands.hpp"
#include "choice_ring/actions/commands.hpp"
#include "choice_ring/actions/native_events.hpp"
#include "choice_ring/assignment.hpp"
#include "choice_ring/commands/commands.hpp"
#include "choice_ring/docked_icon/commands/commands.hpp"
#include "choice_ring/docked_icon/controller.hpp"
#include "choice_ring/docked_icon/operations.hpp"
#include "choice_ring/handoff.hpp"
#include "choice_ring/session/activation.hpp"
#include "choice_ring/session/lifecycle.hpp"
#include "choice_ring/session/session.hpp"
#include "desktop_runtime/desktop_runtime.hpp"
#include "diagnostics/diagnostics.hpp"
#include "dialog/dialog.hpp"
#include "focused_host_mru/focused_host_mru.hpp"
#include "host_application/commands.hpp"
#include "host_process/commands.hpp"
#include "host_setup_commands/commands.hpp"
#include "host_setup_resources/aeft_transaction.hpp"
#include "host_setup_resources/core_resources.hpp"
#include "host_setup_resources/preparation.hpp"
#include "launcher/launcher.hpp"
#include "manager_bootstrap/coordinator.hpp"
#include "migration_flow/commands/commands.hpp"
#include "migration_flow/gate.hpp"
#include "native/docked_surface/commands.hpp"
#include "node_runtime/node_runtime.hpp"
#include "observability/event_log.hpp"
#include "permissions/accessibility.hpp"
#include "preload/bridge/bridge.hpp"
#include "preload/commands.hpp"
#include "preload/environment/environment.hpp"
#include "preload/paths/policy.hpp"
#include "preload/storage.hpp"
#include "preload_commands/commands.hpp"
#include "quests/commands.hpp"
#include "release_channels/release_channels.hpp"
#include "resource_io/commands.hpp"
#include "resources/artifact.hpp"
#include "resources/cache.hpp"
#include "resources/compute_prepare.hpp"
#include "resources/resources.hpp"
#include "ring_readiness/ring_readiness.hpp"
#include "runtime_paths/runtime_paths.hpp"
#include "runtime_resource_commands/runtime_resource_commands.hpp"
#include "runtime_resources/runtime_resources.hpp"
#include "service_commands/commands.hpp"
#include "splash/splash.hpp"
#include "startup/startup.hpp"
#include "system_commands/commands.hpp"
#include "system_commands/hotkeys.hpp"
#include "system_commands/launch_at_login.hpp"
#include "system_commands/notifications.hpp"
#include "tray/commands.hpp"
#include "tray/tray.hpp"
#include "updater/commands.hpp"
#include "windowing/builders/builders.hpp"
#include "windowing/commands/commands.hpp"
#include "windowing/docked_mode/commands.hpp"
#include "windowing/docked_mode/docked_mode.hpp"
#include "zerka_resources_cache/commands.hpp"

namespace vessa::app {
namespace {

// Lets the service commands start the Premiere Pro manager bootstrap without including its
// coordinator. The attempt's state is turned into JSON here, while led_attempt travels beside it
// as a separate field because it is not part of that state.
class TriggerOnlyBootstrap final : public service_commands::ManagerBootstrap {
 public:
  Result<Coordinated> coordinate_ppro_manager_bootstrap_trigger_only() override {
    auto attempt = manager_bootstrap::coordinate_ppro_manager_bootstrap_trigger_only();
    if (!attempt) return fail(attempt.error());
    return Coordinated{base::json::in_written_order(manager_bootstrap::to_json(attempt->state)),
                       attempt->led_attempt};
  }
};

// What the ring window's builder and handlers need of the session, over the session record and
// the ring page's state the wiring registers.
class SessionForRingWindow final : public windowing::builders::RingWindowSession {
 public:
  SessionForRingWindow(std::shared_ptr<choice_ring::SharedChoiceRing> ring,
                       std::shared_ptr<choice_ring::SharedRendererState> renderer)
      : ring_(std::move(ring)), renderer_(std::move(renderer)) {}

  // Works on the renderer state alone and leaves the ring's session record as it is. A lock that
  // cannot be taken is the result here, since the caller has a Status to read.
  Status reset_renderer() override {
    auto renderer = renderer_->lock();
    if (!renderer) return fail(renderer.error());
    (*renderer)->page_started();
    return ok();
  }

  // Has no result to carry an error, so when the ring cannot be locked both flags simply keep
  // their values.
  void forget_renderer_ready() override {
    auto ring = ring_->lock();
    if (!ring) return;
    (*ring)->renderer_ready = false;
    // Only an active ring loses its health with its page. In the idle and deactivating states
    // healthy stays as it was, and renderer_ready alone is cleared.
    if ((*ring)->state == choice_ring::RingState::Active) (*ring)->healthy = false;
  }

  // Phase and generation are read under one lock, so they describe the same moment. Reading them
  // in two calls could pair the phase of one session with the generation of the next.
  Result<Session> session() override {
    auto ring = ring_->lock();
    if (!ring) return fail(ring.error());
    Session now;
    // There is no default case: a state added to RingState without a line here would leave phase
    // as Session initialises it.
    switch ((*ring)->state) {
      case choice_ring::RingState::Idle:
        now.phase = Phase::idle;
        break;
      case choice_ring::RingState::Active:
        now.phase = Phase::active;
        break;
      case choice_ring::RingState::Deactivating:
        now.phase = Phase::deactivating;
        break;
    }
    now.generation = (*ring)->generation;
    return now;
  }

 private:
  // Both pointers are shared with the application's registered states, so a change made through
  // this class is seen by everyone who looks those states up.
  std::shared_ptr<choice_ring::SharedChoiceRing> ring_;
  std::shared_ptr<choice_ring::SharedRendererState> renderer_;
};

// Runs `step` over the docked icon's parts: the registered controller, platform and desktop
// flags, and the page's store; each missing state answers that it is not registered.
template <typename Step>
auto with_docked_icon_parts(framework::App& app, const docked_geometry::PreloadDispatch& dispatch,
                            const Step& step)
    -> decltype(step(std::declval<const choice_ring::docked_icon::DockedIconParts&>())) {
  // The order of the lookups decides the message when several states are missing: with neither
  // platform nor controller registered, the answer names the platform. The step runs only when all
  // three are found.
  auto platform = app.state<native::NativePlatform>();
  if (!platform) return fail("NativePlatform is not registered");
  auto controller = app.state<choice_ring::docked_icon::SharedDockedIconController>();
  if (!controller) return fail("DockedIconController is not registered");
  auto desktop = app.state<app_lifecycle::DesktopState>();
  if (!desktop) return fail("DesktopState is not registered");
  // The parts object is a temporary that ends with this call, so a step must not keep a reference
  // to it for later work.
  return step(
      choice_ring::docked_icon::DockedIconParts{app, *controller, *platform, *desktop, dispatch});
}

// The docked icon as the main window's blur rule and the ring's activation use it: the docked
// icon controller, the main window's flags and the page's store the wiring registers, and the
// native platform the setup registers (before it, each answers that it is missing).
class DockedIconRoads final : public windowing::builders::MainWindowNest,
                              public choice_ring::activation::RingDockedIcon {
 public:
  explicit DockedIconRoads(docked_geometry::PreloadDispatch dispatch)
      : dispatch_(std::move(dispatch)) {}

  // Does its own lookups instead of using with_parts, because nesting takes only the platform and
  // the controller. It therefore does not depend on DesktopState being registered.
  Status nest_main_window(framework::App& app) override {
    auto platform = app.state<native::NativePlatform>();
    if (!platform) return fail("NativePlatform is not registered");
    auto controller = app.state<choice_ring::docked_icon::SharedDockedIconController>();
    if (!controller) return fail("DockedIconController is not registered");
    // The active monitor is passed as a function and not as a value, so the choice of monitor is
    // left to the nesting code.
    auto nested = windowing::docked_mode::nest_main_window_runtime(
        app, *controller, *platform, dispatch_, windowing::commands::active_monitor);
    if (!nested) return fail(nested.error());
    return ok();
  }

  // The step's bool is handed back unchanged, and a missing state comes out as the error of the
  // same Result.
  Result<bool> suppress_docked_icon_for_overlay(framework::App& app) override {
    return with_parts(app, [](const choice_ring::docked_icon::DockedIconParts& parts) {
      return choice_ring::docked_icon::suppress_docked_icon_for_overlay(parts);
    });
  }

  Status dock_ring_center_if_enabled(framework::App& app, double x, double y) override {
    // Placing the ring has no bool to report, but with_parts is fixed to Result<bool>. The lambda
    // therefore answers true as a mere placeholder, which is dropped again below; only an error
    // gets through to the caller.
    auto docked = with_parts(
        app, [x, y](const choice_ring::docked_icon::DockedIconParts& parts) -> Result<bool> {
          auto placed = choice_ring::docked_icon::dock_ring_center_if_enabled(
              parts, windowing::commands::active_monitor, x, y);
          if (!placed) return fail(placed.error());
          return true;
        });
    if (!docked) return fail(docked.error());
    return ok();
  }

 private:
  // Supplies the stored dispatch to the shared lookup. The return type is fixed, so a step with
  // another kind of result has to wrap it, as dock_ring_center_if_enabled does.
  template <typename Step>
  Result<bool> with_parts(framework::App& app, const Step& step) {
    return with_docked_icon_parts(app, dispatch_, step);
  }

  docked_geometry::PreloadDispatch dispatch_;
};

// The error of the adapters below that return a Status when there is no application. Their void
// methods do nothing in that case.
constexpr const char* kNotRunning = "application is not running";

// Calling an empty std::function throws, so it is tested first. An unset function and one that
// returns null then look the same to the callers, which need a single null check.
framework::App* running(const std::function<framework::App*()>& app) {
  return app ? app() : nullptr;
}

// Page events to every window of the running application.
class RunningAppEvents final : public external_app::ExternalEventEmitter {
 public:
  explicit RunningAppEvents(std::function<framework::App*()> app) : app_(std::move(app)) {}
  Status emit_external(const std::string& event, const base::json::Json& payload) override {
    // The application is looked up for each event and not kept. An emitter made while the function
    // still returns null begins to work as soon as it returns an application.
    framework::App* app = running(app_);
    if (!app) return fail(kNotRunning);
    return app->emit(event, payload);
  }

 private:
  std::function<framework::App*()> app_;
};

// The resource splash's window operations on whichever application runs when a command comes.
class RunningAppPageWindows final : public runtime_resource_commands::PageWindows {
 public:
  explicit RunningAppPageWindows(std::function<framework::App*()> app) : app_(std::move(app)) {}
  Status emit_to(const std::string& label, const std::string& event,
                 const base::json::Json& payload) override {
    return with_windows([&](auto& windows) { return windows.emit_to(label, event, payload); });
  }
  Status reload_main() override {
    return with_windows([](auto& windows) { return windows.reload_main(); });
  }
  Status minimize(const std::string& label) override {
    return with_windows([&](auto& windows) { return windows.minimize(label); });
  }

 private:
  // Builds the page windows around the application found for this one call and drops them
  // afterwards. The operations may capture their arguments by reference because op has finished
  // before this returns. It is a generic callable, which spares each method its own null check.
  template <typename Op>
  Status with_windows(const Op& op) {
    framework::App* app = running(app_);
    if (!app) return fail(kNotRunning);
    runtime_resource_commands::AppPageWindows windows(*app);
    return op(windows);
  }

  std::function<framework::App*()> app_;
};

// The end of the resource phase in the running shell: the two splashes, the ring's activation
// gate, the launcher's ring opening over the registered ring controller and native platform, and
// the launch lifecycle's reveal of the main window.
class LifecycleResourcePhase final : public runtime_resource_commands::ResourcePhaseHost {
 public:
  explicit LifecycleResourcePhase(std::function<framework::App*()> app) : app_(std::move(app)) {}

  // The created window itself is not handed on. The caller learns only whether creation worked,
  // and closing later goes through the application again and not through a kept window.
  Status create_resource_splash(const std::string& front_base_url) override {
    framework::App* app = running(app_);
    if (!app) return fail(kNotRunning);
    auto window = splash::create_resource(*app, front_base_url, true);
    if (!window) return fail(window.error());
    return ok();
  }
  // With no application there is no splash to close, so this and the other void methods return
  // quietly and the caller gets no sign of it.
  void close_resource_splash() override {
    if (framework::App* app = running(app_)) splash::close_resource(*app);
  }
  void close_startup_splash() override {
    if (framework::App* app = running(app_)) splash::close(*app);
  }
  void set_ring_activation_ready(bool ready) override {
    if (framework::App* app = running(app_)) {
      choice_ring::activation::set_ring_activation_ready(*app, ready);
    }
  }
  // Three things must exist, and they are checked in this order: the running application, the ring
  // controller from manage_wired_states and the native platform from the setup. A call that comes
  // before the setup has registered the platform ends with an error and opens nothing.
  Status open_ring_after_launcher() override {
    framework::App* app = running(app_);
    if (!app) return fail(kNotRunning);
    auto ring = app->state<app_lifecycle::ChoiceRingController>();
    if (!ring) return fail("ChoiceRingController is not registered");
    auto platform = app->state<native::NativePlatform>();
    if (!platform) return fail("NativePlatform is not registered");
    return app_lifecycle::open_ring_after_launcher(*app, *ring, *platform);
  }
  Status show_main_window() override {
    framework::App* app = running(app_);
    if (!app) return fail(kNotRunning);
    return app_lifecycle::show_main_window(*app);
  }

 private:
  std::function<framework::App*()> app_;
};

// The App Resources modules as the native services see them.
class AppServiceResources final : public services::ServiceResources {
 public:
  // Gives the services flat copies of the manifests, so they need not know the resource types. The
  // views stay valid when the active document changes, but the checks below then no longer find
  // them.
  Result<std::vector<services::ServiceManifest>> active_native_manifests() override {
    auto manifests = resources::cache::active_app_resource_native_manifests();
    if (!manifests) return fail(manifests.error().message());
    std::vector<services::ServiceManifest> views;
    views.reserve(manifests->size());
    for (const auto& m : *manifests) {
      // Filled by position, so the order must follow the fields of ServiceManifest, where keyId is
      // called key_id. Two swapped texts would still compile, and on_document_manifest would then
      // find no match for the view.
      views.push_back({m.service, m.version, m.target, m.url, m.size, m.sha256, m.keyId});
    }
    return views;
  }
  // The check is a method of ResourceManifest, so the view serves only to find the document's own
  // manifest, on which the check then runs. The next two checks work the same way.
  Status ensure_app_compatible(const services::ServiceManifest& manifest,
                               std::string_view app_version) override {
    return on_document_manifest(manifest, [&](const resources::ResourceManifest& m) {
      return m.ensure_app_compatible(app_version);
    });
  }
  Status validate_packaged(const services::ServiceManifest& manifest) override {
    return on_document_manifest(
        manifest, [](const resources::ResourceManifest& m) { return m.validate(true); });
  }
  Status verify_signature(const services::ServiceManifest& manifest) override {
    return on_document_manifest(manifest, [](const resources::ResourceManifest& m) {
      // The key comes from the resource settings at the time of the call. The manifest's key id
      // takes part in finding the entry but does not choose the key here.
      return m.verify_signature(resources::settings().signing_public_key);
    });
  }
  Status verify_artifact_file(const std::filesystem::path& path, std::uint64_t size,
                              std::string_view sha256) override {
    return text_of(resources::artifact::verify_artifact_file(path, size, sha256));
  }
  // Unlike the checks above, this takes url, size and hash from the view as given and does not
  // look the manifest up again. It therefore does not depend on the document still listing that
  // entry. Whether the runtime is packaged is asked at each call.
  Status download_verified_artifact(const services::ServiceManifest& manifest,
                                    const std::filesystem::path& target, bool executable) override {
    return text_of(resources::artifact::download_verified_artifact(
        manifest.url, manifest.size, manifest.sha256, target, desktop_runtime::packaged_runtime(),
        executable));
  }
  std::filesystem::path service_cache_directory() override {
    return resources::compute_prepare::service_cache_directory();
  }
  Result<std::filesystem::path> ensure_node_runtime() override {
    // The callback does nothing: the services have no place to show progress, so the numbers are
    // dropped and only the final path or error is returned.
    auto path =
        node_runtime::ensure_node_runtime([](std::string_view, std::uint64_t, std::uint64_t) {});
    if (!path) return fail(path.error().message());
    return *path;
  }
  Result<services::TaskBundles> prepare_compute_task_bundles() override {
    auto bundles = resources::compute_prepare::prepare_compute_task_bundles();
    if (!bundles) return fail(bundles.error().message());
    return services::TaskBundles{bundles->task_root, bundles->configs};
  }

 private:
  // Resource functions fail with an error object, the services' interface with text. The message
  // is all that survives, so a caller cannot tell kinds of error apart except by their wording.
  static Status text_of(const resources::ResourceStatus& status) {
    if (!status) return fail(status.error().message());
    return ok();
  }
  // Runs `check` on the active document's manifest the view was taken from.
  template <typename Check>
  static Status on_document_manifest(const services::ServiceManifest& view, const Check& check) {
    // Fetched anew for each check, so the answer is about the document active now and not the one
    // active when the view was made.
    auto manifests = resources::cache::active_app_resource_native_manifests();
    if (!manifests) return fail(manifests.error().message());
    for (const auto& m : *manifests) {
      // All seven fields must agree. Matching on service and version alone could pick the entry of
      // another target, and the check would then speak about a different artifact.
      if (m.service == view.service && m.version == view.version && m.target == view.target &&
          m.url == view.url && m.size == view.size && m.sha256 == view.sha256 &&
          m.keyId == view.key_id) {
        return text_of(check(m));
      }
    }
    // Reached when the document changed after the view was taken. If a view of service "s",
    // version "1.2.0", target "t" is checked after the document moved to "1.3.0", no entry matches
    // and the text reads "native service manifest s 1.2.0 for t is not in the active App Resources
    // document". The check itself has not run then.
    return fail(fmt::format(
        "native service manifest {} {} for {} is not in the active App Resources document",
        view.service, view.version, view.target));
  }
};

}  // namespace

// The adapter holds no fields, so separate instances behave alike and each call may make a new
// one. register_wired_commands falls back to it when the wiring brings none of its own.
std::shared_ptr<services::ServiceResources> service_resources() {
  return std::make_shared<AppServiceResources>();
}

std::shared_ptr<service_commands::ManagerBootstrap> manager_bootstrap() {
  return std::make_shared<TriggerOnlyBootstrap>();
}

// The table of namespaces is built once and held by a shared pointer. Copies of the returned
// function, which are handed to several modules, share that one table, and it lives as long as the
// last copy.
PreloadDispatch preload_dispatcher() {
  auto namespaces = std::make_shared<const preload::Namespaces>(preload_namespaces());
  return [namespaces](std::string_view name_space, std::string_view method,
                      const nlohmann::json& args) {
    return preload::dispatch(*namespaces, name_space, method, args);
  };
}

native::NativeEventSink native_event_sink(std::function<framework::App*()> app) {
  auto deps = std::make_shared<choice_ring::activation::NativeEventDeps>();
  deps->app = std::move(app);
  deps->roads = choice_ring::actions::session_roads();
  deps->dispatch = preload_dispatcher();
  // Captures a copy of the dispatch and not deps itself. The function is stored in deps, so
  // capturing the shared pointer would make deps own itself and it would never be freed.
  deps->complete_docked_icon_animation =
      [dispatch = deps->dispatch](framework::App& running,
                                  const native::events::DockedIconAnimationFinished& finished) {
        return with_docked_icon_parts(
            running, dispatch, [&](const choice_ring::docked_icon::DockedIconParts& parts) {
              return choice_ring::docked_icon::complete_docked_icon_animation(parts, finished);
            });
      };
  return choice_ring::activation::native_event_sink(std::move(deps));
}

// Fills the table with functions, not values: accessibility, for example, is asked at each call,
// so a permission granted later shows without building the table again.
preload::Namespaces preload_namespaces() {
  preload::Namespaces n;
  n.create_diagnostics_archive = [](const nlohmann::json& renderer) -> preload::Reply {
    auto summary = diagnostics::create_archive(renderer);
    if (!summary) return fail(summary.error());
    return diagnostics::to_json(*summary);
  };
  n.accessibility_trusted = [] { return permissions::is_process_trusted(); };
  n.adobe_dispatch = adobe::dispatch::dispatch;
  n.adobe_electron_dispatch = [](std::string_view method,
                                 const nlohmann::json& args) -> preload::Reply {
    auto answered = adobe::dispatch::electron_dispatch(method, args);
    // An empty answer stands for a method the Adobe dispatch does not know. It becomes an error
    // that names the method, so "foo" gives "electron.foo is not handled by the Adobe dispatch".
    if (!answered)
      return fail(fmt::format("electron.{} is not handled by the Adobe dispatch", method));
    return std::move(*answered);
  };
  n.selected_release_channel = []() -> std::optional<std::string> {
    // Read at each call, so the answer follows the current selection. While there is none the
    // result is empty, which differs from an error and from a default channel.
    auto channels = release_channels::SELECTED_USER_CHANNELS.get();
    if (!channels) return std::nullopt;
    return std::string(release_channels::to_wire(channels->release_channel));
  };
  return n;
}

// Translates between two modules' channel types, which are separate enums. The shell's channel and
// the app resources' channel are converted one by one and may differ: beta and stable give {Beta,
// Stable}.
std::function<std::optional<resources::activation::UserChannels>()> resource_user_channels() {
  return []() -> std::optional<resources::activation::UserChannels> {
    auto channels = release_channels::SELECTED_USER_CHANNELS.get();
    if (!channels) return std::nullopt;
    // Everything that is not beta becomes Stable. A further channel added to release_channels
    // would be read as Stable until it gets its own case here.
    auto word = [](release_channels::UserReleaseChannel c) {
      return c == release_channels::UserReleaseChannel::beta
                 ? resources::activation::UserReleaseChannel::Beta
                 : resources::activation::UserReleaseChannel::Stable;
    };
    return resources::activation::UserChannels{word(channels->release_channel),
                                               word(channels->app_resource_channel)};
  };
}

namespace {

// The After Effects plug-in is staged by the host preparation and activated under the Core media
// resources' manifest lock, with their manifest: the two halves of host setup meet here.
void wire_aeft_install() {
  namespace hsr = host_setup_resources;
  hsr::set_aeft_staging(hsr::aeft_transaction::stage_aeft_install);
  hsr::aeft_transaction::CoreManifestAccess access;
  // The guard is moved into a shared pointer to void, so the After Effects transaction can hold
  // the lock without knowing the guard's type. The pointer still remembers how to destroy a
  // ManifestGuard, and the guard ends when the last copy goes. Whoever takes the lock must keep
  // the pointer for as long as the manifest is read or written.
  access.lock = []() -> Result<std::shared_ptr<void>> {
    auto guard = hsr::core_resources::lock_manifest();
    if (!guard) return fail(guard.error());
    return std::shared_ptr<void>(
        std::make_shared<hsr::core_resources::ManifestGuard>(std::move(*guard)));
  };
  access.read_from = hsr::core_resources::read_core_manifest_from;
  access.write_to = hsr::core_resources::write_core_manifest_to;
  hsr::aeft_transaction::set_core_manifest_access(std::move(access));
}

}  // namespace

// Registers module by module and stops at the first failure, whose error is the result. What came
// before stays in place, both the commands already in the registry and the hooks set on other
// modules, so after an error the registry is only partly filled.
Status register_wired_commands(command_table::Registry& registry, const Wiring& wiring) {
  // The page file policy guards the Premiere Pro CEP folder where the Adobe paths put it.
  auto cep = preload::paths::cep_services();
  cep.ppro_cep_root = []() -> Result<std::filesystem::path> {
    // The folder is worked out whenever the policy asks, not at registration. A failure to find it
    // therefore reaches the policy as an error and does not stop the registration.
    auto paths = adobe::paths::directory_paths(true);
    if (!paths) return fail(paths.error());
    return paths->extension_root;
  };
  // A page change inside that folder needs a permit of a pending CEP install.
  cep.acquire_renderer_mutation = cep_extension_install::commands::acquire_renderer_mutation;
  // The services started as the ones cep_services() returned and only two entries were replaced,
  // so the others keep what they had. They take effect with this call, which is why both entries
  // are set first.
  preload::paths::set_cep_services(std::move(cep));
  preload::environment::set_focused_hosts_source(focused_host_mru::serialized);
  if (auto s = host_process::register_commands(registry); !s) return s;
  // Sets hooks that the host setup modules use, so it comes before the host setup commands are
  // registered and no such command can meet them unset.
  wire_aeft_install();
  host_setup_commands::Deps host_setup;
  auto page_events = std::make_shared<RunningAppEvents>(wiring.app);
  // The lambda holds its own share of the emitter, which lives on after this function returns. An
  // event sent while no application runs comes back as an error.
  host_setup.emit = [page_events](const std::string& event, const nlohmann::json& payload) {
    return page_events->emit_external(event, payload);
  };
  if (auto s = host_setup_commands::register_commands(registry, host_setup); !s) return s;
  if (auto s = host_application::register_commands(registry); !s) return s;
  // The migration's commands over the real effects: the host access grant of host setup and the
  // launch-at-login apply on the running application's autostart service among them.
  migration_flow::Deps migration;
  migration.app = wiring.app;
  migration.effects = migration_flow::real_effects(wiring.app);
  if (auto s = migration_flow::register_commands(registry, migration); !s) return s;
  if (auto s = preload::preload_commands::register_commands(registry, {preload_namespaces()}); !s)
    return s;

  quests::Deps quests;
  quests.storage = [](std::string_view storage, std::string_view item) {
    return preload::storage::storage_value(storage, item);
  };
  if (auto s = quests::register_commands(registry, quests); !s) return s;

  app_lifecycle::Deps lifecycle;
  lifecycle.app = wiring.app;
  // This dispatcher is copied again further down for the system, docked icon and docked mode
  // commands, so they all share one table of namespaces. For that reason lifecycle must not be
  // moved into its registration.
  lifecycle.preload_dispatch = preload_dispatcher();
  lifecycle.build = wiring.build;
  if (auto s = app_lifecycle::register_commands(registry, lifecycle); !s) return s;
  if (auto s = native::docked_surface::register_commands(registry); !s) return s;

  resource_io::Deps files;
  files.policy = std::make_shared<const preload::paths::RendererPolicy>();
  files.temp_directory = [] { return runtime_paths::temp_directory(); };
  if (auto s = resource_io::register_commands(registry, files); !s) return s;

  // Receives a way to find the runtime through wiring.app and not the runtime itself, so the
  // commands can be registered before there is one. The custom config and updater runtimes below
  // are reached in the same way.
  if (auto s = zerka_resources_cache::register_commands(
          registry, {command_table::from_running_app<zerka_resources_cache::Runtime>(wiring.app)});
      !s)
    return s;

  preload_commands::Deps custom;
  custom.runtime =
      command_table::from_running_app<preload_commands::SharedLocalCustomConfigRuntime>(wiring.app);
  custom.front_proxy = wiring.front_proxy;
  custom.facts.build = wiring.build;
  if (auto s = preload_commands::register_commands(registry, std::move(custom)); !s) return s;

  updater::commands::Deps update;
  update.updater = command_table::from_running_app<updater::UpdaterRuntime>(wiring.app);
  update.cycle.core_api_origin = resources::compiled_settings().core_api_origin;
  // Runs the job on the application's blocking pool and waits for its end, so the calling thread
  // stands still meanwhile. It must not be called from a thread the job itself waits for. With no
  // application the answer is the cancelled-task error, not the "not running" text of the adapters
  // above.
  update.cycle.run_blocking = [app = wiring.app](std::function<void()> job) -> Status {
    framework::App* live = running(app);
    if (!live) return fail(base::kTaskCancelled);
    return live->executor().spawn_blocking(std::move(job)).get();
  };
  update.build = wiring.build;
  // The tray's quit road and the migration's rollback guard unless the caller hands in others.
  update.request_quit = [app = wiring.app,
                         quit = wiring.request_quit
                                    ? wiring.request_quit
                                    : std::function<void(framework::App&)>(tray::request_quit)] {
    // With no application there is nothing to quit, and the request is dropped without an error.
    if (framework::App* live = running(app)) quit(*live);
  };
  update.require_incomplete_setup =
      wiring.require_incomplete_setup
          ? wiring.require_incomplete_setup
          : std::function<Status()>(migration_flow::recovery::require_incomplete_setup);
  if (auto s = updater::commands::register_commands(registry, std::move(update)); !s) return s;
  if (auto s = tray::register_commands(registry, {wiring.app}); !s) return s;
  system_commands::Deps shortcuts;
  shortcuts.app = wiring.app;
  shortcuts.preload_dispatch = lifecycle.preload_dispatch;
  shortcuts.build = wiring.build;
  if (auto s = system_commands::register_commands(registry, shortcuts); !s) return s;
  if (auto s =
          system_commands::auto_launch::register_commands(registry, {wiring.app, wiring.build});
      !s)
    return s;
  if (auto s = dialog::register_commands(registry, {wiring.app}); !s) return s;
  if (auto s = system_commands::register_hotkey_commands(registry, {wiring.app}); !s) return s;
  if (auto s = system_commands::register_notification_commands(registry, {wiring.app}); !s)
    return s;

  choice_ring::commands::Deps ring;
  ring.app = wiring.app;
  if (auto s = choice_ring::commands::register_commands(registry, ring); !s) return s;
  if (auto s = windowing::commands::register_commands(registry, {wiring.app}); !s) return s;
  choice_ring::actions::Deps actions;
  actions.app = wiring.app;
  // native_event_sink takes its roads from the same function, so page commands and native events
  // act on the session in the same way. Giving one of them other roads would split that behaviour.
  actions.roads = choice_ring::actions::session_roads();
  if (auto s = choice_ring::actions::register_commands(registry, actions); !s) return s;
  if (auto s = choice_ring::docked_icon::commands::register_commands(
          registry, {wiring.app, lifecycle.preload_dispatch});
      !s)
    return s;
  if (auto s = windowing::docked_mode::register_commands(
          registry, {wiring.app, lifecycle.preload_dispatch, {}});
      !s)
    return s;

  service_commands::Deps services;
  services.supervisor = wiring.supervisor;
  services.external_app = wiring.external_app;
  services.host_connections = wiring.host_connections;
  // The same emitter that host setup uses, so events from both go to all windows of whichever
  // application runs at that moment.
  services.page_events = page_events;
  services.manager_bootstrap = manager_bootstrap();
  if (auto s = service_commands::register_commands(registry, services); !s) return s;

  runtime_resource_commands::Deps resource_phase;
  resource_phase.windows = std::make_shared<RunningAppPageWindows>(wiring.app);
  resource_phase.host = std::make_shared<LifecycleResourcePhase>(wiring.app);
  // A caller can hand in its own service resources; otherwise the steps run over the App Resources
  // adapter above. The version is copied into a string of its own for the steps to keep.
  resource_phase.steps = runtime_resources::shell_steps(
      wiring.service_resources ? wiring.service_resources : service_resources(),
      std::string(build_config::app_version()));
  resource_phase.build = wiring.build;
  return runtime_resource_commands::register_commands(registry, resource_phase);
}

// Works on the builder, so these states exist before the application does. The window builders may
// be null, in which case the real ones are used.
void manage_wired_states(framework::Builder& builder,
                         std::shared_ptr<app_lifecycle::MainWindowBuilders> window_builders) {
  // The process arguments are parsed here, once. The registered state describes how this process
  // was started, and nothing here reads them again.
  builder.manage(std::make_shared<app_lifecycle::StartupState>(app_lifecycle::parse_startup_json(
      desktop_runtime::process_arguments(), app_lifecycle::kOpenZerkaPanelRequestPrefix)));
  builder.manage(std::make_shared<startup::StartupRuntime>());
  builder.manage(std::make_shared<app_lifecycle::DesktopState>());
  builder.manage(std::make_shared<choice_ring::docked_icon::SharedDockedIconController>());

  builder.manage(std::make_shared<ring_readiness::SharedRingReadiness>());
  builder.manage(std::make_shared<choice_ring::NavigationHandoffState>());
  builder.manage(std::make_shared<choice_ring::assignment::RingAssignmentState>());
  // The type is named because states are looked up by exactly the type they were registered under.
  // Left to deduction, this would be stored as LaunchAtLoginDefault and a lookup of
  // AutoLaunchDefault would find nothing. The other registrations with a named type below need it
  // for the same reason.
  builder.manage<app_lifecycle::AutoLaunchDefault>(
      std::make_shared<system_commands::auto_launch::LaunchAtLoginDefault>());
  if (!window_builders) window_builders = std::make_shared<windowing::builders::WindowBuilders>();
  builder.manage<app_lifecycle::MainWindowBuilders>(std::move(window_builders));
  builder.manage(std::make_shared<system_commands::HotKeysState>());
  // The two objects are made first because each is used twice: registered as a state and given to
  // the ring window's session. With separate instances, a reset by the ring window would touch a
  // state the handlers do not see.
  auto ring = std::make_shared<choice_ring::SharedChoiceRing>();
  auto renderer = std::make_shared<choice_ring::SharedRendererState>();
  builder.manage(ring);
  builder.manage(renderer);
  builder.manage<windowing::builders::RingWindowSession>(
      std::make_shared<SessionForRingWindow>(ring, renderer));
  builder.manage<app_lifecycle::ChoiceRingController>(
      std::make_shared<choice_ring::LifecycleChoiceRing>());
}

// Registers one object under two interfaces, so the blur rule and the ring's activation share the
// same dispatcher. The object looks up its states only when called, so this may run before or
// after manage_wired_states.
void manage_docked_icon_roads(framework::Builder& builder) {
  auto docked = std::make_shared<DockedIconRoads>(preload_dispatcher());
  builder.manage<windowing::builders::MainWindowNest>(docked);
  builder.manage<choice_ring::activation::RingDockedIcon>(docked);
}

// Takes the finished application and not the builder, because the window services are made from
// the application itself. It therefore belongs after the build, unlike the two functions above.
void manage_window_states(framework::App& app) {
  app.manage(std::make_shared<launcher::WindowServices>(launcher::framework_window_services(
      app, [](std::string_view mode) { return preload::bridge::preload_bridge_for_mode(mode); })));
  app.manage(app_lifecycle::framework_window_layering());
}

// Has no result: a tracker that does not start is logged as a warning and the shell goes on
// without the list of recently focused hosts.
void start_focused_host_tracker(framework::App& app,
                                std::shared_ptr<native::desktop::Desktop> desktop) {
  auto runtime = focused_host_mru::Runtime::start(std::move(desktop));
  if (!runtime) {
    observability::log_event("WARN", "vessa", "focused_host_mru.start_failed",
                             {{"error", runtime.error()}});
    return;
  }
  // A runtime that is already registered stays. The one just started is a local value and ends
  // with the return, so a second call changes nothing but the log.
  if (app.state<focused_host_mru::Runtime>()) {
    observability::log_event("WARN", "vessa", "focused_host_mru.already_managed",
                             nlohmann::json::object());
    return;
  }
  // The runtime is moved out of the result into shared ownership, and from here on the application
  // keeps it alive.
  app.manage(std::make_shared<focused_host_mru::Runtime>(std::move(*runtime)));
}

}  // namespace vessa::app
