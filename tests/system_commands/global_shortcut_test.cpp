// The global shortcut and its kill switch on the sim backend: the page's commands through the
// build's access table, the start-up retries on a clock the test moves, and the handler.
#include "system_commands/global_shortcut.hpp"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>

#include "app_lifecycle/doubles.hpp"
#include "app_lifecycle/log_reader.hpp"
#include "base/env.hpp"
#include "launcher/sim_shell.hpp"
#include "observability/event_log.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "system_commands/accelerator.hpp"
#include "system_commands/commands.hpp"

namespace vessa::system_commands {
namespace {

namespace fw = framework;
using namespace std::chrono_literals;
using nlohmann::json;
using Texts = std::vector<std::string>;

constexpr const char* kFront = "https://app.kestro.example/io.kestro/";

// Turns a text into the form the plug-in deals in. A text that does not parse marks the test as
// failed and yields an empty shortcut, since gtest's fatal ASSERT macros cannot be used in a
// function that returns a value.
fw::Shortcut parsed(const std::string& text) {
  auto shortcut = parse_accelerator(text);
  EXPECT_TRUE(shortcut) << text;
  return shortcut ? *shortcut : fw::Shortcut{};
}

// The preload storage's "default" items in memory, with a failing read or write on demand.
class Storage {
 public:
  // The returned function holds a pointer to this object, so the Storage must outlive its use. It
  // takes the item name from args[1] and, for a write, the value from args[2]; a method other than
  // "getStorage" counts as a write. Commands run on executor threads while the test thread calls
  // set and get, hence the lock.
  PreloadDispatch dispatch() {
    return [this](std::string_view, std::string_view method, const json& args) -> Result<json> {
      std::lock_guard guard(mutex_);
      const std::string item = args.at(1).get<std::string>();
      if (method == "getStorage") {
        if (read_error) return fail(*read_error);
        auto it = items_.find(item);
        // An item that was not stored reads as JSON null, just like a stored null, so a command
        // cannot tell the two apart.
        return it == items_.end() ? json(nullptr) : it->second;
      }
      if (write_error) return fail(*write_error);
      items_[item] = args.at(2);
      return json(nullptr);
    };
  }
  // nullopt erases the item, whereas json(nullptr) stores an explicit null; the suspending table
  // below uses both.
  void set(const std::optional<json>& value) {
    std::lock_guard guard(mutex_);
    if (value) {
      items_["globalShortcut"] = *value;
    } else {
      items_.erase("globalShortcut");
    }
  }
  // Reads the map directly, past read_error, and gives nullopt for an absent item where a read
  // through dispatch gives null.
  std::optional<json> get() {
    std::lock_guard guard(mutex_);
    auto it = items_.find("globalShortcut");
    return it == items_.end() ? std::nullopt : std::optional<json>(it->second);
  }
  // dispatch reads these two under the mutex but the tests assign them without it, so change them
  // only while no command is running.
  std::optional<std::string> read_error;
  std::optional<std::string> write_error;

 private:
  std::mutex mutex_;
  std::map<std::string, json> items_;
};

// A packaged run on the compiled front with its event log in the test's folder.
struct Env {
  explicit Env(const std::filesystem::path& log) {
    scope.set("VESSA_PACKAGED", "true").set("FRONT_URL", kFront);
    scope.set("KESTRO_VESSA_NATIVE_LOCAL_CUSTOM_FRONT", std::nullopt);
    EXPECT_TRUE(observability::set_log_path(log));
  }
  base::env::ScopedOverride scope;
};

// The shell with the three commands, the ring double and the plug-in's handler installed; timers
// on a clock the test moves, one async worker.
class Shortcuts {
 public:
  Shortcuts()
      : shell([this](fw::Builder& builder) {
          builder.manage<app_lifecycle::ChoiceRingController>(ring);
          builder.executor(executor);
          builder.invoke_handler(
              [this](fw::AdmittedCall call) { return dispatcher->dispatch(std::move(call)); });
          fw::Plugins plugins;
          plugins.global_shortcut_handler = [this](const fw::Shortcut& shortcut,
                                                   fw::GlobalShortcuts::State state) {
            // shell.app is looked up when a key event arrives, because the app is still being
            // configured when this lambda is made. The check pins the thread on which the plug-in
            // reports its events.
            EXPECT_TRUE(shell.app->on_loop_thread());
            global_shortcut_handler(*shell.app, shortcut, state);
          };
          builder.plugins(std::move(plugins));
        }) {
    Deps deps;
    deps.app = [this] { return shell.app.get(); };
    deps.preload_dispatch = storage.dispatch();
    // The commands join the dispatcher after the shell is built but before the first page is
    // opened, so no page can call a command that is not there yet.
    EXPECT_TRUE(register_commands(*dispatcher, deps));
    shell.open("main", kFront);
    // The registration state outlives each shell of a test: start each without a suspension.
    std::promise<void> reset;
    lock_shortcut_registration(*shell.app, [&reset](auto guard) {
      guard->suspended_shortcut.reset();
      reset.set_value();
    });
    // The callback runs once the lock is granted, which may be later and on another thread.
    // Waiting keeps the local promise alive until then and stops a test body from starting with an
    // old suspension.
    reset.get_future().wait();
  }
  // This body runs before the members are destroyed, so the dispatcher is shut down while the
  // shell, storage and executor its commands use still exist.
  ~Shortcuts() { dispatcher->shutdown(); }

  // Sends the command as the page in window `label` and blocks until it is answered. A test that
  // holds the registration lock must use the driver's invoke instead, or it would wait for a
  // command that is waiting for it.
  fw::Answer call(const std::string& command, json args = json::object(),
                  const std::string& label = "main") {
    auto answer = shell.driver->invoke(label, command, std::move(args));
    EXPECT_EQ(answer.wait_for(test::kHangGuard), std::future_status::ready) << command;
    return answer.get();
  }
  fw::Answer replace(const json& event) {
    return call("global_shortcut_register", {{"event", event}});
  }
  // Registering through this reaches the plug-in directly, past the commands and the storage, so a
  // test can make the registered shortcut and the stored text disagree.
  fw::GlobalShortcuts& plugin() { return *shell.app->services().global_shortcuts; }
  // The registered shortcuts, as the texts given.
  bool registered_are(const Texts& texts) {
    // Both lists are sorted because the order of registration does not matter. They are compared
    // as parsed shortcuts, so another spelling of the same keys matches, and an extra or absent
    // shortcut fails.
    auto now = shell.driver->shortcuts();
    std::vector<fw::Shortcut> wanted;
    for (const auto& t : texts) wanted.push_back(parsed(t));
    std::sort(now.begin(), now.end());
    std::sort(wanted.begin(), wanted.end());
    return now == wanted;
  }
  std::vector<std::pair<std::string, json>> logged(const std::string& prefix) {
    return test::events_with_prefix(dir.path() / "events.log", prefix);
  }

  // The order of the members matters, since they are built from top to bottom and destroyed in
  // reverse. The folder comes first because env puts the log in it, the clock precedes the
  // executor that takes it, and shell comes last because its setup uses the environment, executor,
  // dispatcher and ring.
  test::TempDir dir;
  Env env{dir.path() / "events.log"};
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  std::shared_ptr<base::Executor> executor = std::make_shared<base::Executor>([this] {
    base::ExecutorOptions options;
    options.async_threads = 1;
    options.clock = clock;
    return options;
  }());
  // Each job function keeps its own share of the executor, so the executor lives at least as long
  // as the dispatcher that posts to it.
  std::shared_ptr<command_table::Dispatcher> dispatcher =
      std::make_shared<command_table::Dispatcher>(command_table::Pools{
          [e = executor](std::function<void()> job) { (void)e->spawn(std::move(job)); },
          [e = executor](std::function<void()> job) { (void)e->spawn_blocking(std::move(job)); }});
  Storage storage;
  std::shared_ptr<test::RingDouble> ring = std::make_shared<test::RingDouble>();
  test::SimShell shell;
};

// The answers a page gets: a value, or an error text.
fw::Answer value(json v) {
  return v;
}
fw::Answer error(const std::string& text) {
  // The error side of an answer is itself JSON, so the text is wrapped as a JSON string before it
  // is compared.
  return tl::unexpected(json(text));
}

TEST(GlobalShortcutRegister, ReplacesRestoresAndRollsBack) {
  // These messages show a shortcut in two spellings: first the text as it was given, then the
  // parsed form. "CommandOrControl+K" therefore turns up again as "Command+KeyK".
  const std::string kRefusedJ = "failed to register Alt+J: the desktop refused Alt+KeyJ";
  const std::string kRefusedK =
      "failed to register CommandOrControl+K: the desktop refused Command+KeyK";
  // The rows below fill these fields by position: first the state before the call, then the event
  // and the faults, then what must hold afterwards. A field added in the middle shifts every row.
  struct Row {
    const char* name;
    std::optional<json> stored;
    // Set up apart from the stored text. "refused with nothing to restore" leaves it empty while a
    // text is stored, and nothing gets registered: a rollback brings back what was registered or
    // suspended, not what the storage names.
    Texts registered_before;
    // Takes the shortcut off through the page's own command before the replacement, so a rollback
    // has to bring back a suspended shortcut rather than a registered one.
    bool suspend_first;
    json event;
    Texts refused;
    // The expected outcome equals that of a plain refusal: the answer is false and the previous
    // shortcut is back.
    Texts forgotten;
    std::optional<std::string> unregister_error;
    std::optional<std::string> write_error;
    // True means replaced and stored. False means the new shortcut could not be had and there was
    // no trouble in going back. An error text covers bad input, a bad stored text, a storage
    // failure, a previous shortcut that cannot be removed, or a rollback that failed itself.
    fw::Answer answer;
    Texts registered_after;
    // Differs from `stored` only in rows answered true; a failed replacement leaves the storage as
    // it was.
    std::optional<json> stored_after;
  };
  const json alt_j = {{"acceleratorStr", "Alt+J"}};
  const json cmd_k = {{"acceleratorStr", "CommandOrControl+K"}};
  const Texts k = {"CommandOrControl+K"};
  const Texts j = {"Alt+J"};
  // In "the store fails and so does each rollback", suspending leaves nothing registered and Alt+J
  // is taken. The write then fails with "disk full", removing Alt+J fails with "busy", and
  // Command+K is refused. The answer joins the three errors in that order, Alt+J stays registered
  // and the old text stays stored. A stored value that is not a text, such as 42, stands for the
  // default, while a stored text that is invalid stops the replacement even though Alt+J itself is
  // fine.
  const Row rows[] = {
      {"replaced and stored",
       "CommandOrControl+K",
       k,
       false,
       alt_j,
       {},
       {},
       {},
       {},
       value(true),
       j,
       "Alt+J"},
      {"the stored text again",
       "CommandOrControl+K",
       k,
       false,
       cmd_k,
       {},
       {},
       {},
       {},
       value(true),
       k,
       "CommandOrControl+K"},
      {"refused: the previous one is back",
       "CommandOrControl+K",
       k,
       false,
       alt_j,
       j,
       {},
       {},
       {},
       value(false),
       k,
       "CommandOrControl+K"},
      {"refused with nothing to restore",
       "CommandOrControl+K",
       {},
       false,
       alt_j,
       j,
       {},
       {},
       {},
       value(false),
       {},
       "CommandOrControl+K"},
      {"refused and the restore refused",
       "CommandOrControl+K",
       k,
       false,
       alt_j,
       {"Alt+J", "CommandOrControl+K"},
       {},
       {},
       {},
       error(kRefusedJ + "; failed to restore CommandOrControl+K: " + kRefusedK),
       {},
       "CommandOrControl+K"},
      {"forgotten by the plug-in",
       "CommandOrControl+K",
       k,
       false,
       alt_j,
       {},
       j,
       {},
       {},
       value(false),
       k,
       "CommandOrControl+K"},
      {"the previous one will not go",
       "CommandOrControl+K",
       k,
       false,
       alt_j,
       {},
       {},
       "busy",
       {},
       error("busy"),
       k,
       "CommandOrControl+K"},
      {"the store fails: the new one goes, the previous is back",
       "CommandOrControl+K",
       k,
       false,
       alt_j,
       {},
       {},
       {},
       "disk full",
       error("disk full"),
       k,
       "CommandOrControl+K"},
      {"the store fails and so does each rollback",
       "CommandOrControl+K",
       k,
       true,
       alt_j,
       k,
       {},
       "busy",
       "disk full",
       error("disk full; rollback failed: failed to remove Alt+J: busy; failed to restore "
             "CommandOrControl+K: " +
             kRefusedK),
       j,
       "CommandOrControl+K"},
      {"suspended, then the same text",
       "CommandOrControl+K",
       k,
       true,
       cmd_k,
       {},
       {},
       {},
       {},
       value(true),
       k,
       "CommandOrControl+K"},
      {"suspended, then a refused text",
       "CommandOrControl+K",
       k,
       true,
       alt_j,
       j,
       {},
       {},
       {},
       value(false),
       k,
       "CommandOrControl+K"},
      {"a stored number is the default",
       42,
       k,
       false,
       alt_j,
       {},
       {},
       {},
       {},
       value(true),
       j,
       "Alt+J"},
      {"nothing stored is the default",
       std::nullopt,
       k,
       false,
       alt_j,
       {},
       {},
       {},
       {},
       value(true),
       j,
       "Alt+J"},
      {"a text that is the kill switch",
       "CommandOrControl+K",
       k,
       false,
       {{"acceleratorStr", "Cmd+Option+Shift+K"}},
       {},
       {},
       {},
       {},
       error("this shortcut is reserved for emergency Ring recovery"),
       k,
       "CommandOrControl+K"},
      {"the kill switch stored",
       "CommandOrControl+Alt+Shift+K",
       {},
       false,
       alt_j,
       {},
       {},
       {},
       {},
       error("the persisted shortcut cannot replace the Ring kill switch"),
       {},
       "CommandOrControl+Alt+Shift+K"},
      {"an empty text stored",
       "",
       {},
       false,
       alt_j,
       {},
       {},
       {},
       {},
       error("global shortcut accelerator is invalid"),
       {},
       ""},
      {"a stored text that does not parse",
       "Ctrl+Nope",
       {},
       false,
       alt_j,
       {},
       {},
       {},
       {},
       error("persisted global shortcut is invalid: unrecognised key NOPE"),
       {},
       "Ctrl+Nope"},
      {"no acceleratorStr",
       "CommandOrControl+K",
       k,
       false,
       {{"accelerator", "Alt+J"}},
       {},
       {},
       {},
       {},
       error("global shortcut requires acceleratorStr"),
       k,
       "CommandOrControl+K"},
      {"a space",
       "CommandOrControl+K",
       k,
       false,
       {{"acceleratorStr", "Alt+ J"}},
       {},
       {},
       {},
       {},
       error("global shortcut accelerator is invalid"),
       k,
       "CommandOrControl+K"},
      {"a new text that does not parse",
       "CommandOrControl+K",
       k,
       false,
       {{"acceleratorStr", "Hyper+J"}},
       {},
       {},
       {},
       {},
       error("global shortcut accelerator is invalid: HYPER is not a modifier"),
       k,
       "CommandOrControl+K"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Shortcuts s;
    s.storage.set(row.stored);
    for (const auto& text : row.registered_before)
      ASSERT_TRUE(s.plugin().register_shortcut(parsed(text)));
    if (row.suspend_first) {
      ASSERT_EQ(s.call("global_shortcut_unregister_all"), value(true));
    }
    // Injected after the setup, so the registrations and the suspension above succeed and the
    // faults strike the replacement alone.
    fw::sim::Failures faults;
    for (const auto& text : row.refused) faults.shortcuts_refused.push_back(parsed(text));
    for (const auto& text : row.forgotten) faults.shortcuts_forgotten.push_back(parsed(text));
    faults.shortcut_unregister = row.unregister_error;
    s.shell.driver->inject(faults);
    s.storage.write_error = row.write_error;
    EXPECT_EQ(s.replace(row.event), row.answer);
    EXPECT_TRUE(s.registered_are(row.registered_after));
    EXPECT_EQ(s.storage.get(), row.stored_after);
    // An answer of false or an error must leave no "updated" record, so the log tells of real
    // changes only.
    const bool stored = row.answer == value(true);
    EXPECT_EQ(s.logged("global_shortcut.updated").size(), stored ? 1u : 0u);
  }
}

TEST(GlobalShortcutRegister, SuspendingAndReadingFollowTheStoredText) {
  struct Row {
    const char* name;
    std::optional<json> stored;
    std::optional<std::string> read_error;
    std::optional<std::string> unregister_error;
    // Suspending needs a usable stored text, so an invalid one is answered with an error and
    // nothing is taken off.
    fw::Answer suspended;  // global_shortcut_unregister_all
    // Reading does not validate: "Ctrl+Nope" and even the empty text come back as stored, and only
    // an absent item or a null gives the default. It is asked after the suspension, which shows
    // that suspending leaves the stored text alone.
    fw::Answer current;    // global_shortcut_get_current
    Texts registered_after;
  };
  // Alt+J is registered in every row, whatever is stored. With nothing stored, the default is the
  // one taken off, so Alt+J remains and the answer is still true although the default was not
  // registered: the stored text decides what to remove, not the plug-in's list.
  const Row rows[] = {
      {"the stored shortcut is taken off", "Alt+J", {}, {}, value(true), value("Alt+J"), {}},
      {"nothing stored: the default is taken off",
       std::nullopt,
       {},
       {},
       value(true),
       value("CommandOrControl+K"),
       {"Alt+J"}},
      {"a stored null", nullptr, {}, {}, value(true), value("CommandOrControl+K"), {"Alt+J"}},
      {"the kill switch stored",
       "CommandOrControl+Alt+Shift+K",
       {},
       {},
       error("the persisted shortcut cannot replace the Ring kill switch"),
       value("CommandOrControl+Alt+Shift+K"),
       {"Alt+J"}},
      {"an empty text",
       "",
       {},
       {},
       error("global shortcut accelerator is invalid"),
       value(""),
       {"Alt+J"}},
      {"a text that does not parse",
       "Ctrl+Nope",
       {},
       {},
       error("global shortcut accelerator is invalid: unrecognised key NOPE"),
       value("Ctrl+Nope"),
       {"Alt+J"}},
      {"the plug-in will not let go",
       "Alt+J",
       {},
       "busy",
       error("busy"),
       value("Alt+J"),
       {"Alt+J"}},
      {"the storage cannot be read",
       "Alt+J",
       "storage lock poisoned",
       {},
       error("storage lock poisoned"),
       error("storage lock poisoned"),
       {"Alt+J"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Shortcuts s;
    s.storage.set(row.stored);
    ASSERT_TRUE(s.plugin().register_shortcut(parsed("Alt+J")));
    s.storage.read_error = row.read_error;
    fw::sim::Failures faults;
    faults.shortcut_unregister = row.unregister_error;
    s.shell.driver->inject(faults);
    EXPECT_EQ(s.call("global_shortcut_unregister_all"), row.suspended);
    EXPECT_EQ(s.call("global_shortcut_get_current"), row.current);
    EXPECT_TRUE(s.registered_are(row.registered_after));
  }
}

TEST(GlobalShortcutRegister, OnlyTheTrustedMainAndOnboardingWindowsMayChangeIt) {
  Shortcuts s;
  // Opened on the same front address as "main", so the refusals below depend on the window's label
  // and not on where its page comes from.
  s.shell.open("choice-ring", kFront);
  for (const char* command : {"global_shortcut_get_current", "global_shortcut_unregister_all",
                              "global_shortcut_register"}) {
    EXPECT_EQ(s.call(command, {{"event", {{"acceleratorStr", "Alt+J"}}}}, "choice-ring"),
              error("configuration changes are restricted to main or onboarding"))
        << command;
  }
  s.shell.open("onboarding", kFront);
  // Nothing was stored in this test, so a window that is let through reads the default.
  EXPECT_EQ(s.call("global_shortcut_get_current", json::object(), "onboarding"),
            value("CommandOrControl+K"));
}

// While another holder has the lock, a waiting command holds no worker: the one async worker
// still runs other work, and the command goes on once the lock is free.
TEST(GlobalShortcutRegister, AWaitingCommandHoldsNoWorker) {
  Shortcuts s;
  // The promise carries the guard out of the callback, so the lock stays held by the test after
  // the callback has returned.
  std::promise<AsyncLock<ShortcutRegistration>::Guard> taken;
  lock_shortcut_registration(*s.shell.app,
                             [&taken](auto guard) { taken.set_value(std::move(guard)); });
  auto guard = std::make_optional(taken.get_future().get());
  // Invoked through the driver and not through call(), which would block here until the lock is
  // free.
  auto waiting = s.shell.driver->invoke("main", "global_shortcut_unregister_all");
  // This job needs the single async worker. If the waiting command occupied that worker, ran would
  // stay false and the test would fail at the next check.
  std::atomic<bool> ran{false};
  (void)s.executor->spawn([&ran] { ran = true; });
  EXPECT_TRUE(test::eventually([&] { return ran.load(); }));
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
  // The guard sits in an optional so that the lock can be let go at exactly this point.
  guard.reset();
  ASSERT_EQ(waiting.wait_for(test::kHangGuard), std::future_status::ready);
  EXPECT_EQ(waiting.get(), value(true));
}

// Four attempts at 0, 250 ms, 1 s and 3 s on the executor's timers. A page command stops the
// user's remaining attempts; the kill switch's go on.
TEST(GlobalShortcutRetries, APageCommandCancelsTheUsersRetriesButNotTheKillSwitchs) {
  Shortcuts s;
  s.storage.set("CommandOrControl+K");
  fw::sim::Failures faults;
  // Both shortcuts are refused at first, so the two retry tasks advance side by side until the
  // page steps in.
  faults.shortcuts_refused = {parsed("CommandOrControl+K"), parsed(std::string(kKillSwitch))};
  s.shell.driver->inject(faults);
  register_global_shortcut_with_retry(*s.shell.app, "CommandOrControl+K");
  register_global_shortcut_with_retry(*s.shell.app, kKillSwitch);
  // Gives one accelerator's log records in order, as "event attempt". The defaults passed to
  // value() let records without these fields be read as well.
  auto attempts = [&](const std::string& accelerator) {
    std::vector<std::string> out;
    for (const auto& [event, fields] : s.logged("global_shortcut.")) {
      if (fields.value("accelerator", "") == accelerator) {
        out.push_back(event + " " + std::to_string(fields.value("attempt", 0)));
      }
    }
    return out;
  };
  const std::string user = "CommandOrControl+K";
  const std::string kill(kKillSwitch);
  ASSERT_TRUE(
      test::eventually([&] { return attempts(user).size() == 1 && attempts(kill).size() == 1; }));
  s.clock->advance(250ms);
  ASSERT_TRUE(
      test::eventually([&] { return attempts(user).size() == 2 && attempts(kill).size() == 2; }));
  // The page suspends the user's shortcut: the user's task is over.
  EXPECT_EQ(s.call("global_shortcut_unregister_all"), value(true));
  // This would bring the user's third attempt due as well, had the suspension not ended that task;
  // the exact list checked for the user below would then hold a third entry.
  s.clock->advance(1000ms);
  ASSERT_TRUE(test::eventually([&] { return attempts(kill).size() == 3; }));
  s.shell.driver->inject({});  // the desktop takes the kill switch now
  // Move the clock until the last pause has fired (only the kill switch's retry is left, and it
  // ends once it is taken).
  ASSERT_TRUE(test::eventually([&] {
    // The clock moves again on each poll, so a pause that begins just after one step is still
    // caught by the next.
    s.clock->advance(3000ms);
    return attempts(kill).size() == 4;
  }));
  EXPECT_EQ(attempts(kill),
            (Texts{"global_shortcut.retry_scheduled 1", "global_shortcut.retry_scheduled 2",
                   "global_shortcut.retry_scheduled 3", "global_shortcut.registered 4"}));
  EXPECT_EQ(attempts(user),
            (Texts{"global_shortcut.retry_scheduled 1", "global_shortcut.retry_scheduled 2"}));
  // By now the injected faults are gone and the user's shortcut would be accepted too. Finding the
  // kill switch alone shows that no retry of the user's was left.
  EXPECT_TRUE(s.registered_are({kill}));
}

// At start-up the user's task starts only once the kill switch's is over, here after three
// refused attempts of the kill switch: the user's shortcut never races it for the keys.
TEST(GlobalShortcutRetries, AtStartUpTheUsersTaskWaitsForTheKillSwitchs) {
  Shortcuts s;
  const std::string kill(kKillSwitch);
  fw::sim::Failures faults;
  // Alt+J is not refused, so it would be registered at once if it were tried. A sequence of
  // exactly one record, and then one more for each pause, shows that it is being held back.
  faults.shortcuts_refused = {parsed(kill)};
  s.shell.driver->inject(faults);
  register_startup_shortcuts(*s.shell.app, "Alt+J");
  auto sequence = [&] {
    Texts out;
    for (const auto& [event, fields] : s.logged("global_shortcut.")) {
      out.push_back(event + " " + fields.value("accelerator", "") + " " +
                    std::to_string(fields.value("attempt", 0)));
    }
    return out;
  };
  ASSERT_TRUE(test::eventually([&] { return sequence().size() == 1; }));
  for (auto pause : {250ms, 1000ms}) {
    const auto before = sequence().size();
    s.clock->advance(pause);
    ASSERT_TRUE(test::eventually([&] { return sequence().size() == before + 1; }));
  }
  s.shell.driver->inject({});
  ASSERT_TRUE(test::eventually([&] {
    s.clock->advance(3000ms);
    // Five records are the kill switch's fourth attempt, which succeeds, and the user's first,
    // which follows without a pause of its own.
    return sequence().size() == 5;
  }));
  EXPECT_EQ(sequence(), (Texts{"global_shortcut.retry_scheduled " + kill + " 1",
                               "global_shortcut.retry_scheduled " + kill + " 2",
                               "global_shortcut.retry_scheduled " + kill + " 3",
                               "global_shortcut.registered " + kill + " 4",
                               "global_shortcut.registered Alt+J 1"}));
  EXPECT_TRUE(s.registered_are({kill, "Alt+J"}));
}

// On a desktop that grabs Command as Control (X11), a user's shortcut written with Control on the
// kill switch's keys is the kill switch there: refused at start-up and by both page commands,
// with the kill switch's own texts.
TEST(GlobalShortcutKillSwitch, AUserShortcutOnItsKeysIsRefused) {
  Shortcuts s;
  s.shell.driver->set_command_is_control(true);
  const std::string kill(kKillSwitch);
  // Parsed, this sets Control and not Command, so it differs from the kill switch as a plain
  // shortcut; the two become the same keys only on a desktop set up as above.
  const std::string same = "Control+Alt+Shift+K";
  s.storage.set(same);
  register_startup_shortcuts(*s.shell.app, same);
  // The refusal of the user's shortcut is the second of the two records expected, so waiting for
  // it means the kill switch's record is there too.
  ASSERT_TRUE(
      test::eventually([&] { return !s.logged("global_shortcut.retry_scheduled").empty(); }));
  auto events = s.logged("global_shortcut.");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (std::pair<std::string, json>{"global_shortcut.registered",
                                                     {{"accelerator", kill}, {"attempt", 1}}}));
  EXPECT_EQ(events[1], (std::pair<std::string, json>{
                           "global_shortcut.retry_scheduled",
                           {{"accelerator", same},
                            {"attempt", 1},
                            {"error",
                             "failed to register Control+Alt+Shift+K: this shortcut is reserved "
                             "for emergency Ring recovery"}}}));
  EXPECT_TRUE(s.registered_are({kill}));

  const std::string persisted = "the persisted shortcut cannot replace the Ring kill switch";
  // With the kill switch's keys in the storage, both commands stop at the stored text: suspending
  // must not take the kill switch off, and even a harmless Alt+J is not accepted.
  EXPECT_EQ(s.call("global_shortcut_unregister_all"), error(persisted));
  EXPECT_EQ(s.replace({{"acceleratorStr", "Alt+J"}}), error(persisted));
  // With a valid text stored, the check of the new text is reached and gives its own message. The
  // storage still holds Alt+J at the end.
  s.storage.set("Alt+J");
  EXPECT_EQ(s.replace({{"acceleratorStr", same}}),
            error("this shortcut is reserved for emergency Ring recovery"));
  EXPECT_TRUE(s.registered_are({kill}));
  EXPECT_EQ(s.storage.get(), json("Alt+J"));
}

TEST(GlobalShortcutRetries, FourFailedAttemptsAreReported) {
  Shortcuts s;
  ::testing::internal::CaptureStderr();
  // An empty text fails validation at each attempt, so this needs no injected fault.
  register_global_shortcut_with_retry(*s.shell.app, "");
  for (auto pause : {250ms, 1000ms, 3000ms}) {
    ASSERT_TRUE(
        test::eventually([&] { return !s.logged("global_shortcut.retry_scheduled").empty(); }));
    // The count is taken before the clock moves, so the wait below ends on a record caused by this
    // pause. The first two pauses lead to another retry_scheduled and the third to the final
    // registration_failed, which makes four attempts.
    const auto before = s.logged("global_shortcut.").size();
    s.clock->advance(pause);
    ASSERT_TRUE(test::eventually([&] { return s.logged("global_shortcut.").size() > before; }));
  }
  auto failed = s.logged("global_shortcut.registration_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].second, (json{{"accelerator", ""},
                                    {"attempts", 4},
                                    {"error", "global shortcut accelerator is invalid"}}));
  // The accelerator is empty, which is why nothing stands between "restore " and the colon.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[shortcut] failed to restore : global shortcut accelerator is invalid\n");
}

// The handler, for each state of the start-up gate and blocker: presses only, the kill switch
// first and alone, the ring when nothing blocks it, else the blocker or the main window.
TEST(GlobalShortcutHandler, BlockerTable) {
  struct Row {
    const char* name;
    std::string pressed;
    fw::GlobalShortcuts::State state;
    bool gate_open;
    std::optional<std::string> blocker;
    // The flag says whether the window starts out visible. A blocker that has a window here is
    // shown and focused, while "announcement" has none and the main window is revealed in its
    // place.
    std::vector<std::pair<std::string, bool>> windows;  // besides a visible "main"
    std::optional<std::string> activation_error;
    Texts releases;
    Texts from_cursor;
    Texts ops;                    // window operations after the press
    // No value means that no such record may be written, while json(nullptr) means a record whose
    // blocker is null, as when the gate is closed and nothing is named as blocking.
    std::optional<json> blocked;  // the blocked_during_startup record's blocker
    std::string err;
  };
  using S = fw::GlobalShortcuts::State;
  const std::string kill(kKillSwitch);
  const std::string user = "CommandOrControl+K";
  const Texts kMainShown = {"show main", "focus main"};
  // A release does nothing for either shortcut. The kill switch releases the ring even with the
  // gate closed and a splash up, and touches no window. For the user's shortcut an open gate is
  // not enough, since a named blocker still comes first. Where the main window is revealed, the
  // ring is released too, with the reason "main-window-reveal"; when the ring itself refuses, its
  // attempt shows in from_cursor and no blocked record is written.
  const Row rows[] = {
      {"kill switch pressed",
       kill,
       S::pressed,
       false,
       "splash",
       {{"splash", true}},
       {},
       {"kill-switch"},
       {},
       {},
       {},
       ""},
      {"kill switch released", kill, S::released, true, {}, {}, {}, {}, {}, {}, {}, ""},
      {"user's shortcut released", user, S::released, true, {}, {}, {}, {}, {}, {}, {}, ""},
      {"the ring opens at the cursor",
       user,
       S::pressed,
       true,
       {},
       {},
       {},
       {},
       {"global-shortcut"},
       {},
       {},
       ""},
      {"the ring refuses: the main window instead",
       user,
       S::pressed,
       true,
       {},
       {},
       "no monitor is available",
       {"main-window-reveal"},
       {"global-shortcut"},
       kMainShown,
       {},
       "[shortcut] Choice Ring activation failed: no monitor is available\n"},
      {"gate closed, nothing visible",
       user,
       S::pressed,
       false,
       {},
       {},
       {},
       {"main-window-reveal"},
       {},
       kMainShown,
       json(nullptr),
       ""},
      {"the onboarding window blocks",
       user,
       S::pressed,
       true,
       "onboarding",
       {{"onboarding", false}},
       {},
       {},
       {},
       {"show onboarding", "focus onboarding"},
       json("onboarding"),
       ""},
      {"the resource splash blocks",
       user,
       S::pressed,
       false,
       "resource-splash",
       {{"resource-splash", false}},
       {},
       {},
       {},
       {"show resource-splash", "focus resource-splash"},
       json("resource-splash"),
       ""},
      {"a blocker that is gone",
       user,
       S::pressed,
       true,
       "announcement",
       {},
       {},
       {"main-window-reveal"},
       {},
       kMainShown,
       json("announcement"),
       ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Shortcuts s;
    for (const auto& [label, visible] : row.windows)
      s.shell.open_page(label, "index.html", visible);
    ASSERT_TRUE(s.plugin().register_shortcut(parsed(row.pressed)));
    s.ring->gate_open = row.gate_open;
    s.ring->blocker = row.blocker;
    s.ring->activation_error = row.activation_error;
    // Opening the windows has already added operations, so only those recorded after this count
    // are compared with the row.
    const auto before = s.shell.driver->operations().size();
    ::testing::internal::CaptureStderr();
    // The checks below do not wait, so they rely on the event having been handled by the time this
    // call returns.
    s.shell.driver->shortcut_event(parsed(row.pressed), row.state);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), row.err);
    auto ops = s.shell.driver->operations();
    EXPECT_EQ(Texts(ops.begin() + static_cast<std::ptrdiff_t>(before), ops.end()), row.ops);
    EXPECT_EQ(s.ring->releases(), row.releases);
    EXPECT_EQ(s.ring->from_cursor(), row.from_cursor);
    // Only a press of the user's shortcut is logged as triggered, blocked or not; the kill switch
    // and releases leave no such record.
    const bool user_pressed = row.pressed == user && row.state == S::pressed;
    EXPECT_EQ(s.logged("global_shortcut.triggered").size(), user_pressed ? 1u : 0u);
    auto blocked = s.logged("global_shortcut.blocked_during_startup");
    if (row.blocked) {
      ASSERT_EQ(blocked.size(), 1u);
      EXPECT_EQ(blocked[0].second, (json{{"blocker", *row.blocked}}));
    } else {
      EXPECT_TRUE(blocked.empty());
    }
  }
}

}  // namespace
}  // namespace vessa::system_commands
