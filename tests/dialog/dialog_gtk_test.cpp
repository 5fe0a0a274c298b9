// The open panel on the real desktop backend: each panel a file chooser transient for "main",
// answered through the chooser's own interface, two open at once, the pick coming back as a path.
#include <gtest/gtest.h>

#include <future>

#include <gtk/gtk.h>

#include "dialog/dialog.hpp"
#include "framework/conformance/gtk_harness.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace vessa::dialog {
namespace {

using test::conformance::AppRun;
using test::conformance::GtkHarness;
using test::conformance::kWait;

// The open file choosers, on the GTK thread.
std::vector<GtkWidget*> choosers() {
  std::vector<GtkWidget*> out;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* w = toplevels; w; w = w->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
      out.push_back(GTK_WIDGET(w->data));
  }
  g_list_free(toplevels);
  return out;
}

std::string uri_of(const std::filesystem::path& path) {
  gchar* raw = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string uri(raw);
  g_free(raw);
  return uri;
}

// The text a chooser call gives, freed.
std::string taken(gchar* text) {
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// Answers the open panel of `action` with `path` through the chooser's own interface, as a user
// would: once the panel is on screen (a chooser mapped with no folder of its own switches to its
// start-up view, which would drop a folder given before), it is moved to the folder to show, and
// the pick is confirmed in the same turn of the loop that saw the chooser report it, so no
// background load of the folder can come between. A folder is picked by showing it with nothing
// selected in it (what the chooser answers for a folder panel); a file by selecting it in its
// folder once that folder is the chooser's, the selection asked for again until the load has
// listed it.
void pick(framework::App& app, GtkFileChooserAction action, const std::filesystem::path& path) {
  const bool folder = action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
  const std::string uri = uri_of(path);
  const std::string shown_folder = folder ? uri : uri_of(path.parent_path());
  GtkWidget* panel = nullptr;
  ASSERT_TRUE(test::eventually(
      [&] {
        EXPECT_TRUE(app.on_loop([&] {
          for (GtkWidget* open : choosers()) {
            if (gtk_file_chooser_get_action(GTK_FILE_CHOOSER(open)) == action &&
                gtk_widget_get_mapped(open)) {
              panel = open;
            }
          }
        }));
        return panel != nullptr;
      },
      kWait));
  auto* chooser = GTK_FILE_CHOOSER(panel);
  ASSERT_TRUE(app.on_loop([&] {
    EXPECT_TRUE(gtk_file_chooser_set_current_folder_uri(chooser, shown_folder.c_str()));
  }));
  bool answered = false;
  ASSERT_TRUE(test::eventually(
      [&] {
        EXPECT_TRUE(app.on_loop([&] {
          // The folder change is itself answered later ("current-folder-changed").
          if (taken(gtk_file_chooser_get_current_folder_uri(chooser)) != shown_folder) return;
          if (folder) {
            gtk_file_chooser_unselect_all(chooser);
          } else {
            gtk_file_chooser_select_uri(chooser, uri.c_str());
          }
          GSList* picked = gtk_file_chooser_get_uris(chooser);
          const bool ready = picked && !picked->next && uri == static_cast<char*>(picked->data);
          g_slist_free_full(picked, g_free);
          if (!ready) return;
          gtk_dialog_response(GTK_DIALOG(panel), GTK_RESPONSE_ACCEPT);
          answered = true;
        }));
        return answered;
      },
      kWait, std::chrono::milliseconds(10)));
}

TEST(GtkOpenDialog, PanelsTransientForMainAnsweredThroughTheChooser) {
  test::TempDir dir;
  const auto& folder_pick = dir.path();
  const auto file_pick = dir.write("My Files/a é.png", "png");
  GtkHarness harness;
  AppRun run;
  test::conformance::run_app(
      harness, nullptr,
      [&](framework::App& app) {
        test::conformance::open_window(app, "main", "a.html");
        framework::CallingWindow main;
        main.label = "main";
        auto file = std::async(std::launch::async, [&] {
          return show_blocking(app, main, {{" Images ", {"png"}}}, OpenDialogMode{});
        });
        auto folder = std::async(std::launch::async, [&] {
          return show_blocking(app, main, {}, OpenDialogMode{true, false});
        });
        // A failed check ends the test with both panels answered, never waiting on one.
        struct CancelLeftPanels {
          framework::App& app;
          std::future<Result<nlohmann::json>>& file;
          std::future<Result<nlohmann::json>>& folder;
          ~CancelLeftPanels() {
            (void)test::eventually(
                [&] {
                  (void)app.on_loop([] {
                    for (GtkWidget* panel : choosers())
                      gtk_dialog_response(GTK_DIALOG(panel), GTK_RESPONSE_CANCEL);
                  });
                  auto done = [](auto& f) {
                    return !f.valid() ||
                           f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
                  };
                  return done(file) && done(folder);
                },
                kWait);
          }
        } cancel_left{app, file, folder};
        auto open = [&] {
          std::size_t count = 0;
          EXPECT_TRUE(app.on_loop([&] { count = choosers().size(); }));
          return count;
        };
        ASSERT_TRUE(test::eventually([&] { return open() == 2; }, kWait));
        ASSERT_TRUE(app.on_loop([&] {
          for (GtkWidget* panel : choosers()) {
            GtkWindow* parent = gtk_window_get_transient_for(GTK_WINDOW(panel));
            ASSERT_NE(parent, nullptr);
            EXPECT_STREQ(
                static_cast<const char*>(g_object_get_data(G_OBJECT(parent), "vessa-label")),
                "main");
          }
        }));
        // The folder panel first, while the file panel stays open.
        pick(app, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, folder_pick);
        ASSERT_EQ(folder.wait_for(kWait), std::future_status::ready);
        auto folder_answer = folder.get();
        ASSERT_TRUE(folder_answer) << folder_answer.error();
        EXPECT_EQ((*folder_answer)["filePaths"], nlohmann::json::array({folder_pick.string()}));
        EXPECT_EQ(file.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
        ASSERT_EQ(open(), 1U);
        ASSERT_TRUE(app.on_loop([&] {
          GtkFileFilter* shown = gtk_file_chooser_get_filter(GTK_FILE_CHOOSER(choosers().front()));
          ASSERT_NE(shown, nullptr);
          EXPECT_STREQ(gtk_file_filter_get_name(shown), "Images");
        }));
        pick(app, GTK_FILE_CHOOSER_ACTION_OPEN, file_pick);
        ASSERT_EQ(file.wait_for(kWait), std::future_status::ready);
        auto file_answer = file.get();
        ASSERT_TRUE(file_answer) << file_answer.error();
        EXPECT_EQ(*file_answer,
                  (nlohmann::json{{"canceled", false}, {"filePaths", {file_pick.string()}}}));
      },
      run);
}

}  // namespace
}  // namespace vessa::dialog
