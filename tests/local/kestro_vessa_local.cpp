// kestro-vessa-local: the real start-up of the shell, in this process, against the loopback
// world (Core API double, artifact storage with the test service program as both native
// services, the front stand-in) with the trust that world needs: the test CA and the host
// mappings for the shell's own requests, the CONNECT proxy and the test certificate for its web
// views. The bare `kestro-vessa` has none of this; only this program's options record turns it on.
//
//   kestro-vessa-local [--front-down] [--pictures DIR] [--quit-after-first-windows]
//                      [--invoke-after-main COMMAND] [--hold-download]
//                      [--invoke-on-signal COMMAND] [--claim-on-signal]
//                      [--offer-release VERSION PACKAGE [--damaged-release]] [shell arguments…]
//
// --front-down      the front stand-in is stopped before the shell starts (the offline page)
// --pictures DIR    a PNG of each page a window finished loading, written into DIR
// --quit-after-first-windows  shortly after the first window after the splashes (main,
//                   onboarding, announcement, migration set-up) has its page pictured, the shell
//                   gets SIGTERM
// --invoke-after-main COMMAND  the main window's first page invokes COMMAND (tests: app_relaunch)
// --hold-download   the main window's first page on the front starts a download that the world
//                   holds for 30 s (a blocking job of the shell); printed as
//                   "kestro-vessa-local: the world holds PATH" once it has reached the world
// --invoke-on-signal COMMAND   on SIGUSR1 the main window invokes COMMAND (tests: app_relaunch,
//                   app_quit), and the next shell window hidden after that is printed as
//                   "kestro-vessa-local: LABEL hidden"
// --claim-on-signal the start-up stops just before the shell claims the single instance (printed
//                   as "kestro-vessa-local: waiting for SIGUSR2 to claim the instance") until
//                   SIGUSR2: a launch that reaches the instance socket at the moment the test says;
//                   such a launch waits up to the tests' hang guard for the runtime directory lock
//                   a quitting shell still holds, so that what it reaches does not hang on how long
//                   the quit's service stop takes on a busy machine
// --offer-release VERSION PACKAGE  the world's update feed offers release VERSION, the full
//                   package PACKAGE (a zip of the install folder); without it the feed offers the
//                   release the shell runs
// --damaged-release the storage answers the offered package with one byte changed, so that it
//                   fails to verify against the feed
//
// At its start the program prints what the update framework finds installed beside it, as
// "kestro-vessa-local: pid PID runs installed version VERSION" (or "... runs uninstalled: WHY").
// Every page a window finished loading is printed as "kestro-vessa-local: LABEL loaded URL", and
// every window shown as "kestro-vessa-local: LABEL shown". Whenever the main window has loaded the
// front, the shell's answer to `health` there is printed as
// "kestro-vessa-local: main health from pid PID: ANSWER" (ANSWER in JSON). These flags are this
// program's, not the shell's: a relaunched shell runs without them, and prints the same lines.
// Without --invoke-on-signal, SIGUSR1 has main's page ask the shell for `health`, and the answer
// is printed as "kestro-vessa-local: health ANSWER" (tests ask a running shell whether it still
// answers its pages).

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <glib-unix.h>
#include <glib.h>
#include <nlohmann/json.hpp>

#include "app/options.hpp"
#include "app_config/app_config.hpp"
#include "base/executable.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "local/local_world.hpp"
#include "local/window_record.hpp"
#include "observability/event_log.hpp"
#include "support/eventually.hpp"
#include "update_framework/manager.hpp"

namespace {

namespace local = vessa::test::local;
namespace fs = std::filesystem;

// A page that keeps animating is pictured this long after it finished loading; others once their
// animations ended.
constexpr unsigned kSettleLimitMs = 3000;
// How long the start-up waits at most for the splash's picture.
constexpr guint kSplashHoldLimitMs = 20'000;
// A window after the splashes may go on to another page at once (the onboarding window starts on
// a built-in page and moves to the front's); the run stops this long after its first picture,
// once no picture is still being taken.
constexpr guint kSettleMs = 2000;
// Without such a window by then, a run that should quit after it ends anyway.
constexpr auto kMainLimitMs =
    static_cast<guint>(std::chrono::milliseconds(vessa::test::kHangGuard).count());
// How long the world holds the download of --hold-download: longer than the shell's bound on the
// jobs that outlive its loop.
constexpr std::chrono::milliseconds kHeldJob{30'000};

struct Flags {
  bool front_down = false;
  bool quit_after_first_windows = false;
  std::optional<fs::path> pictures;
  std::optional<std::string> invoke_after_main;
  bool hold_download = false;
  bool claim_on_signal = false;
  std::optional<std::string> invoke_on_signal;
  std::optional<local::OfferedRelease> offered;
  bool damaged_release = false;
  std::vector<std::string> shell_args;
};

std::optional<Flags> parse(int argc, char** argv) {
  Flags flags;
  flags.shell_args.emplace_back(argv[0]);
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--front-down") {
      flags.front_down = true;
    } else if (arg == "--quit-after-first-windows") {
      flags.quit_after_first_windows = true;
    } else if (arg == "--hold-download") {
      flags.hold_download = true;
    } else if (arg == "--claim-on-signal") {
      flags.claim_on_signal = true;
    } else if (arg == "--damaged-release") {
      flags.damaged_release = true;
    } else if (arg == "--offer-release") {
      if (i + 2 >= argc) return std::nullopt;
      flags.offered = local::OfferedRelease{argv[i + 1], fs::absolute(argv[i + 2])};
      i += 2;
    } else if (arg == "--pictures" || arg == "--invoke-after-main" || arg == "--invoke-on-signal") {
      if (i + 1 >= argc) return std::nullopt;
      if (arg == "--pictures")
        flags.pictures = fs::absolute(argv[++i]);
      else if (arg == "--invoke-after-main")
        flags.invoke_after_main = argv[++i];
      else
        flags.invoke_on_signal = argv[++i];
    } else {
      flags.shell_args.push_back(std::move(arg));
    }
  }
  if (flags.damaged_release) {
    if (!flags.offered) return std::nullopt;
    flags.offered->damaged = true;
  }
  return flags;
}

// What the update framework finds installed beside this program (the version a relaunch by it
// brought up, when it did).
void print_installed_version() {
  std::string installed = "runs uninstalled: ";
  if (auto exe = vessa::base::executable_path(); !exe) {
    installed += exe.error();
  } else if (auto app = vessa::update_framework::locate({*exe, std::nullopt}); !app) {
    installed += app.error().display();
  } else {
    installed = "runs installed version " + app->version.to_string();
  }
  std::printf("kestro-vessa-local: pid %d %s\n", static_cast<int>(::getpid()), installed.c_str());
  std::fflush(stdout);
}

void stop_shell() {
  ::kill(::getpid(), SIGTERM);
}

// SIGUSR1: main's page calls `health`; the answer (or the refusal) is printed. The page is asked
// from a thread of its own, since the evaluation is answered on the GTK thread.
void install_health_probe() {
  g_unix_signal_add(
      SIGUSR1,
      [](gpointer) -> gboolean {
        std::thread([] {
          auto answer = local::evaluate_in_window(
              "main",
              "window.__VESSA__.core.invoke('health').then(a => ({answer: a}), "
              "e => ({refused: String(e)}))");
          std::string text = answer ? answer->dump() : "failed: " + answer.error();
          std::printf("kestro-vessa-local: health %s\n", text.c_str());
          std::fflush(stdout);
        }).detach();
        return G_SOURCE_CONTINUE;
      },
      nullptr);
}

std::string invocation(const std::string& command, const nlohmann::json& args = nullptr) {
  if (args.is_null())
    return fmt::format("window.__VESSA__.core.invoke({})", nlohmann::json(command).dump());
  return fmt::format("window.__VESSA__.core.invoke({}, {})", nlohmann::json(command).dump(),
                     args.dump());
}

void invoke_in_main(const std::string& command) {
  if (auto started = local::start_in_window("main", invocation(command)); !started)
    std::fprintf(stderr, "kestro-vessa-local: %s\n", started.error().c_str());
}

// What this program does as the shell's windows change: prints each loaded page, pictures it,
// and acts once the main window has its first page.
class Watcher {
 public:
  // `splash_pictured` runs once the splash has its picture (with --pictures): the world holds the
  // start-up at its resource fetch until then, since the splash goes as soon as the start-up ends.
  Watcher(const Flags& flags, std::function<void()> splash_pictured)
      : flags_(flags), splash_pictured_(std::move(splash_pictured)) {}

  // The world holds the download the main window started; from its server thread.
  static void download_held(const std::string& path) {
    std::printf("kestro-vessa-local: the world holds %s\n", path.c_str());
    std::fflush(stdout);
  }

  // On the GTK thread, once the backend exists.
  void install() {
    record_.install();
    record_.on_step([this](const local::WindowStep& step) { on_step(step); });
    if (flags_.invoke_on_signal) {
      g_unix_signal_add(
          SIGUSR1,
          [](gpointer data) -> gboolean {
            local::when_unmapped([](const std::string& label) {
              std::printf("kestro-vessa-local: %s hidden\n", label.c_str());
              std::fflush(stdout);
            });
            invoke_in_main(*static_cast<Watcher*>(data)->flags_.invoke_on_signal);
            return G_SOURCE_CONTINUE;
          },
          this);
    }
    if (flags_.quit_after_first_windows) {
      g_timeout_add(
          kMainLimitMs,
          [](gpointer) -> gboolean {
            std::fputs("kestro-vessa-local: no window after the splashes in time; stopping\n",
                       stderr);
            stop_shell();
            return G_SOURCE_REMOVE;
          },
          nullptr);
    }
  }

 private:
  struct Pending {
    Watcher* watcher;
    local::WindowStep step;
  };

  void on_step(const local::WindowStep& step) {
    // The docked icon's window is made hidden; it is never one of the first windows shown.
    if (step.label.empty() || step.label == "docked-icon") return;
    if (step.kind == local::WindowStep::Kind::shown) {
      std::printf("kestro-vessa-local: %s shown\n", step.label.c_str());
      std::fflush(stdout);
      // A window shown after its page loaded (a splash made hidden, then shown) is pictured now.
      if (auto page = loaded_.find(step.label); page != loaded_.end() && flags_.pictures)
        schedule_picture({local::WindowStep::Kind::loaded, step.label, page->second});
      return;
    }
    loaded_[step.label] = step.url;
    if (!log_printed_) {
      // The shell chooses its temporary folder, where the log lies, early in its start-up.
      log_printed_ = true;
      if (auto log = vessa::observability::current_log_path())
        std::printf("kestro-vessa-local: event log: %s\n", log->c_str());
    }
    std::printf("kestro-vessa-local: %s loaded %s\n", step.label.c_str(), step.url.c_str());
    std::fflush(stdout);
    const bool first_main = step.label == "main" && !main_seen_;
    if (first_main) main_seen_ = true;
    if (first_main && flags_.invoke_after_main) invoke_in_main(*flags_.invoke_after_main);
    if (step.label == "main" && step.url == local::kFrontUrl) {
      print_health();
      if (flags_.hold_download && !held_started_) {
        held_started_ = true;
        auto url = fmt::format("https://storage.kestro.example/held/{}", kHeldJob.count());
        if (auto started = local::start_in_window("main", invocation("download", {{"url", url}}));
            !started)
          std::fprintf(stderr, "kestro-vessa-local: %s\n", started.error().c_str());
      }
    }
    if (!flags_.pictures) {
      if (flags_.quit_after_first_windows && after_splashes(step)) stop_once();
      return;
    }
    schedule_picture(step);
  }

  // The shell's answer to `health`, asked afresh in the main window's front page.
  static void print_health() {
    local::evaluate_in_window_then(
        "main", invocation("health") + ".catch((e) => 'refused: ' + e)",
        [](vessa::Result<nlohmann::json> answer) {
          std::string text = answer ? answer->dump() : "(" + answer.error() + ")";
          std::printf("kestro-vessa-local: main health from pid %d: %s\n",
                      static_cast<int>(::getpid()), text.c_str());
          std::fflush(stdout);
        });
  }

  void schedule_picture(const local::WindowStep& step) {
    ++taking_;
    local::picture_window_when_settled(
        step.label, kSettleLimitMs,
        [this, label = step.label] {
          return *flags_.pictures / fmt::format("{:02}-{}.png", taken_.size() + 1, label);
        },
        [this, step](vessa::Result<local::Picture> picture) {
          --taking_;
          if (!picture) {
            // Not shown yet (pictured when it is), or it went on to a page pictured next.
            std::printf("kestro-vessa-local: no picture of %s (%s): %s\n", step.label.c_str(),
                        step.url.c_str(), picture.error().c_str());
            std::fflush(stdout);
            return;
          }
          taken_.push_back({picture->png, step.label, picture->url, picture->title});
          std::printf("kestro-vessa-local: picture of %s (%s): %s\n", step.label.c_str(),
                      picture->url.c_str(), picture->png.c_str());
          std::fflush(stdout);
          if (step.label == "splash" && splash_pictured_) splash_pictured_();
          if (flags_.quit_after_first_windows && after_splashes(step)) stop_once();
        });
  }

  // The run's closing lines: what each picture shows.
  void print_pictures() const {
    std::printf("kestro-vessa-local: %zu pictures:\n", taken_.size());
    for (const auto& taken : taken_)
      std::printf("  %s: window %s, %s, title \"%s\"\n", taken.png.filename().c_str(),
                  taken.label.c_str(), taken.url.c_str(), taken.title.c_str());
    std::fflush(stdout);
  }

  static bool after_splashes(const local::WindowStep& step) {
    return step.label != "splash" && step.label != "resource-splash";
  }
  void stop_once() {
    if (quit_sent_) return;
    quit_sent_ = true;
    g_timeout_add(
        kSettleMs,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<Watcher*>(data);
          if (self->taking_ > 0) return G_SOURCE_CONTINUE;
          if (self->flags_.pictures) self->print_pictures();
          stop_shell();
          return G_SOURCE_REMOVE;
        },
        this);
  }

  const Flags& flags_;
  std::function<void()> splash_pictured_;
  local::WindowRecord record_;
  std::map<std::string, std::string> loaded_;  // by label: the page loaded last
  bool log_printed_ = false;
  bool main_seen_ = false;
  bool quit_sent_ = false;
  bool held_started_ = false;
  struct Taken {
    fs::path png;
    std::string label;
    std::string url;
    std::string title;
  };
  std::vector<Taken> taken_;
  int taking_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  auto flags = parse(argc, argv);
  if (!flags) {
    std::fputs(
        "usage: kestro-vessa-local [--front-down] [--pictures DIR] [--quit-after-first-windows] "
        "[--invoke-after-main COMMAND] [--hold-download] [--invoke-on-signal COMMAND] "
        "[--claim-on-signal] [--offer-release VERSION PACKAGE [--damaged-release]] "
        "[shell arguments…]\n",
        stderr);
    return 2;
  }
  // Blocked before any thread starts, so that only the wait below takes it.
  sigset_t claim_signal;
  sigemptyset(&claim_signal);
  sigaddset(&claim_signal, SIGUSR2);
  if (flags->claim_on_signal) pthread_sigmask(SIG_BLOCK, &claim_signal, nullptr);
  if (flags->pictures) {
    std::error_code ec;
    fs::create_directories(*flags->pictures, ec);
  }
  print_installed_version();
  local::LocalWorld world;
  if (flags->front_down) world.stop_front();
  if (flags->offered) world.offer_release(*flags->offered);
  if (flags->pictures) {
    world.hold_document();
    // Should the splash give no picture, the start-up goes on after a while all the same.
    g_timeout_add(
        kSplashHoldLimitMs,
        [](gpointer data) -> gboolean {
          static_cast<local::LocalWorld*>(data)->release_document();
          return G_SOURCE_REMOVE;
        },
        &world);
  }
  Watcher watcher(*flags, [&world] { world.release_document(); });
  world.on_held_request(&Watcher::download_held);

  vessa::app::Options options;
  options.args = flags->shell_args;
  options.gtk = true;
  if (flags->claim_on_signal) options.runtime_lock_wait = vessa::test::kHangGuard;
  options.net = world.net_settings();
  options.resources = world.resources_settings();
  vessa::framework::gtk::WebTrust trust{
      world.proxy_uri(), world.certificate(), {std::string(local::kFrontHost)}};
  options.backend = [&]() -> vessa::Result<std::unique_ptr<vessa::framework::Backend>> {
    auto identity = vessa::app_config::identity();
    auto made = vessa::framework::gtk::make_gtk_backend({std::string(identity.identifier),
                                                         std::string(identity.product_name),
                                                         flags->shell_args, trust});
    if (made) {
      watcher.install();
      if (!flags->invoke_on_signal) install_health_probe();
    }
    // The backend is the last step before the build claims the single instance.
    if (flags->claim_on_signal) {
      std::puts("kestro-vessa-local: waiting for SIGUSR2 to claim the instance");
      std::fflush(stdout);
      int signal = 0;
      (void)sigwait(&claim_signal, &signal);
    }
    return made;
  };

  std::printf("kestro-vessa-local: Core API double %s on loopback port %d; front stand-in %s%s\n",
              local::kCoreApiOrigin, world.core_api().port(), local::kFrontUrl,
              flags->front_down ? " (stopped)" : "");
  std::fflush(stdout);
  return vessa::app::run(options);
}
