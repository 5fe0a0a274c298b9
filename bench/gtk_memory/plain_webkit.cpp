/*
 * Runs one undecorated GTK window with a WebKit view and reports when its page has finished
 * loading. Trust settings, when given, go onto the default web context first, because the view
 * created afterwards uses that same context. The start time is kept in a file-level variable,
 * which the load callback reads to work out the elapsed milliseconds. Control then stays in the
 * GTK main loop until standard input ends or the window is destroyed.
 */
#include "plain_webkit.hpp"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>

namespace vessa::bench {

namespace {

// Written once by run_plain_webkit before the window exists and read by on_load_changed; both run
// on the GTK thread, so it needs no lock.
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
  // A hang-up or error quits without reading. Otherwise up to 64 bytes are read and dropped, and a
  // status other than normal, such as end of file, quits too.
  if ((condition & (G_IO_HUP | G_IO_ERR)) ||
      g_io_channel_read_chars(channel, buffer, sizeof buffer, &got, nullptr) !=
          G_IO_STATUS_NORMAL) {
    gtk_main_quit();
    // FALSE removes the watch from the main loop, while TRUE keeps it for the next input.
    return FALSE;
  }
  return TRUE;
}

bool apply_trust(const PlainTrust& trust) {
  WebKitWebContext* context = webkit_web_context_get_default();
  // Loopback servers reached by address stay direct; everything else is tunnelled.
  const gchar* const direct[] = {"localhost", "127.0.0.1", "::1", nullptr};
  WebKitNetworkProxySettings* proxy =
      webkit_network_proxy_settings_new(trust.proxy_uri.c_str(), direct);
  webkit_website_data_manager_set_network_proxy_settings(
      webkit_web_context_get_website_data_manager(context), WEBKIT_NETWORK_PROXY_MODE_CUSTOM,
      proxy);
  webkit_network_proxy_settings_free(proxy);
  GError* error = nullptr;
  GTlsCertificate* certificate = g_tls_certificate_new_from_file(trust.certificate.c_str(), &error);
  if (!certificate) {
    std::fprintf(stderr, "the certificate %s could not be read: %s\n", trust.certificate.c_str(),
                 error ? error->message : "unknown error");
    if (error) g_error_free(error);
    return false;
  }
  // The exception covers this certificate for this host alone; other hosts still go through normal
  // verification.
  webkit_web_context_allow_tls_certificate_for_host(context, certificate, trust.host.c_str());
  g_object_unref(certificate);
  return true;
}

}  // namespace

int run_plain_webkit(int argc, char** argv, const std::string& uri,
                     const std::optional<PlainTrust>& trust) {
  gtk_init(&argc, &argv);
  if (trust && !apply_trust(*trust)) return 1;
  load_started = std::chrono::steady_clock::now();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 360, 360);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  // Connected before the load begins, so the finished event cannot be missed.
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_stdin,
                 nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri.c_str());
  gtk_main();
  // Drops only the reference made here; the watch holds its own.
  g_io_channel_unref(input);
  return 0;
}

}  // namespace vessa::bench
