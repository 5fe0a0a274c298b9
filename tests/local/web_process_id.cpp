// A web process extension for the tests that ask which web process a window's page runs in:
// loaded by every web process of the test program, it gives each document's main world the id
// of the process it runs in, as `window.__vessaWebProcessId`. Built without the sanitizers, as
// WebKit's web process is.
#include <unistd.h>

#include <webkit2/webkit-web-extension.h>

namespace {

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage*, WebKitFrame* frame,
                              gpointer) {
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* id = jsc_value_new_number(context, static_cast<double>(getpid()));
  jsc_context_set_value(context, "__vessaWebProcessId", id);
  g_object_unref(id);
  g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension*) {
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), nullptr);
}
