#include "command_table/dispatcher.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/executor.hpp"
#include "base/json_text.hpp"
#include "base/thread.hpp"

namespace vessa::command_table {

// ---- parameters ----

std::string state_not_managed_error(std::string_view key, std::string_view command) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using "
      "this command",
      key, command);
}

Result<std::shared_ptr<const void>> ParamReader::read_record(std::string_view record,
                                                             std::string_view key,
                                                             bool optional) const {
  const nlohmann::json* member = find_member(call_.args, key);
  if (member == nullptr || member->is_null()) {
    if (optional) return std::shared_ptr<const void>();
    if (member == nullptr) return fail(missing_key_error(spec_.name, key));
    // A required record is never null, whatever its reader would make of it.
    return fail(invalid_args_error(
        key, spec_.name, key_detail(key, fmt::format("invalid type: null, expected {}", record))));
  }
  auto reader = bindings_.records.find(record);
  if (reader == bindings_.records.end()) {
    // Registration refuses a body whose records have no reader; this is only a safety net.
    return fail(fmt::format("no reader registered for record {}", record));
  }
  auto value = reader->second(*member);
  if (!value) return fail(invalid_args_error(key, spec_.name, key_detail(key, value.error())));
  return value;
}

Result<std::shared_ptr<void>> ParamReader::find_state(std::string_view type,
                                                      std::string_view key) const {
  auto provider = bindings_.states.find(type);
  std::shared_ptr<void> state;
  if (provider != bindings_.states.end()) state = provider->second();
  if (!state) return fail(state_not_managed_error(key, spec_.name));
  return state;
}

std::optional<std::string> CallContext::member_text(std::string_view key) const {
  if (!call_->args_text.empty()) {
    auto text = base::json::member_text(call_->args_text, key);
    if (text) return std::string(*text);
    // The text names no such member: the parsed arguments are what was sent.
    if (find_member(call_->args, key) == nullptr) return std::nullopt;
  }
  const nlohmann::json* member = find_member(call_->args, key);
  if (member == nullptr) return std::nullopt;
  return member->dump();
}

Status CallContext::gate() const {
  if (spec_->gate.empty()) return ok();
  auto it = bindings_->gates.find(spec_->gate);
  if (it == bindings_->gates.end()) {
    // Registration refuses a body whose gate is not registered; refuse rather than let it pass.
    return fail(fmt::format("window gate {} is not registered", spec_->gate));
  }
  return it->second(call_->window);
}

// ---- the dispatcher's shared state ----

namespace detail {

struct Entry {
  const CommandSpec* spec;
  ErasedBody body;
};

// One call between its dispatch and its answer. `queued` holds the work not yet started: the
// body for an async command, or a blocking job with its failure answer.
struct Pending {
  AdmittedCall call;
  const CommandSpec* spec = nullptr;
  std::shared_ptr<Entry> entry;
  Outcome::Job job;
  Outcome::WorkerFailure on_failure;
};

struct Core {
  explicit Core(Pools p) : pools(std::move(p)) {}

  Pools pools;
  mutable std::mutex mutex;
  std::condition_variable idle;
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> entries;
  Bindings bindings;
  // Calls whose next step waits in a pool queue; taken out by whoever comes first (the pool
  // running it, or shutdown cancelling it).
  std::set<std::shared_ptr<Pending>> queued;
  std::size_t running = 0;
  bool stopping = false;
};

Status add_body(Core& core, std::string_view name, std::span<const std::string_view> records,
                ErasedBody body) {
  const CommandSpec* spec = find_command(name);
  if (spec == nullptr) return fail(fmt::format("{} is not a page command", name));
  std::lock_guard lock(core.mutex);
  if (!spec->gate.empty() && !core.bindings.gates.contains(spec->gate)) {
    return fail(fmt::format("command {} needs the window gate {}, which is not registered", name,
                            spec->gate));
  }
  for (auto record : records) {
    if (!core.bindings.records.contains(record)) {
      return fail(fmt::format("command {} reads record {}, which has no reader", name, record));
    }
  }
  auto entry = std::make_shared<Entry>(Entry{spec, std::move(body)});
  if (!core.entries.emplace(std::string(name), std::move(entry)).second) {
    return fail(fmt::format("command {} is already registered", name));
  }
  return ok();
}

Status add_record(Core& core, std::string_view name, Bindings::ReadRecord reader) {
  std::lock_guard lock(core.mutex);
  if (!core.bindings.records.emplace(std::string(name), std::move(reader)).second) {
    return fail(fmt::format("record {} already has a reader", name));
  }
  return ok();
}

Status add_state(Core& core, std::string_view name, Bindings::FindState find) {
  std::lock_guard lock(core.mutex);
  if (!core.bindings.states.emplace(std::string(name), std::move(find)).second) {
    return fail(fmt::format("state {} is already provided", name));
  }
  return ok();
}

namespace {

// The answer of a call whose step never ran: its worker-failure answer with the runtime's text.
Answer cancelled_answer(Pending& pending) {
  std::string reason = base::kTaskCancelled;
  if (pending.on_failure) return tl::unexpected(pending.on_failure(reason));
  return tl::unexpected(nlohmann::json(worker_failure_text(*pending.spec, reason)));
}

void settle(const std::shared_ptr<Core>& core, std::shared_ptr<Pending> pending, Outcome outcome);

// Runs the call's queued step if nobody took it yet. Counted as running until it has answered or
// handed its next step to a pool.
void run_queued(const std::shared_ptr<Core>& core, const std::shared_ptr<Pending>& pending) {
  {
    std::lock_guard lock(core->mutex);
    if (core->queued.erase(pending) == 0) return;  // cancelled by shutdown, or already run
    ++core->running;
  }
  Outcome outcome(Answer{});
  if (pending->job) {
    auto job = std::move(pending->job);
    auto on_failure = std::move(pending->on_failure);
    try {
      outcome = job();
    } catch (...) {
      outcome = Outcome::failure(on_failure(base::current_panic_text()));
    }
  } else {
    const CommandSpec& spec = *pending->spec;
    ParamReader reader(spec, pending->call, core->bindings);
    CallContext context(spec, pending->call, core->bindings);
    try {
      outcome = pending->entry->body(reader, context);
    } catch (...) {
      // A body that throws still answers: with its command's worker-failure text.
      outcome =
          Outcome::failure(nlohmann::json(worker_failure_text(spec, base::current_panic_text())));
    }
  }
  settle(core, pending, std::move(outcome));
  std::lock_guard lock(core->mutex);
  --core->running;
  core->idle.notify_all();
}

// What a pool holds: the call's step, and on destruction without having run (a pool that drops
// its queue) the cancellation answer.
struct QueuedStep {
  QueuedStep(std::shared_ptr<Core> c, std::shared_ptr<Pending> p)
      : core(std::move(c)), pending(std::move(p)) {}
  QueuedStep(const QueuedStep&) = delete;
  QueuedStep& operator=(const QueuedStep&) = delete;
  std::shared_ptr<Core> core;
  std::shared_ptr<Pending> pending;
  bool ran = false;  // the call may have moved on to a next step of its own by now
  ~QueuedStep() {
    if (ran) return;
    bool dropped;
    {
      std::lock_guard lock(core->mutex);
      dropped = core->queued.erase(pending) > 0;
    }
    if (dropped) pending->call.respond(cancelled_answer(*pending));
  }
};

using Runner = std::function<void(std::function<void()>)>;

void enqueue(const std::shared_ptr<Core>& core, const std::shared_ptr<Pending>& pending,
             const Runner& run) {
  bool stopping;
  {
    std::lock_guard lock(core->mutex);
    stopping = core->stopping;
    if (!stopping) core->queued.insert(pending);
  }
  if (stopping) {
    pending->call.respond(cancelled_answer(*pending));
    return;
  }
  auto step = std::make_shared<QueuedStep>(core, pending);
  auto task = [step] {
    step->ran = true;
    run_queued(step->core, step->pending);
  };
  try {
    run(std::move(task));
  } catch (...) {
    // A pool that refuses the job has dropped it: the step's destructor answers the call.
  }
}

void settle(const std::shared_ptr<Core>& core, std::shared_ptr<Pending> pending, Outcome outcome) {
  if (!outcome.has_next_step()) {
    pending->call.respond(std::move(outcome).answer());
    return;
  }
  auto delay = outcome.delay();
  auto runner = outcome.take_runner();
  pending->job = outcome.take_job();
  pending->on_failure = outcome.take_failure();
  if (runner) {
    enqueue(core, pending, runner);
  } else if (!delay) {
    enqueue(core, pending, core->pools.blocking);
  } else if (core->pools.after) {
    enqueue(core, pending, [&core, wait = *delay](std::function<void()> task) {
      core->pools.after(wait, std::move(task));
    });
  } else {
    enqueue(core, pending, core->pools.async);
  }
}

}  // namespace
}  // namespace detail

Dispatcher::Dispatcher(Pools pools) : core_(std::make_shared<detail::Core>(std::move(pools))) {}

Dispatcher::~Dispatcher() {
  shutdown();
}

Status Dispatcher::add_gate(std::string_view name, GateCheck check) {
  std::lock_guard lock(core_->mutex);
  if (!core_->bindings.gates.emplace(std::string(name), std::move(check)).second) {
    return fail(fmt::format("window gate {} is already registered", name));
  }
  return ok();
}

bool Dispatcher::dispatch(AdmittedCall call) const {
  const CommandSpec* spec = find_command(call.command);
  if (spec == nullptr) return false;
  std::shared_ptr<detail::Entry> entry;
  {
    std::lock_guard lock(core_->mutex);
    auto it = core_->entries.find(spec->name);
    if (it == core_->entries.end()) return false;
    entry = it->second;
  }
  auto pending = std::make_shared<detail::Pending>();
  pending->call = std::move(call);
  pending->spec = spec;
  pending->entry = std::move(entry);
  if (spec->mode == Mode::async) {
    detail::enqueue(core_, pending, core_->pools.async);
  } else {
    // Inline: queued and taken at once, so shutdown waits for it like for any running step.
    bool stopping;
    {
      std::lock_guard lock(core_->mutex);
      stopping = core_->stopping;
      if (!stopping) core_->queued.insert(pending);
    }
    if (stopping) {
      pending->call.respond(detail::cancelled_answer(*pending));
      return true;
    }
    detail::run_queued(core_, pending);
  }
  return true;
}

void Dispatcher::shutdown() {
  std::set<std::shared_ptr<detail::Pending>> cancelled;
  std::unique_lock lock(core_->mutex);
  core_->stopping = true;
  cancelled.swap(core_->queued);
  lock.unlock();
  for (const auto& pending : cancelled) pending->call.respond(detail::cancelled_answer(*pending));
  lock.lock();
  core_->idle.wait(lock, [&] { return core_->running == 0; });
}

}  // namespace vessa::command_table
