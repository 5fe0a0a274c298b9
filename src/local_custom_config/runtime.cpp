/*
 * Keeps the document read at start-up apart from the one now on disk, and runs the configuration
 * commands against the two. Queries read the store again, so an edit made on disk shows up without
 * a restart. A save validates and then writes, a removal deletes, and after success both reread
 * the disk and mark a restart as pending; the active configuration keeps its start-up value
 * throughout. The shared wrapper adds probing, which validates under the runtime lock and does its
 * network work under a second one.
 */
#include "local_custom_config/runtime.hpp"

namespace vessa::local_custom_config {
namespace {

// Production has no document environment and would fall into the staging branch here, so callers
// must turn production away first.
model::LocalCustomConfigEnvironment document_environment(RuntimeResourceEnvironment environment) {
  return environment == RuntimeResourceEnvironment::development
             ? model::LocalCustomConfigEnvironment::development
             : model::LocalCustomConfigEnvironment::staging;
}

}  // namespace

Json to_json(const RestartRequired& answer) {
  return Json{{"restartRequired", answer.restart_required}};
}

Json to_json(const LocalCustomConfigRuntimeState& state) {
  Json out = Json::object();
  out["activeConfig"] = state.active_config ? model::to_json(*state.active_config) : Json(nullptr);
  out["boot"] = store::to_json(state.boot);
  out["current"] = store::to_json(state.current);
  out["environment"] = std::string(model::to_string(state.environment));
  out["initialized"] = state.initialized;
  out["restartPending"] = state.restart_pending;
  return out;
}

// boot_ is declared before current_, so it copies the argument before current_ moves from it;
// swapping the two members would copy an emptied state.
LocalCustomConfigRuntime::LocalCustomConfigRuntime(std::filesystem::path user_data_dir,
                                                   std::string front_origin,
                                                   RuntimeResourceEnvironment environment,
                                                   store::LocalCustomConfigReadState boot,
                                                   build_config::BuildSettings build)
    : user_data_dir_(std::move(user_data_dir)),
      front_origin_(std::move(front_origin)),
      environment_(environment),
      boot_(boot),
      current_(std::move(boot)),
      build_(std::move(build)) {
  if (boot_.status == store::LocalCustomConfigReadStatus::loaded) active_ = boot_.config;
}

void LocalCustomConfigRuntime::reread() {
  current_ = store::read_local_custom_config(user_data_dir_, environment_, front_origin_, build_);
}

// Disabled, invalid and missing documents all come back as none; get_state tells them apart
// through the status in current.
std::optional<model::LocalCustomConfig> LocalCustomConfigRuntime::get() {
  reread();
  if (current_.status != store::LocalCustomConfigReadStatus::loaded) return std::nullopt;
  return current_.config;
}

LocalCustomConfigRuntimeState LocalCustomConfigRuntime::get_state() {
  reread();
  return {active_, boot_, current_, environment_, initialized_, restart_pending_};
}

validation::LocalCustomConfigValidationResult LocalCustomConfigRuntime::validate(
    const Json& candidate) const {
  if (environment_ == RuntimeResourceEnvironment::production) {
    return {{validation::validation_error("$.environment", "LOCAL_OVERRIDES_DISABLED",
                                          std::string(kDisabledInProduction))},
            std::nullopt};
  }
  return validation::validate_local_custom_config_for_front_origin(
      candidate, document_environment(environment_), front_origin_, build_);
}

// Stores the validated value, not the raw candidate. A failed step returns before the reread, so
// current_ and restart_pending_ keep their earlier values.
Result<RestartRequired> LocalCustomConfigRuntime::save(const Json& candidate) {
  if (environment_ == RuntimeResourceEnvironment::production) {
    return fail(std::string(kDisabledInProduction));
  }
  auto judged = validate(candidate);
  if (!judged.value) return fail(std::string(kInvalidCandidate));
  if (auto written = store::write_local_custom_config(
          user_data_dir_, document_environment(environment_), front_origin_, *judged.value,
          store::system_write_ops(), build_);
      !written) {
    return fail(written.error());
  }
  reread();
  restart_pending_ = true;
  return RestartRequired{};
}

// Files that are already absent count as removed in the store, so a second removal succeeds too
// and still marks a restart as pending.
Result<RestartRequired> LocalCustomConfigRuntime::remove() {
  if (environment_ == RuntimeResourceEnvironment::production) {
    return fail(std::string(kDisabledInProduction));
  }
  if (auto removed =
          store::remove_local_custom_config(user_data_dir_, document_environment(environment_));
      !removed) {
    return fail(removed.error());
  }
  reread();
  restart_pending_ = true;
  return RestartRequired{};
}

Result<std::vector<probe::LocalResourceProbeResult>> SharedLocalCustomConfigRuntime::probe(
    const Json& candidate, std::chrono::milliseconds timeout, const probe::ProbeFaults& faults) {
  // The document outlives the inner block on purpose: the guard is released at its closing brace,
  // before this thread may wait on probes_, so the two locks are never held together here.
  std::optional<model::LocalCustomConfig> document;
  {
    auto guard = runtime_.lock(kRuntimePoisoned);
    if (!guard) return fail(guard.error());
    document = (*guard)->validate(candidate).value;
  }
  if (!document) return fail(std::string(kInvalidCandidate));
  std::lock_guard one_at_a_time(probes_);
  return probe::probe_local_custom_resources(*document, timeout, faults);
}

}  // namespace vessa::local_custom_config
