// The baseline of the memory benchmark: a plain GTK + WebKitGTK program with one 360 by 360 window
// showing a page, every setting at WebKit's default. `gtk_memory_plain <uri>` prints
// "ready <pid>" and then "loaded <ms>" once the page has loaded, and runs until standard input
// closes. The time runs from before the window is made, as the shell's does (its window and view
// are made by the window request it times).
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>

namespace {

std::chrono::steady_clock::time_point load_started;

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  load_started)
                .count();
  std::printf("ready %d\nloaded %lld\n", static_cast<int>(::getpid()), static_cast<long long>(ms));
  std::fflush(stdout);
}

gboolean on_stdin(GIOChannel* channel, GIOCondition condition, gpointer) {
  gchar buffer[64];
  gsize got = 0;
  if ((condition & (G_IO_HUP | G_IO_ERR)) ||
      g_io_channel_read_chars(channel, buffer, sizeof buffer, &got, nullptr) !=
          G_IO_STATUS_NORMAL) {
    gtk_main_quit();
    return FALSE;
  }
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: gtk_memory_plain <uri>\n");
    return 2;
  }
  gtk_init(&argc, &argv);
  load_started = std::chrono::steady_clock::now();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 360, 360);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_stdin,
                 nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_main();
  g_io_channel_unref(input);
  return 0;
}
