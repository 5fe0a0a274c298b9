// The clipboard commands over the real GTK clipboard on a virtual display: GTK runs its loop on
// its own thread, as the application's event loop does, and the service posts to it.
#include "preload/clipboard_gtk/gtk_clipboard.hpp"

#include <gtk/gtk.h>
#include <sys/mman.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "crypto/crypto.hpp"
#include "png_read.hpp"
#include "preload/clipboard_gtk/pixbuf_image.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace vessa::preload::clipboard {
namespace {

namespace fs = std::filesystem;

void post(std::function<void()> task) {
  auto* boxed = new std::function<void()>(std::move(task));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void run_on_ui_and_wait(std::function<void()> task) {
  std::promise<void> done;
  post([&] {
    task();
    done.set_value();
  });
  done.get_future().get();
}

class OnGtk : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::promise<bool> started;
    ui = std::thread([&started] {
      bool ready = gtk_init_check(nullptr, nullptr);
      started.set_value(ready);
      if (ready) gtk_main();
    });
    ASSERT_TRUE(started.get_future().get()) << "no display";
  }
  static void TearDownTestSuite() {
    post([] { gtk_main_quit(); });
    ui.join();
  }
  void SetUp() override { set_clipboard_service(std::make_shared<GtkClipboardService>(post)); }
  void TearDown() override { set_clipboard_service(nullptr); }
  static std::thread ui;
};
std::thread OnGtk::ui;

TEST_F(OnGtk, TextRoundTrip) {
  ASSERT_TRUE(clipboard_command("setClipboard", {"from the page ✓"}));
  auto answer = clipboard_command("getClipboard", nullptr);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["text"], "from the page ✓");
  EXPECT_EQ((*answer)["formats"], nlohmann::json::array({"text/plain"}));
  EXPECT_FALSE((*answer)["hasImage"].get<bool>());
}

TEST_F(OnGtk, ImageComesBackAsRgbaPng) {
  std::string rgba;
  for (int i = 0; i < 4 * 3 * 4; ++i) rgba.push_back(static_cast<char>(i * 11));
  run_on_ui_and_wait([&] {
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_data(reinterpret_cast<const guchar*>(rgba.data()), GDK_COLORSPACE_RGB,
                                 TRUE, 8, 4, 3, 16, nullptr, nullptr);
    gtk_clipboard_set_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), pixbuf);
    g_object_unref(pixbuf);
  });
  auto answer = clipboard_command("getClipboard", nullptr);
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_TRUE((*answer)["hasImage"].get<bool>());
  auto png = test::decode_png(*crypto::base64_decode((*answer)["imagePNG"].get<std::string>()));
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width, 4u);
  EXPECT_EQ(png->height, 3u);
  EXPECT_EQ(png->rgba, rgba);
}

TEST_F(OnGtk, CopiedFilesThatExist) {
  test::TempDir dir;
  fs::path present = fs::canonical(dir.path()) / "present.txt";
  std::ofstream(present) << "x";
  static std::string uri_list;
  uri_list = "file://" + present.string() + "\r\nfile://" +
             (present.parent_path() / "gone").string() + "\r\n";
  run_on_ui_and_wait([] {
    static const GtkTargetEntry targets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
    gtk_clipboard_set_with_data(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), targets, 1,
        [](GtkClipboard*, GtkSelectionData* data, guint, gpointer) {
          gtk_selection_data_set(data, gdk_atom_intern_static_string("text/uri-list"), 8,
                                 reinterpret_cast<const guchar*>(uri_list.data()),
                                 static_cast<gint>(uri_list.size()));
        },
        nullptr, nullptr);
  });
  auto answer = clipboard_command("getClipboard", nullptr);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["filePaths"], nlohmann::json::array({present.string()}));
  EXPECT_EQ((*answer)["formats"], nlohmann::json::array({"text/uri-list"}));
}

// What a second connection to the display puts on the clipboard. A clipboard this process's
// own display owns is answered inline; one owned elsewhere is fetched through the X server, the
// case in which GTK's blocking reads spin a nested loop.
struct ForeignOffer {
  const char* name;
  void (*offer)(GtkClipboard* clipboard);
  void (*check)(const nlohmann::json& answer);
};

// Counts the loop's idles queued just before each posted task and records how deep in nested
// dispatches they ran: 1 is the loop itself, more means inside another task. They have the
// priority of the shell's own posted tasks, so a nested loop would run them at its first
// iteration, whenever the clipboard's answer arrives.
struct NestingProbe {
  std::atomic<int> queued{0};
  std::atomic<int> ran{0};
  std::atomic<int> deepest{0};
};

GtkClipboardService::UiRunner runner_queueing_idles(std::shared_ptr<NestingProbe> probe) {
  return [probe](std::function<void()> task) {
    post([probe, task = std::move(task)] {
      ++probe->queued;
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          [](gpointer data) -> gboolean {
            auto& seen = **static_cast<std::shared_ptr<NestingProbe>*>(data);
            int depth = g_main_depth();
            if (depth > seen.deepest) seen.deepest = depth;
            ++seen.ran;
            return G_SOURCE_REMOVE;
          },
          new std::shared_ptr<NestingProbe>(probe),
          [](gpointer data) { delete static_cast<std::shared_ptr<NestingProbe>*>(data); });
      task();
    });
  };
}

TEST_F(OnGtk, ReadsOfAForeignClipboardRunNoIdleInsideThem) {
  static std::string foreign_rgba;
  foreign_rgba.clear();
  for (int i = 0; i < 2 * 2 * 4; ++i) foreign_rgba.push_back(static_cast<char>(200 - i * 7));
  static std::string foreign_uris;
  foreign_uris = "file:///\r\n";
  const ForeignOffer offers[] = {
      {"text", [](GtkClipboard* clipboard) { gtk_clipboard_set_text(clipboard, "elsewhere", -1); },
       [](const nlohmann::json& answer) {
         EXPECT_EQ(answer["text"], "elsewhere");
         EXPECT_EQ(answer["formats"], nlohmann::json::array({"text/plain"}));
       }},
      {"image",
       [](GtkClipboard* clipboard) {
         GdkPixbuf* pixbuf =
             gdk_pixbuf_new_from_data(reinterpret_cast<const guchar*>(foreign_rgba.data()),
                                      GDK_COLORSPACE_RGB, TRUE, 8, 2, 2, 8, nullptr, nullptr);
         gtk_clipboard_set_image(clipboard, pixbuf);
         g_object_unref(pixbuf);
       },
       [](const nlohmann::json& answer) {
         ASSERT_TRUE(answer["hasImage"].get<bool>());
         auto png = test::decode_png(*crypto::base64_decode(answer["imagePNG"].get<std::string>()));
         ASSERT_TRUE(png);
         EXPECT_EQ(png->rgba, foreign_rgba);
       }},
      {"uri list",
       [](GtkClipboard* clipboard) {
         static const GtkTargetEntry targets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
         gtk_clipboard_set_with_data(
             clipboard, targets, 1,
             [](GtkClipboard*, GtkSelectionData* data, guint, gpointer) {
               gtk_selection_data_set(data, gdk_atom_intern_static_string("text/uri-list"), 8,
                                      reinterpret_cast<const guchar*>(foreign_uris.data()),
                                      static_cast<gint>(foreign_uris.size()));
             },
             nullptr, nullptr);
       },
       [](const nlohmann::json& answer) {
         EXPECT_EQ(answer["filePaths"], nlohmann::json::array({"/"}));
       }},
  };
  GdkDisplay* elsewhere = nullptr;
  run_on_ui_and_wait(
      [&] { elsewhere = gdk_display_open(gdk_display_get_name(gdk_display_get_default())); });
  ASSERT_NE(elsewhere, nullptr);
  for (const auto& row : offers) {
    SCOPED_TRACE(row.name);
    run_on_ui_and_wait([&] {
      row.offer(gtk_clipboard_get_for_display(elsewhere, GDK_SELECTION_CLIPBOARD));
      gdk_display_flush(elsewhere);
    });
    // Held by the runner too: a task it queued may still be running when the read returns.
    auto probe = std::make_shared<NestingProbe>();
    set_clipboard_service(std::make_shared<GtkClipboardService>(runner_queueing_idles(probe)));
    auto answer = clipboard_command("getClipboard", nullptr);
    ASSERT_TRUE(answer) << answer.error();
    row.check(*answer);
    ASSERT_TRUE(test::eventually([&] { return probe->ran == probe->queued; }));
    EXPECT_GT(probe->queued, 0);
    EXPECT_EQ(probe->deepest, 1) << "an idle queued before a read ran inside it";
    set_clipboard_service(nullptr);
  }
  run_on_ui_and_wait([&] {
    gtk_clipboard_clear(gtk_clipboard_get_for_display(elsewhere, GDK_SELECTION_CLIPBOARD));
    gdk_display_close(elsewhere);
  });
}

// A read nobody can answer counts as absent content at once: one asked on the loop thread would
// wait on the loop that must answer it, and one whose task the ending loop drops has nobody left
// to answer it.
TEST_F(OnGtk, AReadThatCannotBeAnsweredCountsAsAbsentInsteadOfWaiting) {
  struct Row {
    const char* name;
    Result<nlohmann::json> (*read)();
  };
  const Row rows[] = {
      {"asked on the loop thread",
       [] {
         Result<nlohmann::json> answer = fail(std::string("not run"));
         run_on_ui_and_wait([&] { answer = clipboard_command("getClipboard", nullptr); });
         return answer;
       }},
      {"dropped by an ended loop",
       [] {
         // The handle opens; every read after it is dropped unrun, as an ended loop drops tasks.
         auto posted = std::make_shared<int>(0);
         set_clipboard_service(
             std::make_shared<GtkClipboardService>([posted](std::function<void()> task) {
               if ((*posted)++ == 0) post(std::move(task));
             }));
         return clipboard_command("getClipboard", nullptr);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    set_clipboard_service(std::make_shared<GtkClipboardService>(post));
    ASSERT_TRUE(clipboard_command("setClipboard", {"present"}));
    auto answer = row.read();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["text"], "");
    EXPECT_EQ((*answer)["formats"], nlohmann::json::array());
  }
}

// An image over the pixel limit is refused before any of its pixels is read or copied: the
// pixels of those rows lie in memory that cannot be read at all, so a copy would end the test.
TEST(ClipboardPixbuf, AnImageOverThePixelLimitIsRefusedBeforeItsPixelsAreRead) {
  struct Row {
    int width;
    int height;
    bool image;
  };
  for (const Row row : {Row{4096, 4096, true}, Row{4097, 4096, false}, Row{65536, 257, false},
                        Row{16777217, 1, false}}) {
    SCOPED_TRACE(std::to_string(row.width) + "x" + std::to_string(row.height));
    const std::size_t stride = static_cast<std::size_t>(row.width) * 3;
    const std::size_t bytes = stride * static_cast<std::size_t>(row.height);
    void* pixels = ::mmap(nullptr, bytes, row.image ? PROT_READ : PROT_NONE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(pixels, MAP_FAILED);
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_data(static_cast<const guchar*>(pixels), GDK_COLORSPACE_RGB, FALSE, 8,
                                 row.width, row.height, static_cast<int>(stride), nullptr, nullptr);
    ASSERT_NE(pixbuf, nullptr);
    auto image = rgba_of_clipboard_image(pixbuf);
    g_object_unref(pixbuf);
    ::munmap(pixels, bytes);
    ASSERT_EQ(image.has_value(), row.image);
    if (image) {
      EXPECT_EQ(image->width, 4096U);
      EXPECT_EQ(image->height, 4096U);
      EXPECT_EQ(image->rgba.size(), std::size_t{4096} * 4096 * 4);
    }
  }
}

}  // namespace
}  // namespace vessa::preload::clipboard
