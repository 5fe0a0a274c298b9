/*
 * Binds the configuration commands to a registry and turns their results into table outcomes. The
 * handlers share one copy of the dependencies, and each passes the gate before it touches the
 * runtime or the front proxy. The commands that only read call the gate with strict off, the
 * others with strict on. Most then work through on_runtime, which holds the runtime's lock while
 * the answer is built; preparing a front session and probing take their own paths. Errors come
 * back as failures carrying their text as JSON.
 */
#include "preload_commands/commands.hpp"

#include "desktop_runtime/desktop_runtime.hpp"
#include "local_custom_config/model/model.hpp"

namespace vessa::preload_commands {
namespace {

namespace ct = command_table;
namespace cmd = command_table::cmd;
namespace lcc = local_custom_config;

ct::Outcome failure(std::string text) {
  return ct::Outcome::failure(Json(std::move(text)));
}

// to_json runs only on success; an error's text is passed on unchanged.
template <typename T, typename ToJson>
ct::Outcome answer(const Result<T>& result, ToJson to_json) {
  if (!result) return failure(result.error());
  return ct::Outcome::value(to_json(*result));
}

// The gate, then the operation under the runtime's lock.
template <typename Fn>
ct::Outcome on_runtime(const CallingWindow& window, bool strict, const BuildFacts& facts,
                       SharedLocalCustomConfigRuntime& shared, Fn&& fn) {
  // The gate stands before the lock, so a refused window neither waits for the runtime nor learns
  // of its state.
  if (auto gate = require_local_custom_config_context(window, strict, facts); !gate) {
    return failure(gate.error());
  }
  // The guard lives until fn has returned, so fn has to build its complete outcome inside the call
  // and keep no reference to the runtime.
  auto guard = shared.lock();
  if (!guard) return failure(guard.error());
  return fn(**guard);
}

// No stored configuration is a successful answer of JSON null, not a failure.
Json optional_config(const std::optional<lcc::model::LocalCustomConfig>& config) {
  return config ? lcc::model::to_json(*config) : Json(nullptr);
}

}  // namespace

// The checks run in a fixed order and the first to fail decides the text. An unpackaged staging
// run therefore gets kDisabledText even for a strict call from the Dev page.
Status require_local_custom_config_context(const CallingWindow& window, bool strict,
                                           const BuildFacts& facts) {
  if (auto main = app_authority::require_trusted_main_front_window(window, facts.build); !main) {
    return main;
  }
  // A supplied function replaces the real packaged check, so a caller can set this fact itself.
  bool packaged = facts.packaged ? facts.packaged() : desktop_runtime::packaged_runtime();
  auto environment = lcc::model::parse_runtime_environment(
      facts.build.current_env ? std::optional<std::string_view>(*facts.build.current_env)
                              : std::nullopt);
  if (!packaged || environment != lcc::model::RuntimeResourceEnvironment::staging) {
    return fail(std::string(kDisabledText));
  }
  // The page check's own error is dropped in favour of one fixed text.
  if (strict && !app_authority::require_dev_migration_handover_dev_page(window, facts.build)) {
    return fail(std::string(kDevPageOnlyText));
  }
  return ok();
}

// Takes the same steps as on_runtime with strict off, but returns a typed result, so it can be
// called without the command table. The result is built before the guard is released.
Result<std::optional<lcc::model::LocalCustomConfig>> local_custom_config_get(
    const CallingWindow& window, SharedLocalCustomConfigRuntime& runtime, const BuildFacts& facts) {
  if (auto gate = require_local_custom_config_context(window, false, facts); !gate) {
    return fail(gate.error());
  }
  auto guard = runtime.lock();
  if (!guard) return fail(guard.error());
  return (*guard)->get();
}

// Registration stops at the first error and returns it; additions made before it are not undone
// here. Each handler captures the shared dependencies, which keeps them alive as long as any
// handler exists.
Status register_commands(command_table::Registry& registry, Deps deps) {
  auto shared = std::make_shared<Deps>(std::move(deps));
  // An unset runtime function skips only the state; the commands are registered all the same.
  if (shared->runtime) {
    if (auto s = registry.provide_state<ct::states::LocalCustomConfigRuntime>(shared->runtime); !s)
      return s;
  }

  using Get = cmd::local_custom_config_get;
  if (auto s = registry.add<Get>([shared](Get::Params p, const ct::Call<Get>&) {
        return answer(local_custom_config_get(p.window, p.state.get(), shared->facts),
                      optional_config);
      });
      !s)
    return s;
  using GetState = cmd::local_custom_config_get_state;
  if (auto s = registry.add<GetState>([shared](GetState::Params p, const ct::Call<GetState>&) {
        return on_runtime(p.window, false, shared->facts, p.state.get(),
                          [](lcc::LocalCustomConfigRuntime& runtime) {
                            return ct::Outcome::value(lcc::to_json(runtime.get_state()));
                          });
      });
      !s)
    return s;
  using Effective = cmd::local_custom_config_get_effective_resources;
  if (auto s = registry.add<Effective>([shared](Effective::Params p, const ct::Call<Effective>&) {
        return on_runtime(p.window, false, shared->facts, p.state.get(),
                          [](lcc::LocalCustomConfigRuntime& runtime) {
                            // An empty snapshot is answered with null, as a success.
                            auto snapshot = runtime.get_effective_resources();
                            return ct::Outcome::value(snapshot ? *snapshot : Json(nullptr));
                          });
      });
      !s)
    return s;
  using Validate = cmd::local_custom_config_validate;
  // A candidate with faults is still a successful command: the findings travel in the value.
  // Capturing p by reference works because on_runtime calls the function before it returns.
  if (auto s = registry.add<Validate>([shared](Validate::Params p, const ct::Call<Validate>&) {
        return on_runtime(
            p.window, true, shared->facts, p.state.get(),
            [&](lcc::LocalCustomConfigRuntime& runtime) {
              return ct::Outcome::value(lcc::validation::to_json(runtime.validate(p.candidate)));
            });
      });
      !s)
    return s;
  using Save = cmd::local_custom_config_save;
  // The result is converted to JSON while the lock is still held; a refused save becomes a failure
  // with its own text.
  if (auto s = registry.add<Save>([shared](Save::Params p, const ct::Call<Save>&) {
        return on_runtime(p.window, true, shared->facts, p.state.get(),
                          [&](lcc::LocalCustomConfigRuntime& runtime) {
                            return answer(runtime.save(p.candidate),
                                          [](const auto& r) { return lcc::to_json(r); });
                          });
      });
      !s)
    return s;
  using Remove = cmd::local_custom_config_remove;
  if (auto s = registry.add<Remove>([shared](Remove::Params p, const ct::Call<Remove>&) {
        return on_runtime(p.window, true, shared->facts, p.state.get(),
                          [](lcc::LocalCustomConfigRuntime& runtime) {
                            return answer(runtime.remove(),
                                          [](const auto& r) { return lcc::to_json(r); });
                          });
      });
      !s)
    return s;
  using Prepare = cmd::local_custom_config_prepare_front_proxy;
  // Needs the front proxy and not the runtime, so it calls the gate directly and takes no runtime
  // lock here.
  if (auto s = registry.add<Prepare>([shared](Prepare::Params p, const ct::Call<Prepare>&) {
        if (auto gate = require_local_custom_config_context(p.window, true, shared->facts); !gate) {
          return failure(gate.error());
        }
        // The proxy pointer may be null. Checking it after the gate means a refused window sees
        // the gate's text and not this one.
        if (!shared->front_proxy) return failure("local front proxy runtime is not available");
        return answer(shared->front_proxy->prepare(p.zerka_id, p.base_url),
                      [](const auto& session) { return lcc::front_proxy::to_json(session); });
      });
      !s)
    return s;
  using Probe = cmd::local_custom_config_probe;
  return registry.add<Probe>([shared](Probe::Params p, const ct::Call<Probe>& call) {
    if (auto gate = require_local_custom_config_context(p.window, true, shared->facts); !gate) {
      return failure(gate.error());
    }
    // The parameters end with this handler, so the job needs its own hold on the candidate;
    // through the shared pointer, copying the job does not copy the JSON.
    auto candidate = std::make_shared<Json>(std::move(p.candidate));
    // The gate has already passed on the calling side. The job owns everything it uses and refers
    // to nothing in this handler's frame.
    return call.blocking([state = std::move(p.state), candidate, shared] {
      auto results = state.get().probe(*candidate, shared->probe_timeout, shared->probe_faults);
      if (!results) return failure(results.error());
      return ct::Outcome::value(lcc::probe::to_json(*results));
    });
  });
}

}  // namespace vessa::preload_commands
