#pragma once

// The eight local custom configuration commands. Each passes the gate
// `require_local_custom_config_context` first: the trusted front page in the window "main", a
// packaged staging build, and for every command that changes, validates, probes or opens a front
// session the local Dev page ("local-zerka/dev"). Then it runs its operation on the runtime
// under the runtime's lock (the probe validates under it and probes under a lock of its own, on
// the blocking pool) or, for front sessions, on the front proxy.
//
// Refusals: the main-window gate's text; "local resource overrides are disabled in production";
// "local resource override changes are restricted to the Kestro DevPage"; "local custom config
// runtime poisoned"; the operation's own text.

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "app_authority/gates.hpp"
#include "base/result.hpp"
#include "build_config/build_config.hpp"
#include "command_table/commands.hpp"
#include "command_table/dispatcher.hpp"
#include "local_custom_config/front_proxy.hpp"
#include "local_custom_config/runtime.hpp"

namespace vessa::command_table {

template <>
struct StateType<states::LocalCustomConfigRuntime> {
  using type = local_custom_config::SharedLocalCustomConfigRuntime;
};

}  // namespace vessa::command_table

namespace vessa::preload_commands {

using app_authority::CallingWindow;
using local_custom_config::Json;
using local_custom_config::SharedLocalCustomConfigRuntime;
using local_custom_config::front_proxy::LocalFrontProxyRuntime;

inline constexpr std::string_view kDisabledText =
    "local resource overrides are disabled in production";
inline constexpr std::string_view kDevPageOnlyText =
    "local resource override changes are restricted to the Kestro DevPage";

// What the gate reads of the build: its settings and whether this run is packaged.
struct BuildFacts {
  build_config::BuildSettings build = build_config::compiled_settings();
  std::function<bool()> packaged;  // unset: `desktop_runtime::packaged_runtime`
};

Status require_local_custom_config_context(const CallingWindow& window, bool strict,
                                           const BuildFacts& facts = {});

Result<std::optional<local_custom_config::model::LocalCustomConfig>> local_custom_config_get(
    const CallingWindow& window, SharedLocalCustomConfigRuntime& runtime,
    const BuildFacts& facts = {});

struct Deps {
  // The registered runtime; absent in a process whose start-up reported inactive.
  std::function<std::shared_ptr<SharedLocalCustomConfigRuntime>()> runtime;
  std::shared_ptr<LocalFrontProxyRuntime> front_proxy;
  BuildFacts facts;
  // Probe time-out (the product's is 5 s; tests shorten it).
  std::chrono::milliseconds probe_timeout = local_custom_config::kProbeTimeout;
  local_custom_config::probe::ProbeFaults probe_faults;
};

Status register_commands(command_table::Registry& registry, Deps deps);

}  // namespace vessa::preload_commands
