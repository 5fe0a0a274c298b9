#pragma once

// What the local custom configuration commands operate on in a packaged staging build: the
// document read at start-up (boot, and the configuration applied from it), the document as last
// read (current), and whether a save or removal since start-up waits for a restart. A stored
// document never changes the running process; the next launch applies it.

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/sync.hpp"
#include "build_config/build_config.hpp"
#include "local_custom_config/model/model.hpp"
#include "local_custom_config/probe.hpp"
#include "local_custom_config/store.hpp"
#include "local_custom_config/validation.hpp"

namespace vessa::local_custom_config {

using model::Json;
using model::RuntimeResourceEnvironment;

inline constexpr std::string_view kRuntimePoisoned = "local custom config runtime poisoned";
inline constexpr std::string_view kDisabledInProduction =
    "Local resource overrides are disabled in production";
inline constexpr std::string_view kInvalidCandidate =
    "Local resource override configuration is invalid";
inline constexpr std::chrono::milliseconds kProbeTimeout{5000};

struct RestartRequired {
  bool restart_required = true;
};
Json to_json(const RestartRequired& answer);

struct LocalCustomConfigRuntimeState {
  std::optional<model::LocalCustomConfig> active_config;
  store::LocalCustomConfigReadState boot;
  store::LocalCustomConfigReadState current;
  RuntimeResourceEnvironment environment = RuntimeResourceEnvironment::staging;
  bool initialized = true;
  bool restart_pending = false;
};
Json to_json(const LocalCustomConfigRuntimeState& state);

class LocalCustomConfigRuntime {
 public:
  LocalCustomConfigRuntime(std::filesystem::path user_data_dir, std::string front_origin,
                           RuntimeResourceEnvironment environment,
                           store::LocalCustomConfigReadState boot,
                           build_config::BuildSettings build = build_config::compiled_settings());

  std::optional<model::LocalCustomConfig> get();
  LocalCustomConfigRuntimeState get_state();
  Result<RestartRequired> save(const Json& candidate);
  Result<RestartRequired> remove();
  validation::LocalCustomConfigValidationResult validate(const Json& candidate) const;
  // The snapshot of effective resources; nothing in this system fills it, so always none.
  std::optional<Json> get_effective_resources() const { return effective_resources_; }

  const std::string& front_origin() const { return front_origin_; }
  const std::optional<model::LocalCustomConfig>& active_config() const { return active_; }

 private:
  void reread();

  std::filesystem::path user_data_dir_;
  std::string front_origin_;
  RuntimeResourceEnvironment environment_;
  store::LocalCustomConfigReadState boot_;
  store::LocalCustomConfigReadState current_;
  std::optional<model::LocalCustomConfig> active_;
  bool initialized_ = true;
  bool restart_pending_ = false;
  std::optional<Json> effective_resources_;
  build_config::BuildSettings build_;
};

// The registered form: the runtime behind its one lock (a holder that throws poisons it), and a
// lock of the probe's own. A probe holds the runtime lock only while it validates, so the other
// commands never wait for a probe's network requests, and two probes never overlap.
class SharedLocalCustomConfigRuntime {
 public:
  explicit SharedLocalCustomConfigRuntime(LocalCustomConfigRuntime runtime)
      : runtime_(std::move(runtime)) {}

  Result<base::Poisonable<LocalCustomConfigRuntime>::Guard> lock() {
    return runtime_.lock(kRuntimePoisoned);
  }

  // Validation under the runtime lock, then the probe under the probe lock. Throws when a probe
  // thread cannot be started (the job's failure).
  Result<std::vector<probe::LocalResourceProbeResult>> probe(
      const Json& candidate, std::chrono::milliseconds timeout = kProbeTimeout,
      const probe::ProbeFaults& faults = {});

  base::Poisonable<LocalCustomConfigRuntime>& poisonable() { return runtime_; }

 private:
  base::Poisonable<LocalCustomConfigRuntime> runtime_;
  std::mutex probes_;
};

}  // namespace vessa::local_custom_config
