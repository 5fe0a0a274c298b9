#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "command_table/params.hpp"

namespace vessa::command_table {

// What every body sees of its call besides its parameters: the command, the calling window, the
// arguments (parsed and as the page wrote them) and the table's gate.
class CallContext {
 public:
  CallContext(const CommandSpec& spec, const AdmittedCall& call, const Bindings& bindings)
      : spec_(&spec), call_(&call), bindings_(&bindings) {}

  const CommandSpec& spec() const { return *spec_; }
  std::string_view command() const { return spec_->name; }
  const CallingWindow& window() const { return call_->window; }
  const nlohmann::json& args() const { return call_->args; }
  // The argument object as the page wrote it; empty when the channel had no text.
  std::string_view args_text() const { return call_->args_text; }

  // The raw text of one argument member as the page wrote it (the last one when the key is
  // repeated, as in `args()`), for readers that must refuse a key written twice.
  std::optional<std::string> member_text(std::string_view key) const;

  // The table's shared window gate for this call, run where the body says (the dispatcher has
  // read every parameter already, so parameter errors always come first).
  Status gate() const;

 protected:
  const CommandSpec* spec_;
  const AdmittedCall* call_;
  const Bindings* bindings_;
};

// A body's view of its call, typed by its command so that it hands work to the blocking pool with
// its own command's worker-failure fills.
template <typename C>
class Call : public CallContext {
 public:
  explicit Call(const CallContext& context) : CallContext(context) {}

  // Hands `job` to the blocking pool; the job's outcome answers the call. A job that throws or
  // is cancelled answers the command's worker-failure text, its placeholders filled from `fills`
  // and the runtime's text.
  Outcome blocking(Outcome::Job job, typename C::WorkerFills fills = {}) const {
    const CommandSpec& spec = *spec_;
    return Outcome::on_blocking_pool(
        std::move(job), [&spec, values = fills.values()](const std::string& reason) {
          return nlohmann::json(worker_failure_text(spec, reason, values));
        });
  }

  // The same with the body's own answer to a failed job (a structured error, another text).
  Outcome blocking(Outcome::Job job, Outcome::WorkerFailure on_failure) const {
    return Outcome::on_blocking_pool(std::move(job), std::move(on_failure));
  }

  // Runs `job` where and when `runner` starts it (an asynchronous lock that starts it once free):
  // no worker is held while it waits. A job that throws or is dropped answers as `blocking` says.
  Outcome when(Outcome::Runner runner, Outcome::Job job, typename C::WorkerFills fills = {}) const {
    const CommandSpec& spec = *spec_;
    return Outcome::when(std::move(runner), std::move(job),
                         [&spec, values = fills.values()](const std::string& reason) {
                           return nlohmann::json(worker_failure_text(spec, reason, values));
                         });
  }

  // Runs `job` on the async pool once `delay` has passed, on a timer: no worker is held during
  // the pause. A job that throws or is dropped answers as `blocking` says.
  Outcome after(std::chrono::milliseconds delay, Outcome::Job job,
                typename C::WorkerFills fills = {}) const {
    const CommandSpec& spec = *spec_;
    return Outcome::after(delay, std::move(job),
                          [&spec, values = fills.values()](const std::string& reason) {
                            return nlohmann::json(worker_failure_text(spec, reason, values));
                          });
  }
};

// How the dispatcher starts work: `async` on the async worker pool, `blocking` on the blocking
// pool, `after` on the async pool after a pause. A job a pool drops unrun (at shutdown) answers
// its call as cancelled.
struct Pools {
  std::function<void(std::function<void()>)> async;
  std::function<void(std::function<void()>)> blocking;
  // Runs a job on the async pool once a delay has passed (the executor's timers). Pools without
  // one run a delayed step on the async pool at once.
  std::function<void(std::chrono::milliseconds, std::function<void()>)> after = {};
};

namespace detail {
struct Core;
using ErasedBody = std::function<Outcome(const ParamReader&, const CallContext&)>;
Status add_body(Core& core, std::string_view name, std::span<const std::string_view> records,
                ErasedBody body);
Status add_record(Core& core, std::string_view name, Bindings::ReadRecord reader);
Status add_state(Core& core, std::string_view name, Bindings::FindState find);
}  // namespace detail

// The dispatcher and the registry subsystems register their bodies with. Names match exactly;
// every parameter is read in declaration order before the body runs (the first that cannot be
// read answers); then the body runs inline (dispatcher and sync commands) or as a task on the
// async pool. A command whose body no subsystem registered is unknown, like any other name.
//
// Queued work holds the dispatcher's state by shared ownership, never a pointer to this object;
// `shutdown` answers every call not yet started as cancelled and waits for running bodies and
// jobs, so nothing queued outlives what it calls. Registration happens at start-up, before the
// first call is dispatched; a body must never call `shutdown` (it would wait for itself).
class Dispatcher {
 public:
  explicit Dispatcher(Pools pools);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Registers the body of command `C` (a type of `command_table::cmd` in
  // "command_table/commands.hpp"). The body takes the command's own parameter struct and call; any
  // other signature does not compile. Fails for a second registration, a table gate nobody
  // registered and a record without a reader.
  template <typename C, typename F>
  Status add(F body) {
    static_assert(std::is_invocable_r_v<Outcome, F&, typename C::Params&&, const Call<C>&>,
                  "command body: parameter types do not match the command table (expected "
                  "Outcome(C::Params, const Call<C>&))");
    return detail::add_body(
        *core_, C::name, C::record_types,
        [body = std::move(body)](const ParamReader& reader, const CallContext& context) mutable {
          auto params = C::read(reader);
          if (!params) return Outcome::failure(nlohmann::json(params.error()));
          Call<C> call(context);
          return Outcome(body(std::move(*params), call));
        });
  }

  // The reader of record `Tag`; it must give the C++ type its owner bound to the tag.
  template <typename Tag, typename F>
  Status add_record_reader(F reader) {
    using T = typename RecordType<Tag>::type;
    static_assert(std::is_invocable_r_v<Result<T>, F&, const nlohmann::json&>,
                  "record reader: must read the record type bound to its tag");
    return detail::add_record(
        *core_, Tag::name,
        [reader = std::move(reader)](
            const nlohmann::json& value) mutable -> Result<std::shared_ptr<const void>> {
          Result<T> read = reader(value);
          if (!read) return fail(read.error());
          return std::shared_ptr<const void>(std::make_shared<const T>(std::move(*read)));
        });
  }

  // Where state `Tag` is found; `find` gives null while it is not managed.
  template <typename Tag>
  Status provide_state(std::function<std::shared_ptr<typename StateType<Tag>::type>()> find) {
    return detail::add_state(
        *core_, Tag::name, [find = std::move(find)]() -> std::shared_ptr<void> { return find(); });
  }

  // A shared window gate under the name the table uses.
  Status add_gate(std::string_view name, GateCheck check);

  // True when the name is a command with a body (the call has been or will be answered); false
  // when not (the call is released unanswered).
  bool dispatch(AdmittedCall call) const;

  // Answers the calls whose task or job has not started as cancelled, refuses new ones the same
  // way, and waits for the running ones. Idempotent; also run by the destructor.
  void shutdown();

 private:
  std::shared_ptr<detail::Core> core_;
};

// The name subsystems use for the dispatcher when they register.
using Registry = Dispatcher;

}  // namespace vessa::command_table
