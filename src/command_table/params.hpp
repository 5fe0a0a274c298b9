#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/answer.hpp"
#include "base/result.hpp"
#include "command_table/args.hpp"
#include "command_table/command_table.hpp"
#include "framework/channel.hpp"

// What the generated parameter structs are made of, and the reader that fills them in declaration
// order. Records and injected state are named in the table by tag types
// (`records::OpenDialogOptions`, `states::ServiceSupervisor`, generated); the owning subsystem
// binds a tag to its C++ type by specialising `RecordType` / `StateType`, and registers the
// record's reader or the state's provider with the dispatcher.
namespace vessa::command_table {

using framework::AdmittedCall;
using framework::CallingWindow;
using ::vessa::Answer;

// Specialised by the subsystem that owns the record or state: `using type = ...;`.
template <typename Tag>
struct RecordType;
template <typename Tag>
struct StateType;

// A record parameter, read by the reader its owner registered.
template <typename Tag>
class Record {
 public:
  Record() = default;
  explicit Record(std::shared_ptr<const void> value) : value_(std::move(value)) {}

  template <typename T = Tag>
  const typename RecordType<T>::type& get() const {
    static_assert(std::is_same_v<T, Tag>);
    return *static_cast<const typename RecordType<T>::type*>(value_.get());
  }

 private:
  std::shared_ptr<const void> value_;
};

// An injected state object, shared with the state registry for as long as the call needs it.
template <typename Tag>
class State {
 public:
  State() = default;
  explicit State(std::shared_ptr<void> value) : value_(std::move(value)) {}

  template <typename T = Tag>
  typename StateType<T>::type& get() const {
    static_assert(std::is_same_v<T, Tag>);
    return *static_cast<typename StateType<T>::type*>(value_.get());
  }

 private:
  std::shared_ptr<void> value_;
};

// What a body answers: a value, its own failure value (any JSON the command defines: a text, a
// structured error object), or its next step: its blocking part handed to the blocking pool, or
// the rest of the body after a pause, each answering from there (see `Call::blocking` and
// `Call::after`).
class Outcome {
 public:
  Outcome(Answer answer) : answer_(std::move(answer)) {}  // NOLINT: implicit on purpose
  static Outcome value(nlohmann::json value) { return Outcome(Answer(std::move(value))); }
  static Outcome failure(nlohmann::json value) {
    return Outcome(Answer(tl::unexpected(std::move(value))));
  }

  using Job = std::function<Outcome()>;
  using WorkerFailure = std::function<nlohmann::json(const std::string& reason)>;
  static Outcome on_blocking_pool(Job job, WorkerFailure on_failure) {
    Outcome out(Answer{});
    out.job_ = std::move(job);
    out.on_failure_ = std::move(on_failure);
    return out;
  }
  // The next step runs on the async pool once `delay` has passed; no thread waits meanwhile.
  static Outcome after(std::chrono::milliseconds delay, Job job, WorkerFailure on_failure) {
    Outcome out = on_blocking_pool(std::move(job), std::move(on_failure));
    out.delay_ = delay;
    return out;
  }

  // The next step runs where `runner` starts it, when it does (an asynchronous lock that runs it
  // once free): no thread waits meanwhile. A runner that drops the step answers as cancelled.
  using Runner = std::function<void(std::function<void()>)>;
  static Outcome when(Runner runner, Job job, WorkerFailure on_failure) {
    Outcome out = on_blocking_pool(std::move(job), std::move(on_failure));
    out.runner_ = std::move(runner);
    return out;
  }

  // Whether a next step follows (on the blocking pool, after a delay, or where a runner starts
  // it) instead of an answer.
  bool has_next_step() const { return static_cast<bool>(job_); }
  std::optional<std::chrono::milliseconds> delay() const { return delay_; }
  Runner take_runner() { return std::move(runner_); }
  const Answer& answer() const& { return answer_; }
  Answer&& answer() && { return std::move(answer_); }
  Job take_job() { return std::move(job_); }
  WorkerFailure take_failure() { return std::move(on_failure_); }

 private:
  Answer answer_;
  Job job_;
  WorkerFailure on_failure_;
  std::optional<std::chrono::milliseconds> delay_;
  Runner runner_;
};

using GateCheck = std::function<Status(const CallingWindow&)>;

// Record readers, state providers and gates, by the names the table uses.
struct Bindings {
  using ReadRecord = std::function<Result<std::shared_ptr<const void>>(const nlohmann::json&)>;
  // Null when the state is not (or no longer) managed.
  using FindState = std::function<std::shared_ptr<void>()>;
  std::map<std::string, ReadRecord, std::less<>> records;
  std::map<std::string, FindState, std::less<>> states;
  std::map<std::string, GateCheck, std::less<>> gates;
};

// Reads one call's parameters for the generated `read` functions. Each read gives the page's
// text of its failure; the generated code stops at the first.
class ParamReader {
 public:
  ParamReader(const CommandSpec& spec, const AdmittedCall& call, const Bindings& bindings)
      : spec_(spec), call_(call), bindings_(bindings) {}

  CallingWindow window() const { return call_.window; }

  template <typename T>
  Result<T> required(std::string_view key) const {
    return required_arg<T>(call_.args, spec_.name, key);
  }
  template <typename T>
  Result<std::optional<T>> optional(std::string_view key) const {
    return optional_arg<T>(call_.args, spec_.name, key);
  }

  template <typename Tag>
  Result<Record<Tag>> record(std::string_view key) const {
    auto value = read_record(Tag::name, key, false);
    if (!value) return fail(value.error());
    return Record<Tag>(std::move(*value));
  }
  template <typename Tag>
  Result<std::optional<Record<Tag>>> optional_record(std::string_view key) const {
    auto value = read_record(Tag::name, key, true);
    if (!value) return fail(value.error());
    if (!*value) return std::optional<Record<Tag>>();
    return std::optional<Record<Tag>>(Record<Tag>(std::move(*value)));
  }

  template <typename Tag>
  Result<State<Tag>> state(std::string_view key) const {
    auto value = find_state(Tag::name, key);
    if (!value) return fail(value.error());
    return State<Tag>(std::move(*value));
  }

 private:
  // A null pointer for an optional record that is absent or null.
  Result<std::shared_ptr<const void>> read_record(std::string_view record, std::string_view key,
                                                  bool optional) const;
  Result<std::shared_ptr<void>> find_state(std::string_view type, std::string_view key) const;

  const CommandSpec& spec_;
  const AdmittedCall& call_;
  const Bindings& bindings_;
};

// "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this
// command"
std::string state_not_managed_error(std::string_view key, std::string_view command);

}  // namespace vessa::command_table
