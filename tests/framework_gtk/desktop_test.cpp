// The desktop services of the GTK backend on a virtual X display and a private session bus:
// single instance, global shortcuts pressed through XTest, notifications and tray with and without
// their desktop service, dialogs and the autostart entry.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/env.hpp"
#include "framework/gtk/desktop.hpp"
#include "framework/gtk/single_instance.hpp"
#include "framework_gtk/gtk_fixture.hpp"
#include "framework_gtk/notification_service.hpp"
#include "process/process.hpp"
#include "support/child.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#undef Status

namespace vessa::framework::gtk {
namespace {

class GtkDesktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::init_gtk_or_die(); }
};

TEST_F(GtkDesktop, ASecondLaunchHandsItsArgumentsToTheRunningInstance) {
  test::TempDir dir;
  auto socket = dir / "instance";
  std::mutex lock;
  std::vector<SecondLaunch> received;
  auto primary = SingleInstance::acquire(socket, {{"first"}, "/"}, [&](SecondLaunch launch) {
    std::lock_guard guard(lock);
    received.push_back(std::move(launch));
  });
  ASSERT_TRUE(primary) << primary.error();
  ASSERT_TRUE((*primary)->primary());
  struct stat st {};
  ASSERT_EQ(::stat(socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto second = test::run_child({test::test_program("gtk_second_launch").string(), socket.string(),
                                 "--flag", "kestro://open?item=1", "two words"});
  EXPECT_EQ(second.exit_code, 0) << second.err;
  std::lock_guard guard(lock);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].args,
            (std::vector<std::string>{"--flag", "kestro://open?item=1", "two words"}));
  EXPECT_EQ(received[0].cwd, "/");
}

// The socket's address; a path longer than the address holds would name another socket.
sockaddr_un unix_address(const std::filesystem::path& socket) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& path = socket.native();
  if (path.size() >= sizeof addr.sun_path) throw std::length_error("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

int connect_to(const std::filesystem::path& socket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = unix_address(socket);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// `count` connections to the socket that never send anything; fewer when one fails.
std::vector<int> connect_idle(const std::filesystem::path& socket, int count) {
  std::vector<int> idle;
  for (int i = 0; i < count; ++i) {
    int fd = connect_to(socket);
    if (fd < 0) break;
    idle.push_back(fd);
  }
  return idle;
}

// A primary on a socket of its own that records every launch handed to it.
class RecordingPrimary {
  // First, so that they exist before the listener can hand a launch over and outlive it.
  std::mutex lock_;
  std::vector<SecondLaunch> received_;

 public:
  test::TempDir dir;
  std::filesystem::path socket = dir / "instance";
  Result<std::unique_ptr<SingleInstance>> instance =
      SingleInstance::acquire(socket, {}, [this](SecondLaunch launch) {
        std::lock_guard guard(lock_);
        received_.push_back(std::move(launch));
      });

  std::vector<SecondLaunch> launches() {
    std::lock_guard guard(lock_);
    return received_;
  }
};

// Connections that never send anything hold back no launch: they are served side by side, each
// with a short deadline, and the launch behind them is handed over.
TEST_F(GtkDesktop, IdleConnectionsDoNotHoldBackALaterLaunch) {
  RecordingPrimary primary;
  ASSERT_TRUE(primary.instance) << primary.instance.error();
  std::vector<int> idle = connect_idle(primary.socket, 20);
  ASSERT_EQ(idle.size(), 20u);
  auto second = SingleInstance::acquire(primary.socket, {{"--later"}, "/tmp"}, nullptr);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE((*second)->primary());
  {
    auto received = primary.launches();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].args, std::vector<std::string>{"--later"});
  }
  // The idle ones were closed at their deadline: each reads the end of the stream.
  for (int fd : idle) {
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, test::kPageTimeoutMs), 1);
    char byte;
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);
    ::close(fd);
  }
}

// A socket that takes connections into its queue but never serves them: the launch gives up with
// an error instead of waiting for ever.
TEST_F(GtkDesktop, ALaunchFacingAStuckInstanceFailsInsteadOfHanging) {
  test::TempDir dir;
  auto socket = dir / "instance";
  int stuck = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = unix_address(socket);
  ASSERT_EQ(::bind(stuck, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(stuck, 0), 0);
  // Fill the queue so that a blocking connect would wait.
  std::vector<int> queued;
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
      queued.push_back(fd);
    else
      ::close(fd);
  }
  auto launch = SingleInstance::acquire(socket, {{"x"}, "/"}, nullptr);
  EXPECT_FALSE(launch);
  for (int fd : queued) ::close(fd);
  ::close(stuck);
}

TEST_F(GtkDesktop, ASocketLeftByADeadInstanceIsTakenOver) {
  test::TempDir dir;
  auto socket = dir / "instance";
  int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr = unix_address(socket);
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(stale);  // bound, never listening: what a crashed instance leaves behind
  auto taken = SingleInstance::acquire(socket, {}, nullptr);
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_TRUE((*taken)->primary());
  auto second =
      test::run_child({test::test_program("gtk_second_launch").string(), socket.string()});
  EXPECT_EQ(second.exit_code, 0) << second.err;
}

// A primary that ends removes its own socket and nothing else: a socket another process put at
// the path meanwhile stays.
TEST_F(GtkDesktop, AnEndingPrimaryLeavesASocketThatIsNotItsOwn) {
  test::TempDir dir;
  auto socket = dir / "instance";
  auto primary = SingleInstance::acquire(socket, {}, nullptr);
  ASSERT_TRUE(primary) << primary.error();
  ASSERT_TRUE((*primary)->primary());
  ASSERT_EQ(::unlink(socket.c_str()), 0);
  int other = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = unix_address(socket);
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  primary->reset();
  struct stat st {};
  EXPECT_EQ(::lstat(socket.c_str(), &st), 0) << "the ending primary removed another's socket";
  ::close(other);
}

// The claim's lock file is ours alone: made 0600, refused through a link.
TEST_F(GtkDesktop, TheClaimsLockFileIsPrivateAndNeverALink) {
  test::TempDir dir;
  auto socket = dir / "instance";
  {
    auto primary = SingleInstance::acquire(socket, {}, nullptr);
    ASSERT_TRUE(primary) << primary.error();
    struct stat st {};
    ASSERT_EQ(::lstat((dir / "instance.lock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  auto linked = dir / "linked";
  ASSERT_EQ(::unlink((dir / "instance.lock").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "linked.lock").c_str()), 0);
  auto refused = SingleInstance::acquire(linked, {}, nullptr);
  EXPECT_FALSE(refused);
  struct stat st {};
  EXPECT_NE(::lstat((dir / "elsewhere").c_str(), &st), 0) << "the link was followed";
}

// The instance takes every connection in turn: with as many idle connections as it serves at
// once, a launch behind them waits in the socket's queue and is handed over once a place frees
// (an idle one's deadline), instead of being closed unread.
TEST_F(GtkDesktop, ALaunchBeyondTheServedConnectionsWaitsAndIsHandedOver) {
  RecordingPrimary primary;
  ASSERT_TRUE(primary.instance) << primary.instance.error();
  std::vector<int> idle = connect_idle(primary.socket, 32);
  ASSERT_EQ(idle.size(), 32u);
  // Queued behind the idle ones, so it is the first connection past them.
  auto second = test::run_child(
      {test::test_program("gtk_second_launch").string(), primary.socket.string(), "--behind"});
  EXPECT_EQ(second.exit_code, 0) << second.err;
  for (int fd : idle) ::close(fd);
  auto received = primary.launches();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].args, std::vector<std::string>{"--behind"});
}

// What one launch of a storm printed and how it ended.
struct StormLaunch {
  std::optional<process::Child> child;
  std::string token;
  std::string out;
  std::optional<process::ExitStatus> status;
  bool primary() const { return out.find("primary\n") != std::string::npos; }
};

void drain(int fd, std::string& into) {
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

std::vector<std::string> forwarded_tokens(const std::string& out) {
  std::vector<std::string> tokens;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("got ", 0) == 0) tokens.push_back(line.substr(4));
  }
  std::sort(tokens.begin(), tokens.end());
  return tokens;
}

// Launches released together against one socket, round after round, half the rounds with a
// socket a dead instance left behind: each round has exactly one primary, every other launch
// hands over, and the primary receives each of their arguments exactly once.
TEST_F(GtkDesktop, ALaunchStormMakesOnePrimaryThatReceivesEveryOtherLaunchOnce) {
  constexpr int kRounds = 8;
  constexpr int kLaunches = 32;
  test::TempDir dir;
  auto socket = dir / "instance";
  std::string figures;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const bool stale = round % 2 == 1;
    if (stale) {
      int left = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr = unix_address(socket);
      ASSERT_EQ(::bind(left, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      ::close(left);
    }
    std::vector<StormLaunch> launches(kLaunches);
    for (int i = 0; i < kLaunches; ++i) {
      auto& launch = launches[static_cast<size_t>(i)];
      launch.token = fmt::format("launch-{}-{:02}", round, i);
      process::Command command;
      command.program = test::test_program("gtk_claim_launch");
      command.args = {socket.string(), launch.token};
      command.input = process::Redirect::pipe();
      command.output = process::Redirect::pipe();
      auto child = process::spawn(std::move(command));
      ASSERT_TRUE(child) << child.error();
      ::fcntl(child->output().get(), F_SETFL, O_NONBLOCK);
      launch.child.emplace(std::move(*child));
    }
    // Released together once every launch waits for it.
    ASSERT_TRUE(test::eventually([&] {
      bool ready = true;
      for (auto& launch : launches) {
        drain(launch.child->output().get(), launch.out);
        ready = ready && launch.out.find("ready\n") != std::string::npos;
      }
      return ready;
    }));
    for (auto& launch : launches) {
      ASSERT_EQ(::write(launch.child->input().get(), "g", 1), 1);
    }
    // Every launch has either ended or become a primary (which waits to be told to end).
    ASSERT_TRUE(test::eventually([&] {
      bool settled = true;
      for (auto& launch : launches) {
        drain(launch.child->output().get(), launch.out);
        if (!launch.status) {
          auto ended = launch.child->try_wait();
          if (ended && *ended) launch.status = **ended;
        }
        settled = settled && (launch.status || launch.primary());
      }
      return settled;
    }));
    int primaries = 0;
    int failed = 0;
    std::vector<std::string> expected;
    const StormLaunch* primary = nullptr;
    for (auto& launch : launches) {
      if (launch.primary()) {
        ++primaries;
        primary = &launch;
        launch.child->input().reset();
        auto ended = launch.child->wait_for(
            std::chrono::duration_cast<std::chrono::milliseconds>(test::kHangGuard));
        ASSERT_TRUE(ended && *ended) << "a primary did not end with its input";
        launch.status = **ended;
        ::fcntl(launch.child->output().get(), F_SETFL, 0);
        drain(launch.child->output().get(), launch.out);
      } else if (!launch.status || launch.status->code() != std::optional<int>(0)) {
        ++failed;
      }
    }
    for (const auto& launch : launches) {
      if (&launch != primary) expected.push_back(launch.token);
    }
    figures += fmt::format("round {}{}: {} launches, {} primaries, {} failed\n", round,
                           stale ? " (stale socket)" : "", kLaunches, primaries, failed);
    EXPECT_EQ(primaries, 1);
    EXPECT_EQ(failed, 0);
    if (primaries == 1) {
      EXPECT_EQ(primary->status->code(), std::optional<int>(3));
      EXPECT_EQ(forwarded_tokens(primary->out), expected);
    }
  }
  std::fputs(figures.c_str(), stdout);
}

TEST_F(GtkDesktop, AnotherUsersConnectionIsClosedUnread) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  test::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  auto socket = dir / "instance";
  std::atomic<int> calls{0};
  auto primary = SingleInstance::acquire(socket, {}, [&](SecondLaunch) { ++calls; });
  ASSERT_TRUE(primary) << primary.error();
  ::chmod(socket.c_str(), 0666);  // let the other user reach it: the uid check must still hold
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = unix_address(socket);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
    const char msg[] = R"({"args":["intruder"],"cwd":"/"})";
    [[maybe_unused]] auto w = ::send(fd, msg, sizeof msg - 1, MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char answer[8];
    ssize_t n = ::recv(fd, answer, sizeof answer, 0);
    ::_exit(n <= 0 ? 0 : 4);  // closed (or reset) without the "ok"
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // A genuine second launch afterwards is still served, so the intruder was judged first.
  auto second =
      test::run_child({test::test_program("gtk_second_launch").string(), socket.string(), "ok"});
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_EQ(calls.load(), 1);
}

// Command is this desktop's Control; the key is the keysym of its W3C code.
TEST(GtkShortcutKeys, MapParsedShortcutsOntoX11Keys) {
  struct Case {
    Shortcut shortcut;
    unsigned modifiers;
    unsigned long keysym;
  } cases[] = {
      {{.command = true, .shift = true, .code = "KeyK"}, ControlMask | ShiftMask, XK_k},
      {{.control = true, .code = "KeyK"}, ControlMask, XK_k},
      {{.command = true, .control = true, .alt = true, .code = "Digit1"},
       ControlMask | Mod1Mask,
       XK_1},
      {{.alt = true, .code = "Space"}, Mod1Mask, XK_space},
      {{.code = "F12"}, 0, XK_F12},
      {{.shift = true, .code = "ArrowUp"}, ShiftMask, XK_Up},
      {{.code = "Escape"}, 0, XK_Escape},
  };
  for (const auto& c : cases) {
    auto keys = x11_keys(c.shortcut);
    ASSERT_TRUE(keys) << to_string(c.shortcut) << ": " << keys.error();
    EXPECT_EQ(keys->modifiers, c.modifiers) << to_string(c.shortcut);
    EXPECT_EQ(keys->keysym, c.keysym) << to_string(c.shortcut);
  }
  for (const char* bad : {"", "Keyk", "NoSuchKey", "F"}) {
    EXPECT_FALSE(x11_keys(Shortcut{.code = bad})) << bad;
  }
}

void press(Display* display, std::initializer_list<KeySym> keys) {
  for (KeySym k : keys) XTestFakeKeyEvent(display, XKeysymToKeycode(display, k), True, CurrentTime);
  for (auto it = std::rbegin(keys); it != std::rend(keys); ++it) {
    XTestFakeKeyEvent(display, XKeysymToKeycode(display, *it), False, CurrentTime);
  }
  XFlush(display);
}

TEST_F(GtkDesktop, AGlobalShortcutFiresWhenItsKeysArePressed) {
  auto shortcuts = X11Shortcuts::create();
  ASSERT_TRUE(shortcuts) << shortcuts.error();
  const Shortcut k{.command = true, .shift = true, .code = "KeyK"};
  const Shortcut f9{.alt = true, .code = "F9"};
  std::vector<std::string> fired;
  ASSERT_TRUE((*shortcuts)->register_shortcut(k, [&](bool pressed) {
    if (pressed) fired.push_back("K");
  }));
  ASSERT_TRUE((*shortcuts)->register_shortcut(f9, [&](bool pressed) {
    if (pressed) fired.push_back("F9");
  }));
  EXPECT_FALSE((*shortcuts)->register_shortcut(k, [](bool) {}));
  // Control+Shift+K is the same keys here: refused, never one grab for two shortcuts.
  auto shared = (*shortcuts)
                    ->register_shortcut(Shortcut{.control = true, .shift = true, .code = "KeyK"},
                                        [](bool) {});
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error(),
            "shortcut Control+Shift+KeyK has the keys of the registered shortcut "
            "Command+Shift+KeyK");
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  press(display, {XK_Control_L, XK_Shift_L, XK_k});
  ASSERT_TRUE(pump_until([&] { return fired.size() == 1; }, test::kPageTimeoutMs));
  // Once released, the keys no longer fire; the later shortcut's press proves the earlier one
  // was delivered (or not) first.
  ASSERT_TRUE((*shortcuts)->unregister_shortcut(k));
  EXPECT_FALSE((*shortcuts)->is_registered(k));
  press(display, {XK_Control_L, XK_Shift_L, XK_k});
  press(display, {XK_Alt_L, XK_F9});
  ASSERT_TRUE(pump_until([&] { return fired.size() == 2; }, test::kPageTimeoutMs));
  EXPECT_EQ(fired, (std::vector<std::string>{"K", "F9"}));
}

// Counts the key presses the X server sends for one key code, whoever grabbed it.
GdkFilterReturn count_presses(GdkXEvent* raw, GdkEvent*, gpointer data) {
  auto* counter = static_cast<std::pair<unsigned, int>*>(data);
  auto* event = static_cast<XEvent*>(raw);
  if (event->type == KeyPress && event->xkey.keycode == counter->first) ++counter->second;
  return GDK_FILTER_CONTINUE;
}

// A held key repeats: the shortcut hears one press and one release however many repeats the
// server sends.
TEST_F(GtkDesktop, AHeldShortcutIsOnePress) {
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  std::pair<unsigned, int> presses{XKeysymToKeycode(display, XK_k), 0};
  // Seen before the shortcut's own filter takes the events.
  gdk_window_add_filter(gdk_get_default_root_window(), count_presses, &presses);
  XAutoRepeatOn(display);
  XkbSetAutoRepeatRate(display, XkbUseCoreKbd, 30, 10);
  auto shortcuts = X11Shortcuts::create();
  ASSERT_TRUE(shortcuts) << shortcuts.error();
  std::vector<std::string> heard;
  ASSERT_TRUE(
      (*shortcuts)->register_shortcut(Shortcut{.command = true, .code = "KeyK"}, [&](bool pressed) {
        heard.emplace_back(pressed ? "K down" : "K up");
      }));
  XTestFakeKeyEvent(display, XKeysymToKeycode(display, XK_Control_L), True, CurrentTime);
  XTestFakeKeyEvent(display, presses.first, True, CurrentTime);
  XFlush(display);
  // Held until the server has repeated it.
  ASSERT_TRUE(pump_until([&] { return presses.second >= 4; }, test::kPageTimeoutMs))
      << "no auto-repeat";
  XTestFakeKeyEvent(display, presses.first, False, CurrentTime);
  XTestFakeKeyEvent(display, XKeysymToKeycode(display, XK_Control_L), False, CurrentTime);
  XFlush(display);
  ASSERT_TRUE(pump_until([&] { return heard.size() >= 2; }, test::kPageTimeoutMs));
  EXPECT_EQ(heard, (std::vector<std::string>{"K down", "K up"}));
  gdk_window_remove_filter(gdk_get_default_root_window(), count_presses, &presses);
}

// Runs a blocking desktop call off the GTK thread while the GTK thread serves the fake service.
Status off_ui(std::function<Status()> fn) {
  Status out = fail("not run");
  std::atomic<bool> done{false};
  std::thread worker([&] {
    out = fn();
    done = true;
  });
  pump_until([&] { return done.load(); }, test::kPageTimeoutMs);
  worker.join();
  return out;
}

TEST_F(GtkDesktop, NotificationsNeedANotificationServiceAndSayWhenThereIsNone) {
  auto missing = off_ui([] { return show_notification("Kestro", "Title", "Body"); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "notifications are not available: no notification service "
            "(org.freedesktop.Notifications) on the session bus");
  test::StandInNotificationService daemon;
  test::take_in_notification_owner_changes();
  auto shown = off_ui([] { return show_notification("Kestro", "Ready", "Kestro is running"); });
  EXPECT_TRUE(shown) << shown.error();
  ASSERT_EQ(daemon.shown().size(), 1U);
  EXPECT_EQ(daemon.shown()[0].summary + "|" + daemon.shown()[0].body, "Ready|Kestro is running");
}

// The body is the page's plain text: what a notification service would draw as a link or an
// image reaches it escaped, so nothing in it is drawn or opened.
TEST_F(GtkDesktop, ANotificationBodyReachesTheServiceAsPlainText) {
  test::StandInNotificationService daemon;
  test::take_in_notification_owner_changes();
  const std::string body =
      R"(<a href="https://x.example/">open</a> <img src="file:///etc/x"/> & 'q' "w")";
  auto shown = off_ui([&] { return show_notification("Kestro", "Title <b>", body); });
  ASSERT_TRUE(shown) << shown.error();
  ASSERT_EQ(daemon.shown().size(), 1U);
  EXPECT_EQ(daemon.shown()[0].body,
            "&lt;a href=&quot;https://x.example/&quot;&gt;open&lt;/a&gt; &lt;img "
            "src=&quot;file:///etc/x&quot;/&gt; &amp; &apos;q&apos; &quot;w&quot;");
  EXPECT_EQ(daemon.shown()[0].summary, "Title <b>");
}

// A notification with an action reports, on the GTK thread, the first of the action and the
// close, once: the close that follows a click is not a second answer.
TEST_F(GtkDesktop, ANotificationWithAnActionReportsTheActionOrItsCloseOnce) {
  test::StandInNotificationService service;
  test::take_in_notification_owner_changes();
  std::vector<std::string> clicked, dismissed;
  bool off_thread = false;
  auto into = [&](std::vector<std::string>& answers) {
    return [&](const std::string& answer) {
      if (!on_ui_thread()) off_thread = true;
      answers.push_back(answer);
    };
  };
  const NotificationAction open{"default", "Open"};
  for (auto [title, answers] : {std::pair{"Clicked", &clicked}, {"Dismissed", &dismissed}}) {
    auto shown = show_notification("Kestro", title, "", open, into(*answers));
    ASSERT_TRUE(shown) << title << ": " << shown.error();
  }
  auto plain = show_notification("Kestro", "Plain", "");
  ASSERT_TRUE(plain) << plain.error();
  auto shown = service.shown();
  ASSERT_EQ(shown.size(), 3U);
  EXPECT_EQ(shown[0].actions, (std::vector<std::string>{"default", "Open"}));
  EXPECT_TRUE(shown[2].actions.empty());
  service.click(shown[0].id);
  service.dismiss(shown[1].id);
  // The dismissal's answer comes after everything the click made the service send.
  ASSERT_TRUE(pump_until([&] { return !dismissed.empty(); }, test::kPageTimeoutMs));
  EXPECT_EQ(clicked, std::vector<std::string>{"default"});
  EXPECT_EQ(dismissed, std::vector<std::string>{kNotificationClosed});
  EXPECT_FALSE(off_thread);
}

TEST_F(GtkDesktop, TheTrayNeedsAStatusNotifierHost) {
  auto missing = Indicator::create("kestro-test", "kestro", "Kestro", {{"quit", "Quit"}}, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "the tray is not available: no status-notifier host (org.kde.StatusNotifierWatcher) on "
            "the session bus");
}

// Holds the status-notifier host's well-known name on the session bus while it lives: the tray
// asks only whether a host is there.
class StatusNotifierHostName {
 public:
  StatusNotifierHostName() : bus_(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    if (bus_) owned_ = name_call("RequestName", g_variant_new("(su)", kName, 0u));
  }
  ~StatusNotifierHostName() {
    if (owned_) (void)name_call("ReleaseName", g_variant_new("(s)", kName));
    if (bus_) g_object_unref(bus_);
  }
  StatusNotifierHostName(const StatusNotifierHostName&) = delete;
  StatusNotifierHostName& operator=(const StatusNotifierHostName&) = delete;
  bool owned() const { return owned_; }

 private:
  static constexpr const char* kName = "org.kde.StatusNotifierWatcher";
  bool name_call(const char* method, GVariant* args) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, args,
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
  }
  GDBusConnection* bus_;
  bool owned_ = false;
};

// The tray menu's entry with this label, as the desktop would activate it.
GtkMenuItem* tray_entry(const std::string& label) {
  GtkMenuItem* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w && !found; w = w->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(w->data));
    if (!child || !GTK_IS_MENU(child)) continue;
    GList* items = gtk_container_get_children(GTK_CONTAINER(child));
    for (GList* i = items; i && !found; i = i->next) {
      const char* text =
          GTK_IS_MENU_ITEM(i->data) ? gtk_menu_item_get_label(GTK_MENU_ITEM(i->data)) : nullptr;
      if (text && label == text) found = GTK_MENU_ITEM(i->data);
    }
    g_list_free(items);
  }
  g_list_free(windows);
  return found;
}

// The application's answer to a tray entry may replace the menu, and with it the entry whose
// signal is being delivered, or let the tray go altogether; what it was handed must outlive
// both (ASan reports a handler left reading the entry or the tray).
TEST_F(GtkDesktop, ATrayEntryThatReplacesTheMenuOrDropsTheTrayLeavesNothingDangling) {
  StatusNotifierHostName host;
  ASSERT_TRUE(host.owned());
  struct Row {
    const char* name;
    void (*act)(std::unique_ptr<Indicator>& tray);
  };
  const Row rows[] = {
      {"the menu is replaced",
       [](std::unique_ptr<Indicator>& tray) {
         ASSERT_TRUE(tray->set_items({{"again", "Again"}}));
       }},
      {"the tray is dropped", [](std::unique_ptr<Indicator>& tray) { tray.reset(); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<Indicator> tray;
    std::vector<std::string> heard;
    auto created = Indicator::create("kestro-test", "kestro", "Kestro", {{"quit", "Quit"}},
                                     [&tray, &heard, act = row.act](const std::string& id) {
                                       act(tray);
                                       heard.push_back(id);
                                     });
    ASSERT_TRUE(created) << created.error();
    tray = std::move(*created);
    GtkMenuItem* quit = tray_entry("Quit");
    ASSERT_NE(quit, nullptr);
    gtk_menu_item_activate(quit);
    EXPECT_EQ(heard, std::vector<std::string>{"quit"});
  }
}

// Answers the open message dialog as a user would, once it is on screen; false while there is
// none.
bool answer_message_dialog(gint response) {
  bool answered = false;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w && !answered; w = w->next) {
    if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_mapped(GTK_WIDGET(w->data))) {
      gtk_dialog_response(GTK_DIALOG(w->data), response);
      answered = true;
    }
  }
  g_list_free(windows);
  return answered;
}

// A dialog answers through its response signal: showing it returns at once, the GTK thread's own
// loop goes on, and the choice arrives when the user makes it.
TEST_F(GtkDesktop, AMessageDialogAnswersThroughItsResponse) {
  for (gint response : {GTK_RESPONSE_OK, GTK_RESPONSE_CANCEL}) {
    std::optional<bool> chosen;
    show_message_dialog("Kestro", "Continue?", DialogKind::warning, MessageButtons::ok_cancel,
                        [&](bool ok) { chosen = ok; });
    EXPECT_FALSE(chosen) << "answered before the user did";
    ASSERT_TRUE(pump_until([&] { return answer_message_dialog(response); }, test::kPageTimeoutMs));
    ASSERT_TRUE(pump_until([&] { return chosen.has_value(); }, test::kPageTimeoutMs));
    EXPECT_EQ(*chosen, response == GTK_RESPONSE_OK);
  }
}

// Waiting for the answer is for another thread: the GTK thread keeps its loop running meanwhile,
// and a wait on the GTK thread itself is refused rather than run a loop of its own.
TEST_F(GtkDesktop, AMessageDialogIsWaitedForOffTheGtkThread) {
  for (gint response : {GTK_RESPONSE_YES, GTK_RESPONSE_NO}) {
    Result<bool> chosen = fail("not run");
    std::atomic<bool> done{false};
    std::thread worker([&] {
      chosen = message_dialog("Kestro", "Continue?", DialogKind::info, MessageButtons::yes_no);
      done = true;
    });
    ASSERT_TRUE(pump_until([&] { return answer_message_dialog(response); }, test::kPageTimeoutMs));
    EXPECT_TRUE(pump_until([&] { return done.load(); }, test::kPageTimeoutMs));
    worker.join();
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ(*chosen, response == GTK_RESPONSE_YES);
  }
  auto refused = message_dialog("Kestro", "Continue?", DialogKind::info, MessageButtons::ok);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kWaitOnUiThread);
}

TEST_F(GtkDesktop, LaunchAtLoginWritesAndRemovesTheAutostartEntry) {
  test::TempDir config;
  base::env::ScopedOverride env("XDG_CONFIG_HOME", config.path().string());
  EXPECT_EQ(*autostart_enabled("io.kestro.vessa"), false);
  ASSERT_TRUE(enable_autostart("io.kestro.vessa", "Kestro",
                               {"/opt/Kestro App/kestro", "--hidden", "100%", "a\"b$c"}));
  EXPECT_EQ(*autostart_enabled("io.kestro.vessa"), true);
  std::string entry = test::read_file(config / "autostart/io.kestro.vessa.desktop");
  EXPECT_NE(entry.find("Exec=\"/opt/Kestro App/kestro\" \"--hidden\" \"100%%\" \"a\\\"b\\$c\"\n"),
            std::string::npos)
      << entry;
  EXPECT_NE(entry.find("Type=Application\n"), std::string::npos);
  ASSERT_TRUE(disable_autostart("io.kestro.vessa"));
  EXPECT_EQ(*autostart_enabled("io.kestro.vessa"), false);
  EXPECT_TRUE(disable_autostart("io.kestro.vessa"));  // already off
  EXPECT_FALSE(enable_autostart("../escape", "x", {"/bin/true"}));
}

// The entry's Exec reads back, as a desktop's session reads it (the key file's string rules, then
// the quoting rules), as the very arguments written: a backslash survives both.
TEST_F(GtkDesktop, TheAutostartCommandsBackslashesReadBackAsWritten) {
  test::TempDir config;
  base::env::ScopedOverride env("XDG_CONFIG_HOME", config.path().string());
  const std::vector<std::string> command = {"/opt/Kestro\\App/kestro", "C:\\", "\\\\two", "a b",
                                            "--autostart"};
  ASSERT_TRUE(enable_autostart("io.kestro.vessa", "Kestro", command));
  const std::string path = (config / "autostart/io.kestro.vessa.desktop").string();
  GKeyFile* file = g_key_file_new();
  GError* error = nullptr;
  ASSERT_TRUE(g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, &error));
  gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", &error);
  g_key_file_unref(file);
  ASSERT_NE(exec, nullptr);
  const std::string value = exec;
  g_free(exec);
  // The key file's own reading accepts every escape in the value.
  ASSERT_EQ(error, nullptr) << value << ": " << error->message;
  gint argc = 0;
  gchar** argv = nullptr;
  ASSERT_TRUE(g_shell_parse_argv(value.c_str(), &argc, &argv, &error))
      << value << ": " << error->message;
  std::vector<std::string> read(argv, argv + argc);
  g_strfreev(argv);
  EXPECT_EQ(read, command) << value;
}

}  // namespace
}  // namespace vessa::framework::gtk
