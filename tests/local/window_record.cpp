/*
 * Records what the shell's windows do and lets a test run scripts in them or picture them.
 * Emission hooks on GTK's signals turn windows being mapped and loads finishing into steps, kept
 * under a lock so that a test thread can read them while the GTK thread adds more. Script calls
 * find a window by the label on its web view, run in its page and answer through a callback; a
 * blocking form hops to the GTK thread and waits. Pictures chain three asynchronous stages: the
 * page settles, a snapshot is taken, a PNG is written. The record's hooks must be installed before
 * the windows whose steps are wanted.
 */
#include "local/window_record.hpp"

#include <cairo.h>
#include <fmt/format.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <memory>

#include "framework/gtk/ui_thread.hpp"

namespace vessa::test::local {

namespace gtk = framework::gtk;

// A step without a page keeps the trailing space: a shown "splash" with an empty url gives "shown
// splash ".
std::string to_string(const WindowStep& step) {
  return fmt::format("{} {} {}", step.kind == WindowStep::Kind::shown ? "shown" : "loaded",
                     step.label, step.url);
}

namespace {

// The label hangs on the web view, not on its window. An empty string stands for no label, and
// callers use it to pass over views that carry none.
std::string label_of(GObject* object) {
  auto* label = static_cast<const char*>(g_object_get_data(object, "vessa-label"));
  return label ? label : "";
}

// Depth first, the first view wins. The view is borrowed from the widget tree; only the list of
// children belongs to this function.
WebKitWebView* view_in(GtkWidget* widget) {
  // Tested before the container check because a web view is itself a container and must not be
  // searched for children.
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  WebKitWebView* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* c = children; c && !found; c = c->next) found = view_in(GTK_WIDGET(c->data));
  g_list_free(children);
  return found;
}

// The shell's window labelled `label` (mapped ones first) and its web view.
std::pair<GtkWidget*, WebKitWebView*> find_window(const std::string& label) {
  std::pair<GtkWidget*, WebKitWebView*> best{nullptr, nullptr};
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next) {
    GtkWidget* widget = GTK_WIDGET(w->data);
    WebKitWebView* view = view_in(widget);
    if (!view || label_of(G_OBJECT(view)) != label) continue;
    // An unmapped window is taken only while nothing is held, a mapped one replaces whatever is
    // held. With hidden, mapped, hidden in the list, the mapped one is returned. Window and view
    // are set together, so either both are null or neither is.
    if (!best.first || gtk_widget_get_mapped(widget)) best = {widget, view};
  }
  g_list_free(windows);
  return best;
}

// An async function run in a view's page answers once its promise settles, and a promise of a
// document the view has left may never settle: that document is suspended or dropped, and when
// another view keeps its web process alive (pages of one domain share one) no reply comes at all.
// So the call is answered as failed once the view commits another page; a reply that still comes
// later is read and dropped.
struct PageCall {
  using Reply = std::function<void(WebKitWebView*, GAsyncResult*)>;
  using Gone = std::function<void(std::string)>;
  // One of `reply` and `gone` runs, never both: whoever gets true from take() may call its own. A
  // `reply` must finish the asynchronous call and release the value it gets.
  Reply reply;
  Gone gone;
  WebKitWebView* view = nullptr;
  // Id of the "load-changed" handler; 0 once it has been dropped.
  gulong moved_on = 0;
  bool answered = false;

  // Stops listening for the view's next page; the first answer wins.
  bool take() {
    // Both paths run on the GTK thread, so a plain flag is enough to settle which came first.
    if (answered) return false;
    answered = true;
    if (moved_on && g_signal_handler_is_connected(view, moved_on))
      g_signal_handler_disconnect(view, moved_on);
    moved_on = 0;
    return true;
  }
};

void call_in_page(WebKitWebView* view, const char* body, GVariant* arguments, PageCall::Reply reply,
                  PageCall::Gone gone) {
  // Two heap-held shared pointers keep the call alive, one owned by the signal handler and one by
  // the script's callback. Each is freed by its own side, so the call outlives whichever ends
  // first.
  auto call = std::make_shared<PageCall>();
  call->reply = std::move(reply);
  call->gone = std::move(gone);
  call->view = view;
  call->moved_on = g_signal_connect_data(
      view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        // Until the commit the old document is still in place and can still answer, so the earlier
        // load events are ignored.
        if (event != WEBKIT_LOAD_COMMITTED) return;
        // A copy: taking the call disconnects this handler, which frees `data`.
        std::shared_ptr<PageCall> call = *static_cast<std::shared_ptr<PageCall>*>(data);
        if (call->take()) call->gone("the window went on to another page first");
      }),
      new std::shared_ptr<PageCall>(call),
      [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<PageCall>*>(data); },
      GConnectFlags(0));
  // The length -1 means a null-terminated body. The null world name selects the page's own script
  // world, so scripts see the globals the page has set.
  webkit_web_view_call_async_javascript_function(
      view, body, -1, arguments, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Frees the heap-held pointer on each way out of the callback, the late reply included.
        std::unique_ptr<std::shared_ptr<PageCall>> held(
            static_cast<std::shared_ptr<PageCall>*>(data));
        std::shared_ptr<PageCall> call = *held;
        if (call->take()) return call->reply(WEBKIT_WEB_VIEW(source), result);
        // The result is collected even though nobody wants it, since the value it holds would leak
        // otherwise; the null error pointer discards a failure.
        JSCValue* late = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, nullptr);
        if (late) g_object_unref(late);
      },
      new std::shared_ptr<PageCall>(call));
}

}  // namespace

// Emission hooks hear a signal from every instance of a type, so windows created after the
// installation are covered without connecting to each. Returning TRUE keeps a hook installed,
// which is why the uninteresting cases return it too.
struct WindowRecordHooks {
  static gboolean on_map(GSignalInvocationHint*, guint, const GValue* values, gpointer data) {
    GObject* object = G_OBJECT(g_value_get_object(&values[0]));
    // "map" is emitted for each widget, children included. Counting windows alone gives one step
    // per mapped window instead of one for each widget inside it.
    if (!GTK_IS_WINDOW(object)) return TRUE;
    WebKitWebView* view = view_in(GTK_WIDGET(object));
    if (!view) return TRUE;
    const char* uri = webkit_web_view_get_uri(view);
    // The url is empty when the window is mapped before its view has been given a page.
    static_cast<WindowRecord*>(data)->add(
        {WindowStep::Kind::shown, label_of(G_OBJECT(view)), uri ? uri : ""});
    return TRUE;
  }
  static gboolean on_load(GSignalInvocationHint*, guint, const GValue* values, gpointer data) {
    GObject* object = G_OBJECT(g_value_get_object(&values[0]));
    if (!WEBKIT_IS_WEB_VIEW(object) ||
        static_cast<WebKitLoadEvent>(g_value_get_enum(&values[1])) != WEBKIT_LOAD_FINISHED)
      return TRUE;
    const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(object));
    static_cast<WindowRecord*>(data)->add(
        {WindowStep::Kind::loaded, label_of(object), uri ? uri : ""});
    return TRUE;
  }
};

// Runs on the GTK thread. The hooks keep a plain pointer to this record, so it must stay in place
// until its destructor removes them.
void WindowRecord::install() {
  gtk::gtk_thread.check();
  // A signal is known once its class is.
  g_type_class_unref(g_type_class_ref(WEBKIT_TYPE_WEB_VIEW));
  // Looking up a signal of a class that has not been initialised gives 0, and no hook could then
  // be added.
  map_signal_ = g_signal_lookup("map", GTK_TYPE_WIDGET);
  map_hook_ = g_signal_add_emission_hook(map_signal_, 0, &WindowRecordHooks::on_map, this, nullptr);
  load_signal_ = g_signal_lookup("load-changed", WEBKIT_TYPE_WEB_VIEW);
  load_hook_ =
      g_signal_add_emission_hook(load_signal_, 0, &WindowRecordHooks::on_load, this, nullptr);
}

WindowRecord::~WindowRecord() {
  // A zero id means install() never ran, as in a test whose backend was not made; there is nothing
  // to remove then.
  if (map_hook_) g_signal_remove_emission_hook(map_signal_, map_hook_);
  if (load_hook_) g_signal_remove_emission_hook(load_signal_, load_hook_);
}

// Replaces the earlier listener. Steps already recorded are not replayed to the new one.
void WindowRecord::on_step(std::function<void(const WindowStep&)> listener) {
  std::lock_guard guard(lock_);
  listener_ = std::move(listener);
}

void WindowRecord::add(WindowStep step) {
  std::function<void(const WindowStep&)> listener;
  {
    std::lock_guard guard(lock_);
    steps_.push_back(step);
    // Copied under the lock and called outside it, so that a listener may call steps() or
    // on_step() without deadlocking. The step is stored first, so the listener already finds it in
    // steps().
    listener = listener_;
  }
  if (listener) listener(step);
}

// Returns a copy, which the caller can walk while further steps arrive.
std::vector<WindowStep> WindowRecord::steps() const {
  std::lock_guard guard(lock_);
  return steps_;
}

// Runs on the GTK thread and returns at once; `done` is called later, or immediately if there is
// no such window. The script must be an expression, since it is placed in parentheses: "click(),
// true" becomes "await (click(), true)" and answers true, while a statement would be a syntax
// error.
void evaluate_in_window_then(const std::string& label, const std::string& script,
                             std::function<void(Result<nlohmann::json>)> done) {
  gtk::gtk_thread.check();
  auto [window, view] = find_window(label);
  if (!view) return done(fail(fmt::format("no window labelled {}", label)));
  // Shared because the reply and the page-change callback both need it, though only one of them
  // will call it.
  auto answer = std::make_shared<std::function<void(Result<nlohmann::json>)>>(std::move(done));
  // A promise is waited for: the script is the body of an async function.
  std::string body = fmt::format("return JSON.stringify(await ({}));", script);
  call_in_page(
      view, body.c_str(), nullptr,
      [answer](WebKitWebView* answered, GAsyncResult* result) {
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(answered, result, &error);
        if (!value) {
          std::string message = error ? error->message : "the script failed";
          if (error) g_error_free(error);
          return (*answer)(fail(message));
        }
        // JSON.stringify gives undefined, not a string, for a script whose value is undefined; the
        // answer then stays null and counts as a success.
        Result<nlohmann::json> out = nlohmann::json(nullptr);
        if (jsc_value_is_string(value)) {
          gchar* text = jsc_value_to_string(value);
          // With exceptions switched off, unreadable text becomes a discarded value instead of an
          // exception thrown through WebKit's C callback.
          out = nlohmann::json::parse(text, nullptr, false);
          g_free(text);
        }
        g_object_unref(value);
        (*answer)(std::move(out));
      },
      [answer](std::string why) { (*answer)(fail(std::move(why))); });
}

// Lists mapped and unmapped windows alike, so a hidden window counts as open. Windows with no web
// view or no label are left out.
Result<std::vector<OpenWindow>> open_windows() {
  return gtk::call_on_ui([]() -> Result<std::vector<OpenWindow>> {
    std::vector<OpenWindow> open;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
      WebKitWebView* view = view_in(GTK_WIDGET(w->data));
      if (!view || label_of(G_OBJECT(view)).empty()) continue;
      const char* uri = webkit_web_view_get_uri(view);
      open.push_back({label_of(G_OBJECT(view)), uri ? uri : ""});
    }
    g_list_free(windows);
    return open;
  });
}

Result<nlohmann::json> evaluate_in_window(const std::string& label, const std::string& script) {
  // The label and script are captured by value because the function runs on the GTK thread.
  auto answered = gtk::answer_on_ui<Result<nlohmann::json>>(
      [label, script](std::function<void(Result<nlohmann::json>)> answer) {
        evaluate_in_window_then(label, script, std::move(answer));
      });
  // There are two layers of failure: the outer one means no answer was obtained from the GTK
  // thread, the inner one is the script's own and is passed on unchanged.
  if (!answered) return fail(answered.error());
  return std::move(*answered);
}

// Hears the next unmapping of any labelled window, once. The hook is independent of a WindowRecord
// and owns `done`, which is freed when the hook goes.
void when_unmapped(std::function<void(const std::string& label)> done) {
  gtk::gtk_thread.check();
  using Done = std::function<void(const std::string&)>;
  g_signal_add_emission_hook(
      g_signal_lookup("unmap", GTK_TYPE_WIDGET), 0,
      [](GSignalInvocationHint*, guint, const GValue* values, gpointer data) -> gboolean {
        GObject* object = G_OBJECT(g_value_get_object(&values[0]));
        if (!GTK_IS_WINDOW(object)) return TRUE;
        WebKitWebView* view = view_in(GTK_WIDGET(object));
        // Returning TRUE here keeps waiting, so an unlabelled window does not use up the single
        // call.
        if (!view || label_of(G_OBJECT(view)).empty()) return TRUE;
        (*static_cast<Done*>(data))(label_of(G_OBJECT(view)));
        return FALSE;  // heard once: the hook goes
      },
      new Done(std::move(done)), [](gpointer data) { delete static_cast<Done*>(data); });
}

Status start_in_window(const std::string& label, const std::string& script) {
  gtk::gtk_thread.check();
  auto [window, view] = find_window(label);
  if (!view) return fail(fmt::format("no window labelled {}", label));
  // No callback is given: success means the script was handed to the page, not that it ran or
  // ended well. This lets a caller start a long-running script without waiting for it.
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
  return ok();
}

namespace {

// Waits, in the page, for the animations that end (CSS transitions and animations, Web
// Animations) and for two frames after them; a page that keeps animating is taken at the limit.
// Answers the document's title.
constexpr const char* kSettleScript = R"js(
const deadline = performance.now() + limit;
const timeLeft = () => new Promise((r) => setTimeout(r, Math.max(0, deadline - performance.now())));
for (;;) {
  const running = document.getAnimations().filter((a) => {
    const timing = a.effect && a.effect.getComputedTiming();
    return a.playState === 'running' && timing && Number.isFinite(timing.endTime);
  });
  if (running.length === 0 || performance.now() >= deadline) break;
  await Promise.race([Promise.all(running.map((a) => a.finished.catch(() => null))), timeLeft()]);
}
await Promise.race([
  new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))),
  timeLeft(),
]);
return document.title;
)js";

// What a picture carries from stage to stage. The url is the one at the time of the request and is
// compared again once the snapshot exists.
struct PendingPicture {
  // Asked for only once there is a picture to write, so a failed attempt never calls it.
  std::function<std::filesystem::path()> png_path;
  std::string url;
  std::string title;
  std::function<void(Result<Picture>)> done;
};

void snapshot_taken(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes back the ownership that page_settled released into the C callback, so each return below
  // frees the request.
  std::unique_ptr<PendingPicture> pending(static_cast<PendingPicture*>(data));
  auto* view = WEBKIT_WEB_VIEW(source);
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(view, result, &error);
  if (!surface) {
    std::string message = error ? error->message : "no picture";
    if (error) g_error_free(error);
    return pending->done(fail(fmt::format("the page gave no picture: {}", message)));
  }
  const char* uri = webkit_web_view_get_uri(view);
  // The snapshot is taken asynchronously after the script has answered, and the view may have
  // moved on in between; the call's own page-change handler is gone by then.
  if (pending->url != (uri ? uri : "")) {
    cairo_surface_destroy(surface);
    return pending->done(fail("the window went on to another page first"));
  }
  std::filesystem::path png = pending->png_path();
  cairo_status_t written = cairo_surface_write_to_png(surface, png.c_str());
  cairo_surface_destroy(surface);
  if (written != CAIRO_STATUS_SUCCESS) {
    return pending->done(fail(
        fmt::format("{} could not be written: {}", png.string(), cairo_status_to_string(written))));
  }
  pending->done(Picture{std::move(png), pending->url, pending->title});
}

// Second stage: takes over the request, stores the title and starts the snapshot. A script failure
// ends the chain here.
void page_settled(WebKitWebView* view, GAsyncResult* result,
                  std::unique_ptr<PendingPicture> pending) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(view, result, &error);
  if (!value) {
    std::string message = error ? error->message : "the page did not settle";
    if (error) g_error_free(error);
    return pending->done(fail(message));
  }
  if (jsc_value_is_string(value)) {
    gchar* title = jsc_value_to_string(value);
    pending->title = title;
    g_free(title);
  }
  g_object_unref(value);
  // Only the part of the page visible in the view is pictured. release() hands the request to
  // snapshot_taken, which becomes its sole owner.
  webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                               nullptr, &snapshot_taken, pending.release());
}

}  // namespace

// Runs on the GTK thread and answers through `done`. The limit bounds the wait inside the page, in
// milliseconds: with 500, a page still animating after half a second is pictured as it is.
void picture_window_when_settled(const std::string& label, unsigned settle_limit_ms,
                                 std::function<std::filesystem::path()> png_path,
                                 std::function<void(Result<Picture>)> done) {
  gtk::gtk_thread.check();
  auto [window, view] = find_window(label);
  // find_window prefers mapped windows, so an unmapped result means that no window with this label
  // is on screen.
  if (!window || !gtk_widget_get_mapped(window))
    return done(fail(fmt::format("no window labelled {} is shown", label)));
  const char* uri = webkit_web_view_get_uri(view);
  // std::function needs copyable callbacks and a unique_ptr cannot be copied, so both callbacks
  // share a holder. The one that runs moves the request out or answers through it.
  auto pending = std::make_shared<std::unique_ptr<PendingPicture>>(std::make_unique<PendingPicture>(
      PendingPicture{std::move(png_path), uri ? uri : "", "", std::move(done)}));
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  // The key becomes the name of an argument of the script's function, so it must match the `limit`
  // that the script reads.
  g_variant_dict_insert(&arguments, "limit", "u", settle_limit_ms);
  // A window that goes on to another page before this one settled has its successor pictured.
  call_in_page(
      view, kSettleScript, g_variant_dict_end(&arguments),
      [pending](WebKitWebView* settled, GAsyncResult* result) {
        page_settled(settled, result, std::move(*pending));
      },
      [pending](std::string why) { (*pending)->done(fail(std::move(why))); });
}

}  // namespace vessa::test::local
