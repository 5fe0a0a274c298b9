/*
 * Exercises the static command table and the dispatcher that runs bodies registered against it. A
 * call made by FakeCall enters dispatch, has its parameters read, runs its body and comes back as
 * an answer that FakeCall records. Work a body defers goes through a pair of pool functions; most
 * tests queue it in ManualPools and run it by hand, so the state between the steps can be checked.
 * Gates, record readers and state providers are set up on the dispatcher before the calls that
 * need them. A call the dispatcher accepts is expected to get exactly one answer, also when its
 * work is cancelled.
 */
#include "command_table/command_table.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <latch>
#include <set>

#include "app_authority/gates.hpp"
#include "base/env.hpp"
#include "base/executor.hpp"
#include "command_table/commands.hpp"
#include "command_table/dispatcher.hpp"
#include "support/call_record.hpp"
#include "support/eventually.hpp"

namespace ct = vessa::command_table;
namespace cmd = vessa::command_table::cmd;
using nlohmann::json;
using vessa::Result;
using vessa::url::Url;

// The test's own bindings of two records and two states of the table.
namespace {
// The reader registered for this record fills document and refuses input where it is missing or is
// no string.
struct BindRequest {
  std::string document;
};
struct DialogOptions {
  bool directory = false;
};
// The starts counter lets a test see that a body changed the shared object and not a copy.
struct Supervisor {
  int starts = 0;
};
struct RuntimeState {};
}  // namespace

// Links the table's tag to the local struct. An explicit specialization must be declared before
// anything instantiates the template for that tag, so these stay above the tests that name the
// commands.
template <>
struct vessa::command_table::RecordType<ct::records::BindRequest> {
  using type = BindRequest;
};
template <>
struct vessa::command_table::RecordType<ct::records::OpenDialogOptions> {
  using type = DialogOptions;
};
template <>
struct vessa::command_table::StateType<ct::states::ServiceSupervisor> {
  using type = Supervisor;
};
// A state binding supplies only the type; the object itself comes from the provider given to
// provide_state.
template <>
struct vessa::command_table::StateType<ct::states::zerka_resources_cache_Runtime> {
  using type = RuntimeState;
};

namespace {

// A call as the framework would hand it over, recording its answers.
struct FakeCall {
  // Guards answers and signalled, because with a real executor the answer arrives on a worker
  // thread while the test thread reads.
  std::mutex mutex;
  std::vector<ct::Answer> answers;
  // Becomes ready at the first answer, for tests that must wait for another thread.
  std::promise<void> first;
  bool signalled = false;

  // The callback captures this, so the object must stay at one address. The mutex already rules
  // out copying and moving, which is why a container has to hold these through pointers.
  vessa::test::CallRecords calls{[this](ct::Answer a) {
    std::lock_guard lock(mutex);
    answers.push_back(std::move(a));
    // A promise can be set only once and throws the second time. The flag lets a duplicate answer
    // be recorded and counted instead of ending in an exception.
    if (!signalled) {
      signalled = true;
      first.set_value();
    }
  }};

  // The defaults describe a call from the main window with a page behind it and no raw argument
  // text. Passing nullopt as page stands for a window whose page cannot be read.
  ct::AdmittedCall make(std::string command, json args, std::string label = "main",
                        std::optional<std::string> page = "https://app.kestro.example/io.kestro/",
                        std::string args_text = "") {
    return calls.make(std::move(command), std::move(label), std::move(page), std::move(args),
                      std::move(args_text));
  }
  // Renders the latest answer as text. Values are dumped as JSON, so a string keeps its quotes, as
  // in ok "get"; an error that is a plain string is shown without quotes, and a structured one is
  // dumped.
  std::string last() {
    std::lock_guard lock(mutex);
    if (answers.empty()) return "<unanswered>";
    const auto& a = answers.back();
    return a ? "ok " + a->dump()
             : "error " + (a.error().is_string() ? a.error().get<std::string>() : a.error().dump());
  }
  // Kept apart from last, which cannot tell one answer from two.
  size_t count() {
    std::lock_guard lock(mutex);
    return answers.size();
  }
};

// Tasks and jobs queue up here and run when the test says so.
struct ManualPools {
  // Two queues, so a test can tell a body still waiting to run from a job that a body has already
  // handed over.
  std::deque<std::function<void()>> async, blocking;
  // The returned functions capture this, so the pools must outlive each use of them. The tests
  // declare the pools before the dispatcher, which is therefore destroyed first.
  ct::Pools pools() {
    return {[this](std::function<void()> t) { async.push_back(std::move(t)); },
            [this](std::function<void()> t) { blocking.push_back(std::move(t)); }};
  }
  void run_all() {
    // Runs until both queues are empty, async tasks first. A body that queues a blocking job
    // therefore has that job run within the same call.
    while (!async.empty() || !blocking.empty()) {
      auto& queue = async.empty() ? blocking : async;
      // The task is moved out and removed before it runs, because running it may append to either
      // queue.
      auto task = std::move(queue.front());
      queue.pop_front();
      task();
    }
  }
};

// A body that fits any command, as it ignores the parameters and answers with the command name and
// the label of the calling window.
template <typename C>
ct::Outcome echo(typename C::Params, const ct::Call<C>& call) {
  return ct::Outcome::value(json{{"command", call.command()}, {"window", call.window().label}});
}

// The gates the dispatcher's table names, as src/app registers them.
void add_gates(ct::Dispatcher& dispatcher) {
  // A failed ASSERT leaves only this helper, not the calling test, which would go on and fail at
  // its own registrations.
  for (auto& gate : vessa::app_authority::shared_gates()) {
    ASSERT_TRUE(dispatcher.add_gate(gate.name, gate.check));
  }
}

}  // namespace

TEST(CommandTable, ShapeOfTheTable) {
  auto table = ct::commands();
  // The three modes below split the table completely: 8 + 75 + 46 = 129. A new command changes
  // this total and one of the mode counts.
  ASSERT_EQ(table.size(), 129u);
  int dispatcher = 0, sync = 0, async = 0, pool = 0;
  for (const auto& c : table) {
    dispatcher += c.mode == ct::Mode::dispatcher;
    sync += c.mode == ct::Mode::sync;
    async += c.mode == ct::Mode::async;
    // Counted apart from the modes, since blocking_pool is a separate flag on the entry and not a
    // fourth mode.
    pool += c.blocking_pool;
  }
  EXPECT_EQ(dispatcher, 8);
  EXPECT_EQ(sync, 75);
  EXPECT_EQ(async, 46);
  EXPECT_EQ(pool, 38);
}

TEST(CommandTable, ExactNameMatch) {
  EXPECT_NE(ct::find_command("health"), nullptr);
  // Near misses in case, surrounding space, prefix and extension, and the empty name. None of them
  // may fall back to health.
  for (const char* near :
       {"Health", " health", "health ", "heal", "healthy", "plugin:event|listen", ""}) {
    EXPECT_EQ(ct::find_command(near), nullptr) << near;
  }
}

TEST(CommandTable, EntriesKeepModeParametersGateAndWorkerText) {
  const auto* pin = ct::find_command("window_set_pin");
  // The pointer is checked with ASSERT because the lines below dereference it.
  ASSERT_NE(pin, nullptr);
  EXPECT_EQ(pin->mode, ct::Mode::sync);
  ASSERT_EQ(pin->params.size(), 3u);
  // Parameters keep their declared order, and injected ones such as the calling window and the
  // state take a place in the same list as those read from JSON.
  EXPECT_EQ(pin->params[0].key, "caller");
  EXPECT_EQ(pin->params[0].kind, ct::ParamKind::window);
  EXPECT_EQ(pin->params[1].key, "pinned");
  EXPECT_EQ(pin->params[1].type, ct::ValueType::boolean);
  EXPECT_EQ(pin->params[2].type_name, "DesktopState");

  const auto* stop = ct::find_command("service_stop");
  ASSERT_NE(stop, nullptr);
  EXPECT_TRUE(stop->blocking_pool);
  EXPECT_EQ(stop->worker_failure, "service stop worker failed: {}");

  const auto* download = ct::find_command("download");
  ASSERT_NE(download, nullptr);
  EXPECT_TRUE(download->params[2].optional);
  EXPECT_EQ(download->params[2].type_name, "DownloadOptions");

  // Each gate is stored as a name only. The check behind it is looked up among those given to
  // add_gate.
  EXPECT_EQ(ct::find_command("app_quit")->gate, "window_main");
  EXPECT_EQ(ct::find_command("updater_set_release_channel")->gate, "release_channel");
  EXPECT_EQ(ct::find_command("migration_setup_get_state")->gate, "migration_setup");
  EXPECT_TRUE(ct::find_command("health")->params.empty());
  EXPECT_TRUE(ct::find_command("health")->gate.empty());
}

TEST(CommandTable, TypedParameterStructsFollowTheTable) {
  // Keys become members in declaration order with the table's types.
  cmd::window_set_pin::Params pin;
  // These are compile-time checks: a table change that alters a member's type stops the build
  // instead of failing at run time.
  static_assert(std::is_same_v<decltype(pin.caller), ct::CallingWindow>);
  static_assert(std::is_same_v<decltype(pin.pinned), bool>);
  static_assert(std::is_same_v<decltype(pin.state), ct::State<ct::states::DesktopState>>);
  cmd::download::Params download;
  static_assert(std::is_same_v<decltype(download.options),
                               std::optional<ct::Record<ct::records::DownloadOptions>>>);
  cmd::preload_command::Params preload;
  // The member carries a trailing underscore because namespace is a C++ keyword. The JSON key
  // stays namespace, as the calls further down show.
  static_assert(std::is_same_v<decltype(preload.namespace_), std::string>);
  static_assert(std::is_same_v<decltype(cmd::external_app_respond::Params{}.error),
                               std::optional<std::string>>);
  EXPECT_EQ(cmd::window_set_pin::name, "window_set_pin");
  // This default is used when a body gives no fill of its own.
  EXPECT_EQ(cmd::preload_command::WorkerFills{}.worker, "preload");
}

TEST(CommandTable, WorkerFailureTextsFillEveryPlaceholder) {
  const auto& preload = *ct::find_command("preload_command");
  // One fill for the one named placeholder; the failure reason is passed separately.
  const std::string storage[] = {"storage"};
  EXPECT_EQ(ct::worker_failure_text(preload, "task was cancelled", storage),
            "storage worker failed: task was cancelled");
  EXPECT_EQ(ct::worker_failure_text(preload, "boom"), "preload worker failed: boom")
      << "a fill the body did not give takes the table's default";
  // This text has no placeholder, so the reason boom does not appear in it.
  EXPECT_EQ(ct::worker_failure_text(*ct::find_command("trigger_manager_extension_restart"), "boom"),
            "RESTART_PPRO_REQUIRED (MANAGER_BOOTSTRAP_FAILED): Premiere manager bootstrap worker "
            "failed");
  EXPECT_EQ(ct::worker_failure_text(*ct::find_command("service_stop"), "boom"),
            "service stop worker failed: boom");
  EXPECT_EQ(ct::worker_failure_text(*ct::find_command("window_set_pin"), "boom"), "boom")
      << "a command without a text answers the reason";
}

TEST(Dispatcher, RegistrationIsCheckedAgainstTheTable) {
  ManualPools pools;
  ct::Dispatcher dispatcher(pools.pools());
  FakeCall call;
  // An unknown command is reported through the false return alone. No answer is recorded, as the
  // count below confirms.
  EXPECT_FALSE(dispatcher.dispatch(call.make("no_such_command", json::object())));
  EXPECT_FALSE(dispatcher.dispatch(call.make("window_set_pin", {{"pinned", true}})))
      << "a table command nobody registered is unknown";
  EXPECT_EQ(call.count(), 0u);

  // A table gate nobody registered, a record without a reader: refused at registration.
  EXPECT_FALSE(dispatcher.add<cmd::app_quit>(echo<cmd::app_quit>));
  EXPECT_FALSE(
      dispatcher.add<cmd::zerka_resources_cache_bind>(echo<cmd::zerka_resources_cache_bind>));
  add_gates(dispatcher);
  EXPECT_TRUE(dispatcher.add<cmd::app_quit>(echo<cmd::app_quit>));
  EXPECT_FALSE(dispatcher.add<cmd::app_quit>(echo<cmd::app_quit>)) << "one body per command";
  EXPECT_FALSE(dispatcher.add_gate("window_main", [](const ct::CallingWindow&) {
    return vessa::ok();
  })) << "one check per gate name";
  EXPECT_TRUE(dispatcher.dispatch(call.make("app_quit", json::object())))
      << "the registered body answers";
}

// Every parameter is read, in declaration order, before the body runs; the first that cannot be
// read answers.
TEST(Dispatcher, ParametersAreReadInOrderBeforeTheBody) {
  ManualPools pools;
  ct::Dispatcher dispatcher(pools.pools());
  add_gates(dispatcher);
  int runs = 0;
  // A generic lambda serves several commands with different parameter types, and the shared
  // counter shows whether any body ran.
  auto counted = [&runs](auto params, const auto& call) -> ct::Outcome {
    ++runs;
    (void)params;
    return ct::Outcome::value(json{{"command", call.command()}, {"window", call.window().label}});
  };
  // This reader refuses incomplete input, so its text can be told apart from the error for an
  // unmanaged state in the cases below.
  ASSERT_TRUE(dispatcher.add_record_reader<ct::records::BindRequest>(
      [](const json& v) -> Result<BindRequest> {
        if (!v.is_object() || !v.contains("document") || !v["document"].is_string())
          return vessa::fail("missing field `document`");
        return BindRequest{v["document"].get<std::string>()};
      }));
  // Accepts any input on purpose: the refusal of a null options record below can then only come
  // from the dispatcher.
  ASSERT_TRUE(dispatcher.add_record_reader<ct::records::OpenDialogOptions>(
      [](const json&) -> Result<DialogOptions> { return DialogOptions{}; }));
  bool runtime_managed = false;
  auto runtime = std::make_shared<RuntimeState>();
  // The provider is asked when a call needs the state, not once at registration. A null pointer
  // means not managed, so flipping the flag later makes the same command work without registering
  // again.
  ASSERT_TRUE(dispatcher.provide_state<ct::states::zerka_resources_cache_Runtime>(
      [&]() { return runtime_managed ? runtime : nullptr; }));
  ASSERT_TRUE(dispatcher.add<cmd::window_set_pin>(counted));
  ASSERT_TRUE(dispatcher.add<cmd::external_app_respond>(counted));
  ASSERT_TRUE(dispatcher.add<cmd::window_navigate>(counted));
  ASSERT_TRUE(dispatcher.add<cmd::zerka_resources_cache_bind>(counted));
  // The body counts itself before it asks for its gate. A refused call still adds to runs, which
  // separates a gate refusal from a parameter error.
  ASSERT_TRUE(dispatcher.add<cmd::quest_unlock_show>(
      [&](cmd::quest_unlock_show::Params, const ct::Call<cmd::quest_unlock_show>& call) {
        ++runs;
        if (auto gate = call.gate(); !gate) return ct::Outcome::failure(gate.error());
        return ct::Outcome::value(nullptr);
      }));
  ASSERT_TRUE(dispatcher.add<cmd::show_open_dialog>(counted));
  struct Case {
    std::string command;
    json args;
    std::string label;
    std::string expected;
  };
  // Each case stops at its first unreadable parameter. For external_app_respond the wrong error
  // value 5 is reported although no state was provided for a later parameter; with readable
  // arguments window_set_pin gets as far as the missing state.
  const Case cases[] = {
      {"window_set_pin", json::object(), "main",
       "error command window_set_pin missing required key pinned"},
      {"window_set_pin",
       {{"pinned", "yes"}},
       "main",
       "error invalid args `pinned` for command `window_set_pin`: key `pinned`: expected a "
       "boolean, found a string"},
      // Injected state the application never registered.
      {"window_set_pin",
       {{"pinned", true}, {"caller", "choice-ring"}},
       "main",
       "error state not managed for field `state` on command `window_set_pin`. You must call "
       "`.manage()` before using this command"},
      // A parameter error comes before the state lookup of a later parameter.
      {"external_app_respond",
       {{"requestId", "r"}, {"success", true}, {"error", 5}},
       "main",
       "error invalid args `error` for command `external_app_respond`: key `error`: expected a "
       "string, found the number 5"},
      {"window_navigate",
       {{"url", nullptr}},
       "main",
       "error invalid args `url` for command `window_navigate`: key `url`: expected a string, "
       "found null"},
      // A bad record comes before the unmanaged state declared after it.
      {"zerka_resources_cache_bind",
       {{"request", {{"other", 1}}}},
       "main",
       "error invalid args `request` for command `zerka_resources_cache_bind`: key `request`: "
       "missing field `document`"},
      // A required record is never null, whatever its reader would accept.
      {"show_open_dialog",
       {{"options", nullptr}},
       "main",
       "error invalid args `options` for command `show_open_dialog`: key `options`: invalid "
       "type: null, expected OpenDialogOptions"},
      {"show_open_dialog", json::object(), "main",
       "error command show_open_dialog missing required key options"},
      // A parameter error beside a gate refusal: the parameter answers, from any window.
      {"quest_unlock_show", json::object(), "choice-ring",
       "error command quest_unlock_show missing required key celebrationId"},
  };
  for (const auto& c : cases) {
    // A fresh recorder per case, so the count below belongs to this call alone.
    FakeCall call;
    EXPECT_TRUE(dispatcher.dispatch(call.make(c.command, c.args, c.label)));
    // Needed for commands whose answer comes from a queued task, and without effect for those that
    // have already answered.
    pools.run_all();
    ASSERT_EQ(call.count(), 1u) << c.command;
    EXPECT_EQ(call.last(), c.expected) << c.command << " " << c.args.dump();
  }
  EXPECT_EQ(runs, 0) << "no body runs unless every parameter reads";

  // From here the provider hands out the state, so the bind command can reach its body.
  runtime_managed = true;
  FakeCall bound;
  EXPECT_TRUE(dispatcher.dispatch(
      bound.make("zerka_resources_cache_bind", {{"request", {{"document", "d"}}}})));
  // Read without running the pools, so this command must have answered inside dispatch. The same
  // holds for the gated call below.
  EXPECT_EQ(bound.last(), R"(ok {"command":"zerka_resources_cache_bind","window":"main"})");
  FakeCall gated;
  EXPECT_TRUE(dispatcher.dispatch(
      gated.make("quest_unlock_show", {{"celebrationId", "c"}}, "choice-ring")));
  EXPECT_EQ(gated.last(), "error command is restricted to the main window");
  // One run from the bind and one from the gated command: its body ran and then received the
  // refusal from call.gate(), so the gate was not applied ahead of it.
  EXPECT_EQ(runs, 2);
}

TEST(Dispatcher, BodiesSeeTheirTypedParameters) {
  ManualPools pools;
  ct::Dispatcher dispatcher(pools.pools());
  ASSERT_TRUE(dispatcher.add_record_reader<ct::records::OpenDialogOptions>(
      [](const json& v) -> Result<DialogOptions> {
        // An absent directory reads as false, the same as the default in the struct.
        return DialogOptions{v.value("directory", false)};
      }));
  // Held here as well as by the provider, so the test can inspect the object after the body has
  // run.
  auto supervisor = std::make_shared<Supervisor>();
  ASSERT_TRUE(dispatcher.provide_state<ct::states::ServiceSupervisor>([&] { return supervisor; }));
  ASSERT_TRUE(dispatcher.add<cmd::show_open_dialog>(
      [](cmd::show_open_dialog::Params p, const ct::Call<cmd::show_open_dialog>&) {
        return ct::Outcome::value(json{{"directory", p.options.get().directory}});
      }));
  ASSERT_TRUE(dispatcher.add<cmd::service_start>(
      [](cmd::service_start::Params p, const ct::Call<cmd::service_start>&) {
        // The reference from state.get() leads to the shared object. A copy would leave starts at
        // 0 for the check at the end.
        ++p.state.get().starts;
        return ct::Outcome::value(json{{"kind", p.kind}, {"window", p.window.label}});
      }));
  FakeCall dialog, start;
  dispatcher.dispatch(dialog.make("show_open_dialog", {{"options", {{"directory", true}}}}));
  // The window comes from the call's label, not from the JSON arguments, which hold only kind.
  dispatcher.dispatch(start.make("service_start", {{"kind", "compute"}}, "choice-ring"));
  pools.run_all();
  EXPECT_EQ(dialog.last(), R"(ok {"directory":true})");
  EXPECT_EQ(start.last(), R"(ok {"kind":"compute","window":"choice-ring"})");
  EXPECT_EQ(supervisor->starts, 1) << "the body works on the registered state object";
}

// How a body's failures reach the page: its own value as it is, a blocking job's failure through
// the command's text with every placeholder filled, an escaping exception through the same text.
TEST(Dispatcher, FailureValuesAndWorkerTexts) {
  ManualPools pools;
  ct::Dispatcher dispatcher(pools.pools());
  add_gates(dispatcher);
  using Preload = cmd::preload_command;
  using Restart = cmd::trigger_manager_extension_restart;
  using Compute = cmd::compute_request;
  auto supervisor = std::make_shared<Supervisor>();
  ASSERT_TRUE(dispatcher.provide_state<ct::states::ServiceSupervisor>([&] { return supervisor; }));
  ASSERT_TRUE(dispatcher.add<Preload>([](Preload::Params p, const ct::Call<Preload>& call) {
    // Thrown before any job exists, so no fill has been chosen and the text falls back to the
    // default, preload.
    if (p.namespace_ == "throw") throw std::runtime_error("body broke");
    // The fill depends on the namespace, so one command can name different workers in its failure
    // text.
    auto worker = p.namespace_ == "storage" ? "storage" : "computer identity";
    // The job captures its own copy of the method, because it runs later from the queue, when the
    // body and its parameters are gone.
    return call.blocking(
        [method = p.method]() -> ct::Outcome {
          if (method == "panic") throw std::runtime_error("index out of bounds");
          return ct::Outcome::value(method);
        },
        Preload::WorkerFills{.worker = worker});
  }));
  // The reason join failed is lost on purpose of the text, which has no place for it.
  ASSERT_TRUE(dispatcher.add<Restart>([](Restart::Params, const ct::Call<Restart>& call) {
    return call.blocking([]() -> ct::Outcome { throw std::runtime_error("join failed"); });
  }));
  ASSERT_TRUE(dispatcher.add<Compute>([](Compute::Params p, const ct::Call<Compute>& call) {
    if (p.event == "own") {
      // A failure the body returns itself is passed on unchanged and is not put through the worker
      // text.
      return ct::Outcome::failure(json{{"kind", "service_ipc_unavailable"}, {"retryable", true}});
    }
    // A structured answer to a failed worker, where the owning subsystem defines one.
    return call.blocking([]() -> ct::Outcome { throw std::runtime_error("gone"); },
                         [](const std::string& reason) {
                           // This function replaces the command's text and receives the bare
                           // reason. The expected JSON lists detail before kind because the
                           // library's default object type sorts its keys.
                           return json{{"kind", "service_ipc_unavailable"}, {"detail", reason}};
                         });
  }));
  struct Case {
    std::string command;
    json args;
    std::string expected;
  };
  // With the namespace identity, for example, the job throws index out of bounds and the fill is
  // computer identity, which gives computer identity worker failed: index out of bounds.
  const Case cases[] = {
      {"preload_command",
       {{"namespace", "storage"}, {"method", "get"}, {"args", nullptr}},
       R"(ok "get")"},
      {"preload_command",
       {{"namespace", "storage"}, {"method", "panic"}, {"args", nullptr}},
       "error storage worker failed: index out of bounds"},
      {"preload_command",
       {{"namespace", "identity"}, {"method", "panic"}, {"args", nullptr}},
       "error computer identity worker failed: index out of bounds"},
      {"preload_command",
       {{"namespace", "throw"}, {"method", "m"}, {"args", nullptr}},
       "error preload worker failed: body broke"},
      {"trigger_manager_extension_restart", json::object(),
       "error RESTART_PPRO_REQUIRED (MANAGER_BOOTSTRAP_FAILED): Premiere manager bootstrap worker "
       "failed"},
      {"compute_request",
       {{"requestId", "r"}, {"event", "own"}, {"args", nullptr}},
       R"(error {"kind":"service_ipc_unavailable","retryable":true})"},
      {"compute_request",
       {{"requestId", "r"}, {"event", "start"}, {"args", nullptr}},
       R"(error {"detail":"gone","kind":"service_ipc_unavailable"})"},
  };
  for (const auto& c : cases) {
    FakeCall call;
    EXPECT_TRUE(dispatcher.dispatch(call.make(c.command, c.args)));
    EXPECT_EQ(call.count(), 0u) << "async commands answer from their task";
    // Runs the body and then the blocking job it queued, if there is one, so each case is complete
    // afterwards.
    pools.run_all();
    ASSERT_EQ(call.count(), 1u) << c.args.dump();
    EXPECT_EQ(call.last(), c.expected) << c.args.dump();
  }
}

TEST(Dispatcher, GatesOnAWindowWithoutAUrlReaderRefuse) {
  vessa::base::env::ScopedOverride scope;
  // Sets up a packaged run with a front address, so the gates have a configured origin to refer
  // to.
  scope.set("VESSA_PACKAGED", "true").set("FRONT_URL", "https://app.kestro.example/io.kestro/");
  ManualPools pools;
  ct::Dispatcher dispatcher(pools.pools());
  add_gates(dispatcher);
  // The bodies ask for the gate themselves and pass its refusal on as their own failure.
  auto gated = [](auto, const auto& call) -> ct::Outcome {
    if (auto gate = call.gate(); !gate) return ct::Outcome::failure(gate.error());
    return ct::Outcome::value(nullptr);
  };
  ASSERT_TRUE(dispatcher.add<cmd::updater_get_release_channel>(gated));
  ASSERT_TRUE(dispatcher.add<cmd::migration_setup_get_state>(gated));
  ASSERT_TRUE(dispatcher.add<cmd::trigger_manager_extension_restart>(gated));
  const std::pair<const char*, const char*> cases[] = {
      {"updater_get_release_channel",
       "command is restricted to the configured Kestro front origin"},
      {"trigger_manager_extension_restart",
       "command is restricted to the configured Kestro front origin"},
      {"migration_setup_get_state", "command is restricted to the migration-setup window"},
  };
  for (auto [command, expected] : cases) {
    // Each call uses the label main and has no page. The label alone does not satisfy any of these
    // three gates.
    FakeCall call;
    // No web view behind the window: nothing to read the page from.
    EXPECT_TRUE(dispatcher.dispatch(call.make(command, json::object(), "main", std::nullopt)));
    pools.run_all();
    EXPECT_EQ(call.last(), std::string("error ") + expected) << command;
  }
}

TEST(Dispatcher, MemberTextKeepsWhatThePageWrote) {
  ManualPools pools;
  ct::Dispatcher dispatcher(pools.pools());
  // Filled in call order: entries 0 and 1 come from the first call, 2 and 3 from the second.
  std::vector<std::optional<std::string>> seen;
  ASSERT_TRUE(dispatcher.add<cmd::config_change_auto_launch>(
      [&](cmd::config_change_auto_launch::Params,
          const ct::Call<cmd::config_change_auto_launch>& call) {
        seen.push_back(call.member_text("state"));
        seen.push_back(call.member_text("absent"));
        return ct::Outcome::value(nullptr);
      }));
  FakeCall call;
  // The parsed arguments hold only b, while the raw text repeats the key with a and then b. Both
  // sources have to agree on the last one.
  dispatcher.dispatch(call.make("config_change_auto_launch", {{"state", "b"}}, "main",
                                "https://app.kestro.example/io.kestro/",
                                R"({"state" : "a", "state": "b"})"));
  // The raw text is left at its empty default, so member_text has to build its answer from the
  // parsed arguments.
  FakeCall parsed_only;
  dispatcher.dispatch(parsed_only.make("config_change_auto_launch", {{"state", "x"}}));
  // Also shows that both bodies ran within dispatch, as the pools are never run in this test.
  // ASSERT protects the indexing below.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], R"("b")") << "the last of a repeated key, as in the parsed arguments";
  EXPECT_EQ(seen[1], std::nullopt);
  EXPECT_EQ(seen[2], R"("x")") << "without the page's text, the parsed member";
  EXPECT_EQ(seen[3], std::nullopt);
}

// Long blocking commands hold blocking workers, never async ones: with twice as many of them in
// flight as there are async workers, a short async command still answers first.
TEST(Dispatcher, BlockingWorkNeverStarvesTheAsyncPool) {
  // With 2 async workers the test starts 4 long jobs, enough to occupy each async worker twice
  // over if they ran there.
  constexpr int kAsyncWorkers = 2;
  vessa::base::ExecutorOptions options;
  options.async_threads = kAsyncWorkers;
  auto executor = std::make_shared<vessa::base::Executor>(options);
  // Each function holds its own reference to the executor, so it exists as long as the pools can
  // be called.
  ct::Pools pools{
      [executor](std::function<void()> job) { executor->spawn(std::move(job)); },
      [executor](std::function<void()> job) { executor->spawn_blocking(std::move(job)); }};
  // Counts the 4 long jobs, each of which counts down once when it starts.
  std::latch started(std::ptrdiff_t{2} * kAsyncWorkers);
  std::promise<void> release_promise;
  // A shared future lets each job wait on its own copy, and a single set_value releases them all.
  std::shared_future<void> release = release_promise.get_future().share();
  {
    ct::Dispatcher dispatcher(pools);
    auto supervisor = std::make_shared<Supervisor>();
    ASSERT_TRUE(
        dispatcher.provide_state<ct::states::ServiceSupervisor>([&] { return supervisor; }));
    using Wait = cmd::host_setup_wait_for_connection;
    ASSERT_TRUE(dispatcher.add<Wait>([&](Wait::Params, const ct::Call<Wait>& call) {
      // The latch is captured by reference, so it is declared outside the block and outlives the
      // jobs. The future is copied into each job.
      return call.blocking([&started, release]() -> ct::Outcome {
        started.count_down();
        release.wait();  // a 90 s connection wait, as long as the test wants
        return ct::Outcome::value("connected");
      });
    }));
    ASSERT_TRUE(dispatcher.add<cmd::report>(echo<cmd::report>));

    // Pointers, because a FakeCall cannot be moved when the vector grows.
    std::vector<std::unique_ptr<FakeCall>> waits;
    for (int i = 0; i < 2 * kAsyncWorkers; ++i) {
      waits.push_back(std::make_unique<FakeCall>());
      EXPECT_TRUE(dispatcher.dispatch(
          waits.back()->make("host_setup_wait_for_connection", {{"host", "ppro"}})));
    }
    // Returns only when all 4 jobs are running at once, so the blocking pool needs room for that
    // many.
    started.wait();  // every long job is running on the blocking pool
    FakeCall quick;
    // Waiting on the future is needed here because the answer comes from a worker thread, not from
    // a queue the test runs itself.
    auto answered = quick.first.get_future();
    EXPECT_TRUE(dispatcher.dispatch(quick.make("report", {{"name", "ping"}})));
    // A safety net only: the answer is expected at once.
    ASSERT_EQ(answered.wait_for(vessa::test::kHangGuard), std::future_status::ready)
        << "the short async command is starved";
    EXPECT_EQ(quick.last(), R"(ok {"command":"report","window":"main"})");
    for (auto& wait : waits) EXPECT_EQ(wait->count(), 0u) << "no long command has ended yet";

    // Must come before shutdown, which waits for jobs that are themselves waiting for this
    // release. In the other order neither would finish.
    release_promise.set_value();
    dispatcher.shutdown();  // waits for the running jobs
    for (auto& wait : waits) EXPECT_EQ(wait->last(), R"(ok "connected")");
  }
  // Comes last, after the dispatcher that hands work to the executor is gone.
  executor->shutdown();
}

// Work still queued when the dispatcher goes away must not touch freed memory (ASan checks) and
// every call still gets its one answer.
TEST(Dispatcher, ShutdownWithWorkStillQueued) {
  ManualPools pools;
  // Declared outside the block so that they outlive the dispatcher, whose end is what answers
  // them.
  FakeCall queued_task, queued_job, late;
  {
    ct::Dispatcher dispatcher(pools.pools());
    using Stop = cmd::service_stop;
    auto supervisor = std::make_shared<Supervisor>();
    // Captures the pointer by value, so the provider keeps the state alive without depending on
    // the local variable.
    ASSERT_TRUE(dispatcher.provide_state<ct::states::ServiceSupervisor>(
        [supervisor] { return supervisor; }));
    ASSERT_TRUE(dispatcher.add<Stop>([](Stop::Params, const ct::Call<Stop>& call) {
      return call.blocking([]() -> ct::Outcome { return ct::Outcome::value("stopped"); });
    }));
    EXPECT_TRUE(dispatcher.dispatch(queued_task.make("service_stop", {{"kind", "compute"}})));
    EXPECT_TRUE(dispatcher.dispatch(queued_job.make("service_stop", {{"kind", "host"}})));
    // The second call's body runs and hands its job over; the first stays queued as a task.
    auto second = std::move(pools.async.back());
    // The emptied entry has to leave the queue, since calling a moved-from function later in
    // run_all could throw.
    pools.async.pop_back();
    second();
    // Confirms the starting point: one call is still a queued body, the other a queued job.
    ASSERT_EQ(pools.blocking.size(), 1u);
  }
  // Both stages of waiting end alike: the reason task was cancelled goes through the command's
  // worker text.
  EXPECT_EQ(queued_task.last(), "error service stop worker failed: task was cancelled");
  EXPECT_EQ(queued_job.last(), "error service stop worker failed: task was cancelled");
  // The pools run what they still hold after the dispatcher is gone: nothing answers twice.
  pools.run_all();
  // The leftover task and job have now been run, and the count of 1 shows that they added no
  // second answer.
  EXPECT_EQ(queued_task.count(), 1u);
  EXPECT_EQ(queued_job.count(), 1u);
}

// A timed step waits on the pools' timer, not on a worker, and is cancelled like queued work.
TEST(Dispatcher, ATimedStepRunsWhenItsTimerFires) {
  ManualPools pools;
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> timers;
  ct::Pools with_timer = pools.pools();
  // Only records the delay and the step. No time passes in this test, and firing a timer means
  // calling the stored function.
  with_timer.after = [&](std::chrono::milliseconds delay, std::function<void()> t) {
    timers.emplace_back(delay, std::move(t));
  };
  FakeCall fired, left;
  {
    ct::Dispatcher dispatcher(with_timer);
    using Stop = cmd::service_stop;
    auto supervisor = std::make_shared<Supervisor>();
    ASSERT_TRUE(dispatcher.provide_state<ct::states::ServiceSupervisor>(
        [supervisor] { return supervisor; }));
    ASSERT_TRUE(dispatcher.add<Stop>([](Stop::Params, const ct::Call<Stop>& call) {
      // The body returns at once with an outcome that is settled later, so no worker is held
      // during the delay.
      return call.after(std::chrono::milliseconds(25),
                        []() -> ct::Outcome { return ct::Outcome::value("later"); });
    }));
    EXPECT_TRUE(dispatcher.dispatch(fired.make("service_stop", {{"kind", "host"}})));
    // Runs the body, which only requests the timer. The call is still unanswered until the stored
    // step is fired below.
    pools.run_all();
    ASSERT_EQ(timers.size(), 1u);
    EXPECT_EQ(timers[0].first, std::chrono::milliseconds(25));
    EXPECT_EQ(fired.count(), 0u);
    // The answer is read straight after this call, so the step completes on the timer's thread of
    // control without another pass through the pools.
    timers[0].second();
    EXPECT_EQ(fired.last(), "ok \"later\"");
    // The second call is left with its timer pending, so that the end of the block cancels it.
    EXPECT_TRUE(dispatcher.dispatch(left.make("service_stop", {{"kind", "host"}})));
    pools.run_all();
    ASSERT_EQ(timers.size(), 2u);
  }
  EXPECT_EQ(left.last(), "error service stop worker failed: task was cancelled");
  timers[1].second();  // a timer firing after the dispatcher is gone answers nothing twice
  EXPECT_EQ(left.count(), 1u);
}

TEST(Dispatcher, AJobThePoolDropsAnswersAsCancelled) {
  std::deque<std::function<void()>> held;
  // Both kinds of work share one queue here, as only the dropping matters and not which pool held
  // it.
  ct::Dispatcher dispatcher(
      ct::Pools{[&](std::function<void()> t) { held.push_back(std::move(t)); },
                [&](std::function<void()> t) { held.push_back(std::move(t)); }});
  ASSERT_TRUE(dispatcher.add<cmd::report>(echo<cmd::report>));
  FakeCall call;
  EXPECT_TRUE(dispatcher.dispatch(call.make("report", {{"name", "x"}})));
  held.clear();  // an executor shutting down drops its queue unrun
  // The dispatcher is still alive and was not shut down, so destroying the unrun task must itself
  // produce the answer. The reason stands bare, without a worker text around it.
  EXPECT_EQ(call.last(), "error task was cancelled");
}
