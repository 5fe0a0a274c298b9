/*
 * Binds the updater's page commands to the runtime, the update cycle and the migration functions.
 * The dependencies move into one shared constant object that the handlers capture, so they outlive
 * the registering call. The state provider and the record reader go in first, then the commands,
 * and the first registration that fails is returned at once without trying the later ones.
 * Handlers turn a failed status into the command's failure. Work that may block is handed to
 * call.blocking as a job holding its own copies of the handles it needs.
 */
#include "updater/commands.hpp"

#include "base/json.hpp"
#include "command_table/args.hpp"
#include "updater/install.hpp"

namespace vessa::updater::commands {
namespace {

namespace ct = command_table;
namespace cmd = command_table::cmd;

// On failure the value is dropped and the status error is answered. Without a value from the
// caller, success answers null.
ct::Outcome answer(const Status& status, nlohmann::json value = nullptr) {
  if (!status) return ct::Outcome::failure(status.error());
  return ct::Outcome::value(std::move(value));
}

// Going through text gives a plain nlohmann::json whatever JSON type to_json returns; that type
// keeps object keys sorted.
ct::Outcome status_answer(const Result<dev_migration::DevElectronHandoverStatus>& status) {
  if (!status) return ct::Outcome::failure(status.error());
  return ct::Outcome::value(nlohmann::json::parse(dev_migration::to_json(*status).dump()));
}

}  // namespace

Status register_commands(command_table::Registry& registry, Deps deps) {
  // `deps` is moved from here on, so the code below must read through `shared`.
  auto shared = std::make_shared<const Deps>(std::move(deps));
  if (auto s = registry.provide_state<ct::states::UpdaterRuntime>(
          [shared]() -> std::shared_ptr<UpdaterRuntime> {
            // The function is called when the state is asked for, not at registration, so a
            // runtime that becomes managed later can still be found. An empty function gives null,
            // the same as an unmanaged updater.
            return shared->updater ? shared->updater() : nullptr;
          });
      !s)
    return s;
  if (auto s =
          registry.add_record_reader<ct::records::UserChannels>([](const nlohmann::json& value) {
            return release_channels::read_command_channels(value);
          });
      !s)
    return s;

  if (auto s = registry.add<cmd::updater_get_infos>(
          [](cmd::updater_get_infos::Params p, const ct::Call<cmd::updater_get_infos>& call) {
            // The gate comes before the first use of the runtime, so a refused call reads none of
            // its state.
            if (auto gate = call.gate(); !gate) return ct::Outcome::failure(gate.error());
            auto info = p.state.get().info();
            if (!info) return ct::Outcome::failure(info.error());
            return ct::Outcome::value(base::json::in_written_order(to_json(*info)));
          });
      !s)
    return s;

  if (auto s = registry.add<cmd::updater_check>(
          [shared](cmd::updater_check::Params p, const ct::Call<cmd::updater_check>& call) {
            if (auto gate = call.gate(); !gate) return ct::Outcome::failure(gate.error());
            return call.blocking([shared, state = p.state] {
              auto& updater = state.get();
              auto outcome = cycle::check_and_download(updater, shared->cycle);
              // Skipped, UpToDate, Ready and Deferred all answer null: the reply tells only that
              // the cycle did not fail.
              if (outcome) return ct::Outcome::value(nullptr);
              // The cycle hands its phase to the runtime through finish_error. A failure of
              // begin_check returns before that, so there may be no phase to read, and Check is
              // logged instead.
              auto phase = runtime::last_error_phase(updater).value_or(UpdateErrorPhase::Check);
              runtime::log_failure("updater.command_check_failed", phase, outcome.error());
              return ct::Outcome::failure(outcome.error());
            });
          });
      !s)
    return s;

  // Shared by the ordinary install and the rollback install, which differ only in the flag. The
  // parameters are generic because the two commands have different call types. It checks nothing
  // itself: callers must have passed their own checks first.
  auto install = [shared](auto& call, auto state, auto services, bool rollback) {
    return call.blocking([shared, state, services, rollback] {
      // The aliasing constructor with an empty owner makes a pointer to the supervisor that owns
      // nothing: its use count is zero and it never deletes the object.
      auto supervisor =
          std::shared_ptr<services::SharedSupervisor>(std::shared_ptr<void>(), &services.get());
      // The supervisor is held by the call's state handle for as long as the job runs.
      return answer(quit_and_install_pending(state.get(), lock_shared_supervisor(supervisor),
                                             rollback, shared->request_quit));
    });
  };
  if (auto s = registry.add<cmd::updater_quit_and_install>(
          [install](cmd::updater_quit_and_install::Params p,
                    const ct::Call<cmd::updater_quit_and_install>& call) {
            if (auto gate = call.gate(); !gate) return ct::Outcome::failure(gate.error());
            return install(call, p.state, p.services, false);
          });
      !s)
    return s;

  if (auto s = registry.add<cmd::updater_get_release_channel>(
          [](cmd::updater_get_release_channel::Params,
             const ct::Call<cmd::updater_get_release_channel>& call) {
            if (auto gate = call.gate(); !gate) return ct::Outcome::failure(gate.error());
            // Without a user-data directory nothing is stored: the default, stable for both.
            auto channels = release_channels::configured_user_channels().value_or(
                release_channels::UserChannels{});
            return ct::Outcome::value(
                nlohmann::json::parse(release_channels::to_json(channels).dump()));
          });
      !s)
    return s;

  if (auto s = registry.add<cmd::updater_set_release_channel>(
          [](cmd::updater_set_release_channel::Params p,
             const ct::Call<cmd::updater_set_release_channel>& call) {
            // This value came through the record reader registered above; it stands when the call
            // has no text for the member.
            release_channels::UserChannels channels = p.channels.get();
            // The record again with the page's own text, in which a key written twice is refused
            // as the argument reader refuses, before any gate.
            if (auto text = call.member_text("channels")) {
              // Parsed JSON keeps a single entry for a repeated key, so {"a":1,"a":2} looks like
              // one "a". Only the text can show the repetition, which is why both are passed.
              auto strict = release_channels::read_command_channels(call.args()["channels"], *text);
              if (!strict)
                return ct::Outcome::failure(ct::invalid_args_error(
                    "channels", call.command(), ct::key_detail("channels", strict.error())));
              channels = *strict;
            }
            if (auto gate = call.gate(); !gate) return ct::Outcome::failure(gate.error());
            return call.blocking([state = p.state, channels] {
              // Success answers true instead of the default null.
              return answer(state.get().persist_release_channel_if_idle(channels), true);
            });
          });
      !s)
    return s;

  if (auto s = registry.add<cmd::migration_trigger_dev_electron_handover>(
          [shared](cmd::migration_trigger_dev_electron_handover::Params p,
                   const ct::Call<cmd::migration_trigger_dev_electron_handover>& call) {
            // The parameters move into the job as a whole, because the window, state and request
            // in them are used there.
            return call.blocking([shared, p = std::move(p)] {
              return status_answer(dev_migration::trigger_dev_electron_handover_impl(
                  p.window, p.state.get(), p.request, shared->cycle, shared->build));
            });
          });
      !s)
    return s;

  // An empty function ends the registration here with success. A command that must exist without
  // the migration setup has to be registered above this line.
  if (!shared->require_incomplete_setup) return ok();
  if (auto s = registry.add<cmd::migration_setup_request_electron_rollback>(
          [shared](cmd::migration_setup_request_electron_rollback::Params p,
                   const ct::Call<cmd::migration_setup_request_electron_rollback>& call) {
            return call.blocking([shared, p = std::move(p)] {
              // The setup check is passed on as a function here, whereas the install command below
              // calls it before queueing its job.
              return status_answer(dev_migration::request_migration_electron_rollback_impl(
                  p.window, p.state.get(), shared->require_incomplete_setup, shared->cycle,
                  shared->build));
            });
          });
      !s)
    return s;
  return registry.add<cmd::migration_setup_install_electron_rollback>(
      [shared, install](cmd::migration_setup_install_electron_rollback::Params p,
                        const ct::Call<cmd::migration_setup_install_electron_rollback>& call) {
        // Both checks run before the job that stops services is queued. The window comes first, so
        // a refused window never reaches the setup check.
        if (auto gate = app_authority::migration_setup::require_trusted_migration_setup_window(
                p.window, shared->build);
            !gate)
          return ct::Outcome::failure(gate.error());
        if (auto setup = shared->require_incomplete_setup(); !setup)
          return ct::Outcome::failure(setup.error());
        return install(call, p.state, p.services, true);
      });
}

}  // namespace vessa::updater::commands
