// The tray icon and its menu on the sim backend: what is built, what each item and click does,
// and the toggle's order over the start-up windows and the main window.
#include <gtest/gtest.h>

#include "app_lifecycle/doubles.hpp"
#include "launcher/sim_shell.hpp"
#include "observability/event_log.hpp"
#include "support/eventually.hpp"
#include "support/paths.hpp"
#include "support/temp_dir.hpp"
#include "tray/tray.hpp"

namespace vessa::tray {
namespace {

namespace fw = framework;
using Ops = std::vector<std::string>;
using Events = std::vector<std::pair<std::string, nlohmann::json>>;

// Fixture for a simulated shell with the tray's own state. The set-up callback registers the ring
// double and a TrayRuntime, and every run event goes to handle_run_event, so driver calls such as
// tray_icon_event, choose_tray_item and reopen go through the real handler and the tests read the
// effects back from the driver and the ring.
class Tray : public ::testing::Test {
 protected:
  // The log path is set in the body, after the shell member has been built, so the events the
  // tests cause go to a file in this fixture's own directory.
  Tray()
      : shell(
            [this](fw::Builder& builder) {
              // The explicit template argument registers the double under the controller's type;
              // without it the double would be filed under its own type.
              builder.manage<app_lifecycle::ChoiceRingController>(ring);
              builder.manage(std::make_shared<TrayRuntime>());
            },
            [](fw::App& app, const fw::RunEvent& event) { handle_run_event(app, event); }) {
    EXPECT_TRUE(observability::set_log_path(dir.path() / "events.log"));
  }

  // The window operations since the last call.
  Ops operations() {
    // The driver returns its whole history, so seen_ remembers how many entries were already
    // handed out. With 5 entries recorded and seen_ at 3, the call returns entries 3 and 4 and
    // moves seen_ to 5. Tests also call it and drop the result, which discards the operations of
    // their own preparation.
    auto all = shell.driver->operations();
    Ops out(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
    seen_ = all.size();
    return out;
  }

  // Declaration order matters: members are built from the top down and destroyed in reverse. The
  // shell's callback reads ring, so ring must come before shell, and dir outlives the shell that
  // runs while the log lies in it.
  test::TempDir dir;
  std::shared_ptr<test::RingDouble> ring = std::make_shared<test::RingDouble>();
  test::SimShell shell;

 private:
  std::size_t seen_ = 0;
};

TEST_F(Tray, TheToggleLabelWritesTheShortcutForPeople) {
  // The last row guards the order of replacement: CommandOrControl has to be taken as one word.
  // Replacing Command and Control first would turn it into "CmdOrCtrl" instead of "Cmd/Ctrl".
  const std::pair<const char*, const char*> rows[] = {
      {"CommandOrControl+K", "Show/Hide (Cmd/Ctrl+K)"},
      {"CommandOrControl+Shift+K", "Show/Hide (Cmd/Ctrl+Shift+K)"},
      {"Command+K", "Show/Hide (Cmd+K)"},
      {"Control+Alt+K", "Show/Hide (Ctrl+Alt+K)"},
      {"CommandOrControl+Control+Command+K", "Show/Hide (Cmd/Ctrl+Ctrl+Cmd+K)"},
  };
  for (const auto& [accelerator, label] : rows) {
    EXPECT_EQ(toggle_label(accelerator), label) << accelerator;
  }
}

TEST_F(Tray, SetupBuildsTheTrayWithTheDefaultIconWhenTheFileIsMissing) {
  ASSERT_TRUE(setup(*shell.app, "Command+K"));
  auto tray = shell.driver->tray();
  // Fatal, because the lines below dereference the tray; the size check further down is fatal for
  // the same reason, since entries up to index 3 are read.
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->id, "kestro-main");
  EXPECT_EQ(tray->tooltip, "Kestro");
  // The left click is kept free for the toggle, so it must not open the menu as well.
  EXPECT_FALSE(tray->show_menu_on_left_click);
  EXPECT_TRUE(tray->icon_png.empty());  // no "icon-tray.png" beside the test program
  ASSERT_EQ(tray->menu.size(), 4u);
  EXPECT_EQ(tray->menu[0].id, "tray-toggle");
  EXPECT_EQ(tray->menu[0].text, "Show/Hide (Cmd+K)");
  EXPECT_EQ(tray->menu[1].id, "tray-settings");
  EXPECT_EQ(tray->menu[1].text, "Settings");
  // The separator counts as a menu entry, which is why Quit sits at index 3 and the size is 4.
  EXPECT_TRUE(tray->menu[2].separator);
  EXPECT_EQ(tray->menu[3].id, "tray-quit");
  EXPECT_EQ(tray->menu[3].text, "Quit");
}

// The shell's build ships the product's icon where the tray looks for it: beside the executable.
TEST(TrayIconFile, TheProductIconIsBesideTheShellsExecutable) {
  const std::filesystem::path shipped =
      std::filesystem::path(vessa::test::binary_dir()) / VESSA_SHELL_DIR / kIconFile;
  ASSERT_TRUE(std::filesystem::exists(shipped)) << shipped;
  const std::string bytes = test::read_file(shipped);
  // The length is given explicitly so that exactly the eight bytes of the PNG signature are
  // compared. This check also rejects an empty file, which the comparison below would accept if
  // both files were empty.
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(bytes,
            test::read_file(std::filesystem::path(vessa::test::source_dir()) / VESSA_PRODUCT_ICON));
}

TEST_F(Tray, ATrayTheDesktopCannotShowLeavesSetupGoingOn) {
  fw::sim::Failures failures;
  failures.tray = "no status-notifier host";
  // The failure has to be injected before setup runs, because setup is what creates the tray.
  shell.driver->inject(failures);
  ::testing::internal::CaptureStderr();
  // A tray that cannot be created is reported on stderr only; setup still answers with success, so
  // start-up does not depend on the desktop.
  EXPECT_TRUE(setup(*shell.app, "CommandOrControl+K"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[tray] failed to create tray icon: no status-notifier host\n");
}

// Only a released primary button toggles; the menu's own items reach their actions.
TEST_F(Tray, IconEventsToggleOnlyOnAPrimaryRelease) {
  ASSERT_TRUE(setup(*shell.app, "CommandOrControl+K"));
  shell.open_page("main");
  using K = fw::TrayIconEventKind;
  using B = fw::TrayButton;
  using S = fw::TrayButtonState;
  struct Row {
    fw::TrayIconEvent event;
    bool toggles;
  } rows[] = {
      {{K::click, B::left, S::pressed}, false},         {{K::click, B::left, S::released}, true},
      {{K::click, B::right, S::released}, false},       {{K::click, B::middle, S::released}, false},
      {{K::double_click, B::left, S::released}, false}, {{K::enter, B::left, S::released}, false},
      {{K::move, B::left, S::released}, false},         {{K::leave, B::left, S::released}, false},
  };
  operations();
  for (const auto& row : rows) {
    // Visibility is read again before each event, so a row is judged by the change it causes and
    // not by the state an earlier row left behind.
    const bool before = shell.driver->window("main")->visible;
    shell.driver->tray_icon_event(row.event);
    EXPECT_EQ(shell.driver->window("main")->visible != before, row.toggles)
        << static_cast<int>(row.event.kind) << " " << static_cast<int>(row.event.button) << " "
        << static_cast<int>(row.event.state);
  }
  // Only the second of the eight rows toggles, so the ring is released once; an ignored event must
  // not release it either.
  EXPECT_EQ(ring->releases(), std::vector<std::string>{"tray-toggle"});
}

// The toggle's first match wins: a start-up window by existence alone, then the resource splash,
// the splash, then the main window by its visibility.
TEST_F(Tray, TheToggleTakesTheFirstWindowOfItsOrder) {
  struct Row {
    const char* name;
    // The windows are opened in the order listed. The first row lists onboarding last and hidden,
    // yet it wins, so neither creation order nor visibility can explain the result.
    std::vector<std::pair<const char*, bool>> windows;  // label, visible
    Ops ops;
    Events main_events;
  } rows[] = {
      {"hidden onboarding before everything",
       {{"main", false}, {"splash", true}, {"quest-unlock", true}, {"onboarding", false}},
       {"show onboarding", "focus onboarding"},
       {}},
      {"announcement before quest-unlock",
       {{"quest-unlock", true}, {"announcement", false}},
       {"show announcement", "focus announcement"},
       {}},
      {"resource splash presented",
       {{"splash", true}, {"resource-splash", false}},
       {"show resource-splash", "focus resource-splash"},
       {}},
      {"splash before main",
       {{"main", false}, {"splash", false}},
       {"show splash", "focus splash"},
       {}},
      {"visible main is hidden", {{"main", true}}, {"hide main"}, {}},
      {"hidden main is shown",
       {{"main", false}},
       {"show main", "focus main"},
       {{"electron:window-shown", {{"source", "tray"}}}}},
      {"no window", {}, {}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts without windows; one left over from the previous row could match earlier in
    // the order and hide a mistake.
    for (const auto& label : shell.driver->window_labels()) {
      if (auto window = shell.app->get_window(label)) {
        ASSERT_TRUE(window->close());
      }
    }
    for (const auto& [label, visible] : row.windows) shell.open_page(label, "index.html", visible);
    // The main window is a new one in each row that has it, so the listener has to be added again.
    if (shell.app->get_window("main")) shell.listen("main", "electron:window-shown");
    // Drops the closes and opens made above, leaving only what the toggle itself does.
    operations();
    // Finding no window at all is still a success, as the last row shows with no operations.
    EXPECT_TRUE(focus_launcher_or_toggle_main(*shell.app));
    EXPECT_EQ(operations(), row.ops);
    // Events are checked even where another window won or main was hidden: those rows expect none,
    // since only showing main is announced.
    if (shell.app->get_window("main")) {
      EXPECT_EQ(shell.driver->events("main"), row.main_events);
    }
  }
}

// The shown main window's announcement is the toggle's last step: when it cannot be delivered,
// the toggle ends with that text.
TEST_F(Tray, ATogglesUndeliveredAnnouncementIsItsAnswer) {
  // Main starts hidden so that the toggle takes its showing branch, the only one that announces.
  shell.open_page("main", "index.html", false);
  shell.listen("main", "electron:window-shown");
  operations();
  fw::sim::Failures failures;
  failures.evaluation = "the page is gone";
  shell.driver->inject(failures);
  auto toggled = focus_launcher_or_toggle_main(*shell.app);
  shell.driver->inject({});
  ASSERT_FALSE(toggled);
  EXPECT_EQ(toggled.error(), "the page is gone");
  // The window stays shown and focused: the late error does not undo the steps before it.
  EXPECT_EQ(operations(), (Ops{"show main", "focus main"}));
}

TEST_F(Tray, MenuItemsReachTheirActions) {
  ASSERT_TRUE(setup(*shell.app, "CommandOrControl+K"));
  // Settings without a main window toggles instead, releasing the ring a second time.
  shell.open_page("onboarding", "index.html", false);
  operations();
  shell.driver->choose_tray_item("tray-settings");
  EXPECT_EQ(operations(), (Ops{"show onboarding", "focus onboarding"}));
  // The list grows over the whole test and keeps its order: the settings action releases the ring
  // first, then the toggle it falls back to releases it again under its own name.
  EXPECT_EQ(ring->releases(), (Ops{"tray-settings", "tray-toggle"}));
  ASSERT_TRUE(shell.app->get_window("onboarding")->close());

  shell.open_page("main", "index.html", false);
  shell.open_page("choice-ring", "index.html", false);
  shell.listen("main", "navigation:onNavigateToUrl");
  shell.listen("choice-ring", "navigation:onNavigateToUrl");
  operations();
  shell.driver->choose_tray_item("tray-settings");
  // The choice ring was opened hidden and stays so; it receives the navigation event without being
  // shown or focused.
  EXPECT_EQ(operations(), (Ops{"show main", "focus main"}));
  // Every page hears where the settings are, not the main page alone.
  for (const char* label : {"main", "choice-ring"}) {
    EXPECT_EQ(shell.driver->events(label),
              (Events{{"navigation:onNavigateToUrl", "/local-zerka/settings"}}))
        << label;
  }
  ASSERT_TRUE(shell.app->get_window("choice-ring")->close());
  operations();

  // Ids are matched exactly: an unknown id and one that differs only in case both do nothing.
  shell.driver->choose_tray_item("tray-unknown");
  shell.driver->choose_tray_item("Tray-Toggle");
  EXPECT_EQ(operations(), Ops{});

  // A failing step ends the action and is written with the item's id.
  fw::sim::Failures failures;
  failures.hide = "window manager refused";
  // The failure is limited to main. The settings action above left main visible, so the toggle
  // below takes the hiding branch and meets it.
  failures.hide_labels = {"main"};
  shell.driver->inject(failures);
  ::testing::internal::CaptureStderr();
  shell.driver->choose_tray_item("tray-toggle");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[tray] action tray-toggle failed: window manager refused\n");

  shell.driver->choose_tray_item("tray-quit");
  // The hide failure is still injected here, and the quit item nevertheless ends the shell with
  // status 0.
  EXPECT_EQ(shell.exit_status(test::kHangGuard), std::optional<int>(0));
}

TEST_F(Tray, ADockReopenOpensTheRingOrTheMainWindow) {
  shell.driver->reopen();
  // The ring is reached some time after reopen returns, so the test polls. Waiting here also keeps
  // the error set below from touching the first reopen.
  ASSERT_TRUE(test::eventually([&] { return ring->ring_or_main() == Ops{"dock"}; }));
  ring->ring_or_main_error = "main Vessa window is not available";
  ::testing::internal::CaptureStderr();
  shell.driver->reopen();
  // The calls accumulate, so the second reopen is recognised by a count of two.
  EXPECT_TRUE(test::eventually([&] { return ring->ring_or_main().size() == 2; }));
  shell.driver->on_loop([] {});  // the failure line is written before the loop takes another task
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[dock] failed to open Kestro: main Vessa window is not available\n");
}

}  // namespace
}  // namespace vessa::tray
