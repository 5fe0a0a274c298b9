#include "framework/gtk/web_window.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "base/json.hpp"
#include "base/uuid.hpp"
#include "framework/gtk/gobject_ref.hpp"
#include "framework/gtk/monitors.hpp"
#include "framework/gtk/ui_thread.hpp"
#include "framework/gtk/web_context.hpp"
#include "url/url.hpp"

namespace vessa::framework::gtk {

using nlohmann::json;

namespace {

constexpr const char* kHandlerName = "vessa";

// GTK sizes and positions are whole logical pixels. Callers judge their numbers first; this is
// the last line: a number outside the int range (converting it is undefined) is the nearest end
// of the range, and NaN is `if_nan`.
int pixels(double logical, int if_nan = 0) {
  if (std::isnan(logical)) return if_nan;
  return static_cast<int>(std::clamp(logical, static_cast<double>(std::numeric_limits<int>::min()),
                                     static_cast<double>(std::numeric_limits<int>::max())));
}

// WebKit throttles a hidden page's timers and suspends its animations; a window that wants its
// page to run on while hidden turns both off. WebKitGTK names these features from 2.42 on; an
// older one keeps its defaults.
void keep_running_while_hidden(WebKitSettings* settings) {
#if WEBKIT_CHECK_VERSION(2, 42, 0)
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    const std::string_view id = webkit_feature_get_identifier(feature);
    if (id == "HiddenPageDOMTimerThrottling" || id == "HiddenPageCSSAnimationSuspension") {
      webkit_settings_set_feature_enabled(settings, feature, FALSE);
    }
  }
  webkit_feature_list_unref(features);
#else
  (void)settings;
#endif
}

// A document's channel secret, or the random source's error.
Result<std::string> fresh_secret() {
  unsigned char bytes[16];
  if (auto drawn = base::secure_random_bytes(bytes, sizeof bytes); !drawn)
    return fail(drawn.error());
  std::string hex;
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

// Answers a page's message through WebKit's reply object. The page interface unwraps the
// envelope, so values and errors of any JSON shape travel both ways.
class MessageReply final : public Reply {
 public:
  MessageReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(GObjectRef<JSCContext>::retain(context)) {}
  ~MessageReply() override {
    if (!done_.exchange(true)) send(json{{"err", "the command was dropped without an answer"}});
  }
  // The first answer wins; later ones are ignored.
  void answer(Answer answer) override {
    if (done_.exchange(true)) return;
    if (answer)
      send(json{{"ok", std::move(*answer)}});
    else
      send(json{{"err", std::move(answer.error())}});
  }

 private:
  void send(json envelope) {
    auto text = std::make_shared<std::string>(
        base::json::page_text(envelope, json::error_handler_t::replace));
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* held = context_.release();
    auto deliver = [reply, held, text] {
      auto context = GObjectRef<JSCContext>::adopt(held);
      auto value = GObjectRef<JSCValue>::adopt(jsc_value_new_string(context.get(), text->c_str()));
      webkit_script_message_reply_return_value(reply, value.get());
      webkit_script_message_reply_unref(reply);
    };
    if (on_ui_thread())
      deliver();
    else
      post_to_ui(deliver);
  }

  WebKitScriptMessageReply* reply_;
  GObjectRef<JSCContext> context_;
  std::atomic<bool> done_{false};
};

void refuse(WebKitScriptMessageReply* reply, const char* why) {
  webkit_script_message_reply_return_error_message(reply, why);
}

}  // namespace

// Every window of the process gets a generation of its own, so a late event of a closed window
// is never taken for one of a new window with the same label.
std::atomic<std::uint64_t> last_generation{0};

struct WebWindow::Impl : std::enable_shared_from_this<WebWindow::Impl> {
  std::string label;
  std::uint64_t generation = 0;
  bool minimizable = true;
  bool maximizable = true;
  // Whether the window is kept above: what was asked last, replaced by what the window manager
  // reports (without a window manager nothing is reported and the request stands).
  bool keep_above = false;
  // The cursor asked for: hidden over the window's surface and the web view's own.
  bool cursor_hidden = false;
  bool closable = true;
  bool inspector_open = false;  // what a page asked for last
  std::string page_script;
  std::string initialization_script;
  BackendEvents events;
  // The toplevel and its view belong to GTK (the view to the window, the window to GTK's list of
  // toplevels) until the window is destroyed; the content manager is ours.
  GtkWidget* window GUARDED_BY(gtk_thread) = nullptr;
  WebKitWebView* view GUARDED_BY(gtk_thread) = nullptr;
  GObjectRef<WebKitUserContentManager> content;
  // Every handler given this Impl: gone with it, or with the window, whichever goes first.
  std::vector<std::unique_ptr<SignalConnection>> signals;
  // The secret held by the current top document, and the one the next document will get. The
  // document's number and URL are bound to its secret when it commits: a call is judged as the
  // document that holds the secret, whatever the view reports while a navigation is pending.
  std::string current_secret;
  std::string next_secret;
  std::uint64_t document GUARDED_BY(gtk_thread) = 0;
  std::string document_url;
  std::shared_ptr<Impl> keep_alive;  // held while the GTK window exists
  // Rounded corners a native-window hook asked for: the toplevel's shape follows its size.
  double corner_radius = 0;
  bool clip_corners = false;
  bool shape_follows_size = false;

  // Puts the asked cursor on the toplevel's surface and on the web view's own.
  void apply_cursor() REQUIRES(gtk_thread) {
    auto blank = GObjectRef<GdkCursor>::adopt(
        cursor_hidden ? gdk_cursor_new_for_display(gtk_widget_get_display(window), GDK_BLANK_CURSOR)
                      : nullptr);
    for (GtkWidget* widget : {window, GTK_WIDGET(view)}) {
      if (GdkWindow* gdk = widget ? gtk_widget_get_window(widget) : nullptr)
        gdk_window_set_cursor(gdk, blank.get());
    }
  }

  void connect(gpointer instance, const char* signal, GCallback handler) {
    signals.push_back(std::make_unique<SignalConnection>(instance, signal, handler, this));
  }
  // What a handler that calls out to the application holds for the length of its call: the
  // application may close and let go of the window from inside it, and the window's state (its
  // event functions among it) must outlive the signal being delivered.
  static std::shared_ptr<Impl> held(gpointer data) {
    return static_cast<Impl*>(data)->shared_from_this();
  }

  // The toplevel's shape: its allocation less the outside of each rounded corner, row by row
  // (X11 shapes are pixel masks). Without clipping the whole rectangle is kept.
  void apply_shape() REQUIRES(gtk_thread) {
    if (!window || !gtk_widget_get_realized(window)) return;
    const int width = gtk_widget_get_allocated_width(window);
    const int height = gtk_widget_get_allocated_height(window);
    if (!clip_corners || corner_radius <= 0 || width <= 0 || height <= 0) {
      gtk_widget_shape_combine_region(window, nullptr);
      return;
    }
    const double r = std::min({corner_radius, width / 2.0, height / 2.0});
    cairo_region_t* region = cairo_region_create();
    for (int row = 0; row < height; ++row) {
      // Distance from the nearest horizontal edge, measured at the row's middle.
      const double from_edge = std::min(row, height - 1 - row) + 0.5;
      int inset = 0;
      if (from_edge < r) {
        const double dy = r - from_edge;
        inset = static_cast<int>(std::ceil(r - std::sqrt(r * r - dy * dy)));
      }
      const cairo_rectangle_int_t line{inset, row, width - 2 * inset, 1};
      if (line.width > 0) cairo_region_union_rectangle(region, &line);
    }
    gtk_widget_shape_combine_region(window, region);
    cairo_region_destroy(region);
  }
  static void on_size_allocate(GtkWidget*, GdkRectangle*, gpointer data) {
    gtk_thread.check();
    static_cast<Impl*>(data)->apply_shape();
  }

  void install_scripts() {
    webkit_user_content_manager_remove_all_scripts(content.get());
    auto add = [&](const std::string& source) {
      WebKitUserScript* script =
          webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content.get(), script);
      webkit_user_script_unref(script);
    };
    add(channel_script(next_secret));
    if (!page_script.empty()) add(page_script);
    if (!initialization_script.empty()) add(initialization_script);
  }

  // A document is created with the scripts installed when it commits. From then on only its
  // secret opens the channel, and the next document gets a fresh one.
  // The view hears of the commit after the web process made the document, and the document takes
  // its scripts only when its markup reaches the root element: on a busy machine or behind a slow
  // server the next document's scripts, sent at the commit, get there first (see
  // `adopt_next_secret`).
  void rotate_secret() REQUIRES(gtk_thread) {
    ++document;
    document_url = current_url();
    take_next_secret();
  }

  // A call holding the next document's secret comes from the current document, given those
  // scripts after its commit: a later document's calls travel behind its own commit, which
  // rotates first. The current document keeps its number and URL, and the next one gets a fresh
  // secret again.
  void adopt_next_secret(const std::string& secret) REQUIRES(gtk_thread) {
    if (document == 0 || next_secret.empty() || secret != next_secret) return;
    take_next_secret();
  }

  // The current document's secret becomes the one the next document was to get. Without
  // randomness the next document gets no secret: an empty one opens nothing, so its calls are
  // refused rather than guarded by a guessable value.
  void take_next_secret() REQUIRES(gtk_thread) {
    current_secret = next_secret;
    next_secret = fresh_secret().value_or("");
    install_scripts();
  }

  // The view's URL also changes when the document moves itself within its origin (history API,
  // fragment); that is still the same document. A change to another origin is a navigation not
  // committed yet and leaves the document's URL alone.
  static void on_uri_changed(WebKitWebView*, GParamSpec*, gpointer data) {
    gtk_thread.check();
    auto* self = static_cast<Impl*>(data);
    if (self->document == 0) return;
    std::string now = self->current_url();
    auto before = url::Url::parse(self->document_url);
    auto after = url::Url::parse(now);
    if (before && after && before->origin() != "null" && before->origin() == after->origin())
      self->document_url = std::move(now);
  }

  std::string current_url() const REQUIRES(gtk_thread) {
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    return uri ? uri : "";
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer data) {
    gtk_thread.check();
    auto self = held(data);
    // The envelope is an object of two strings, read as the engine holds them: the call inside,
    // which can be tens of MiB, is the framework's to read, off the loop when it is long.
    auto member = [value](const char* key) -> std::optional<std::string> {
      if (!jsc_value_is_object(value)) return std::nullopt;
      auto found = GObjectRef<JSCValue>::adopt(jsc_value_object_get_property(value, key));
      if (!found || !jsc_value_is_string(found.get())) return std::nullopt;
      char* raw = jsc_value_to_string(found.get());
      std::string text = raw ? raw : "";
      g_free(raw);
      return text;
    };
    const auto secret = member("s");
    if (secret && !self->current_secret.empty() && *secret != self->current_secret)
      self->adopt_next_secret(*secret);
    if (!secret || self->current_secret.empty() || *secret != self->current_secret) {
      refuse(reply, "command refused: not a call from the page interface");
      return TRUE;
    }
    const auto call = member("m");
    if (!call) {
      refuse(reply, "command refused: not a call from the page interface");
      return TRUE;
    }
    // Unanswered (nobody listens any more), the reply answers for itself when it goes.
    auto answer = std::make_shared<MessageReply>(reply, jsc_value_get_context(value));
    if (!self->events.on_page_message) return TRUE;
    try {
      // Only the top document holds the secret.
      self->events.on_page_message(self->label, self->document_url, /*top_frame=*/true,
                                   self->document, *call, answer);
    } catch (const std::exception& e) {
      answer->answer(tl::unexpected(json(std::string(e.what()))));
    }
    return TRUE;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    gtk_thread.check();
    auto self = held(data);
    if (event == WEBKIT_LOAD_COMMITTED) self->rotate_secret();
    if (event == WEBKIT_LOAD_FINISHED) page_loaded();
    if (!self->events.on_page_load) return;
    if (event == WEBKIT_LOAD_STARTED)
      self->events.on_page_load(self->label, LoadStage::started, self->current_url());
    if (event == WEBKIT_LOAD_FINISHED)
      self->events.on_page_load(self->label, LoadStage::finished, self->current_url());
  }

  void window_event(WindowEventKind kind) const {
    if (events.on_window_event) events.on_window_event(WindowEvent{label, kind, generation});
  }
  // The window manager's functions exist once the window has its X window: without minimise or
  // maximise the manager offers neither button nor action.
  static void on_realize(GtkWidget*, gpointer data) {
    gtk_thread.check();
    auto* self = static_cast<Impl*>(data);
    self->apply_functions();
    if (self->cursor_hidden) self->apply_cursor();
  }
  // The functions offered, once the window has its X window (closing too: GTK states it only
  // when the window is realised, never when it changes later).
  void apply_functions() REQUIRES(gtk_thread) {
    if (minimizable && maximizable && closable) return;
    GdkWindow* gdk = window ? gtk_widget_get_window(window) : nullptr;
    if (!gdk) return;
    // With GDK_FUNC_ALL the other bits name the functions taken away.
    int functions = GDK_FUNC_ALL;
    if (!minimizable) functions |= GDK_FUNC_MINIMIZE;
    if (!maximizable) functions |= GDK_FUNC_MAXIMIZE;
    if (!closable) functions |= GDK_FUNC_CLOSE;
    gdk_window_set_functions(gdk, static_cast<GdkWMFunction>(functions));
  }
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    gtk_thread.check();
    auto* self = static_cast<Impl*>(data);
    if (event->changed_mask & GDK_WINDOW_STATE_ABOVE)
      self->keep_above = (event->new_window_state & GDK_WINDOW_STATE_ABOVE) != 0;
    return FALSE;
  }
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    held(data)->window_event(WindowEventKind::focused);
    return FALSE;
  }
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    held(data)->window_event(WindowEventKind::blurred);
    return FALSE;
  }
  // Answering TRUE keeps the window: the application held the close back.
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    gtk_thread.check();
    auto self = held(data);
    if (self->events.on_close_requested) {
      return self->events.on_close_requested(
                 WindowEvent{self->label, WindowEventKind::close_requested, self->generation})
                 ? TRUE
                 : FALSE;
    }
    self->window_event(WindowEventKind::close_requested);
    return FALSE;
  }
  static void on_destroy(GtkWidget*, gpointer data) {
    gtk_thread.check();
    auto self = held(data);
    self->signals.clear();
    self->window = nullptr;
    self->view = nullptr;
    self->content.reset();
    auto hold = std::move(self->keep_alive);
    self->window_event(WindowEventKind::destroyed);
  }
};

Result<std::unique_ptr<WebWindow>> WebWindow::create(const WindowOptions& s, const std::string& url,
                                                     const std::string& page_script,
                                                     BackendEvents events) {
  if (!toolkit_ready()) return fail("the toolkit is not initialised");
  gtk_thread.check();
  auto window = std::unique_ptr<WebWindow>(new WebWindow(s.label));
  auto impl = std::make_shared<Impl>();
  impl->label = s.label;
  impl->generation = ++last_generation;
  impl->minimizable = s.minimizable;
  impl->maximizable = s.maximizable;
  impl->keep_above = s.always_on_top;
  impl->page_script = page_script;
  impl->initialization_script = s.initialization_script;
  impl->events = std::move(events);

  impl->content = GObjectRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  impl->connect(impl->content.get(),
                (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                G_CALLBACK(Impl::on_message));
  webkit_user_content_manager_register_script_message_handler_with_reply(impl->content.get(),
                                                                         kHandlerName, nullptr);
  auto secret = fresh_secret();
  if (!secret) return fail(fmt::format("cannot open the page channel: {}", secret.error()));
  impl->next_secret = std::move(*secret);
  impl->install_scripts();

  auto settings = GObjectRef<WebKitSettings>::adopt(webkit_settings_new());
  // A page restored from the back-forward cache would keep an old secret.
  g_object_set(settings.get(), "enable-page-cache", FALSE, nullptr);
  webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
  if (!s.user_agent.empty()) webkit_settings_set_user_agent(settings.get(), s.user_agent.c_str());
  if (!s.background_throttling) keep_running_while_hidden(settings.get());
  prepare_view_settings(settings.get(), url);

  // A view of a page's domain lends its web process; the view keeps its own content manager
  // (its page channel) and settings, only the context and the process come from the peer.
  WebKitWebView* peer = s.own_web_process ? nullptr : process_peer(url);
  // A related view brings its context: WebKit refuses both at once (a critical warning).
  impl->view = WEBKIT_WEB_VIEW(
      peer
          ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", peer, "user-content-manager",
                         impl->content.get(), "settings", settings.get(), nullptr)
          : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(), "user-content-manager",
                         impl->content.get(), "settings", settings.get(), nullptr));
  settings.reset();
  if (!s.own_web_process) offer_process(impl->view);
  follow_page_kind(impl->view);
  g_object_set_data_full(G_OBJECT(impl->view), "vessa-label", g_strdup(impl->label.c_str()),
                         g_free);
  impl->connect(impl->view, "load-changed", G_CALLBACK(Impl::on_load_changed));
  impl->connect(impl->view, "notify::uri", G_CALLBACK(Impl::on_uri_changed));

  impl->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // What a panel attached to this window finds it by.
  g_object_set_data_full(G_OBJECT(impl->window), "vessa-label", g_strdup(impl->label.c_str()),
                         g_free);
  GtkWindow* w = GTK_WINDOW(impl->window);
  gtk_window_set_title(w, s.title.c_str());
  gtk_window_set_default_size(w, pixels(s.width), pixels(s.height));
  gtk_window_set_decorated(w, s.decorations);
  gtk_window_set_resizable(w, s.resizable);
  gtk_window_set_keep_above(w, s.always_on_top);
  if (s.centered)
    gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  else if (s.position)
    gtk_window_move(w, pixels(s.position->first), pixels(s.position->second));
  gtk_window_set_skip_taskbar_hint(w, s.skip_taskbar);
  gtk_window_set_accept_focus(w, TRUE);
  gtk_window_set_focus_on_map(w, s.focused);
  if (s.min_size || s.max_size) {
    GdkGeometry geometry{};
    int mask = 0;
    if (s.min_size) {
      geometry.min_width = pixels(s.min_size->first);
      geometry.min_height = pixels(s.min_size->second);
      mask |= GDK_HINT_MIN_SIZE;
    }
    if (s.max_size) {
      geometry.max_width = pixels(s.max_size->first);
      geometry.max_height = pixels(s.max_size->second);
      mask |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(w, nullptr, &geometry, static_cast<GdkWindowHints>(mask));
  }
  if (s.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(impl->window);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen))
      gtk_widget_set_visual(impl->window, rgba);
    gtk_widget_set_app_paintable(impl->window, TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(impl->view, &clear);
  } else if (s.background_rgba) {
    std::uint32_t c = *s.background_rgba;
    GdkRGBA colour{((c >> 24) & 0xff) / 255.0, ((c >> 16) & 0xff) / 255.0,
                   ((c >> 8) & 0xff) / 255.0, (c & 0xff) / 255.0};
    webkit_web_view_set_background_color(impl->view, &colour);
    // The window's own background too: it shows before the page paints and around it.
    auto css = GObjectRef<GtkCssProvider>::adopt(gtk_css_provider_new());
    std::string rule =
        fmt::format("window {{ background-color: rgba({}, {}, {}, {:.4f}); }}", (c >> 24) & 0xff,
                    (c >> 16) & 0xff, (c >> 8) & 0xff, (c & 0xff) / 255.0);
    gtk_css_provider_load_from_data(css.get(), rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(impl->window),
                                   GTK_STYLE_PROVIDER(css.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  gtk_container_add(GTK_CONTAINER(impl->window), GTK_WIDGET(impl->view));
  impl->connect(impl->window, "focus-in-event", G_CALLBACK(Impl::on_focus_in));
  impl->connect(impl->window, "focus-out-event", G_CALLBACK(Impl::on_focus_out));
  impl->connect(impl->window, "delete-event", G_CALLBACK(Impl::on_delete));
  impl->connect(impl->window, "destroy", G_CALLBACK(Impl::on_destroy));
  impl->connect(impl->window, "realize", G_CALLBACK(Impl::on_realize));
  impl->connect(impl->window, "window-state-event", G_CALLBACK(Impl::on_window_state));
  impl->keep_alive = impl;
  gtk_widget_show(GTK_WIDGET(impl->view));
  if (s.visible) gtk_widget_show(impl->window);
  if (!url.empty()) webkit_web_view_load_uri(impl->view, url.c_str());
  window->impl_ = impl;
  return window;
}

WebWindow::~WebWindow() = default;

std::uint64_t WebWindow::generation() const {
  return impl_->generation;
}

namespace {
Status closed(const std::string& label) {
  return fail(fmt::format("window {} is closed", label));
}
}  // namespace

Status WebWindow::show() {
  gtk_thread.check();
  if (!impl_->window) return closed(label_);
  gtk_widget_show(impl_->window);
  return ok();
}

Status WebWindow::hide() {
  gtk_thread.check();
  if (!impl_->window) return closed(label_);
  gtk_widget_hide(impl_->window);
  return ok();
}

Status WebWindow::focus() {
  gtk_thread.check();
  if (!impl_->window) return closed(label_);
  // Focusing shows nothing: a hidden window only keeps its page as the focus for when it is
  // shown; presenting one would map it.
  if (gtk_widget_get_visible(impl_->window)) gtk_window_present(GTK_WINDOW(impl_->window));
  gtk_widget_grab_focus(GTK_WIDGET(impl_->view));
  return ok();
}

Result<bool> WebWindow::is_focused() {
  gtk_thread.check();
  if (!impl_->window) return fail(closed(label_).error());
  return gtk_window_is_active(GTK_WINDOW(impl_->window)) != FALSE;
}

namespace {

// The GTK toplevel as a native-window hook sees it: its child is the content view, and the
// "layer" is the toplevel's shape (GTK composites every widget already, so wanting a layer asks
// for nothing more).
class ToplevelNative final : public NativeWindow, NativeView, NativeLayer {
 public:
  explicit ToplevelNative(std::shared_ptr<WebWindow::Impl> impl) : impl_(std::move(impl)) {}
  NativeView* content_view() override;
  void set_wants_layer(bool) override {}
  NativeLayer* layer() override { return this; }
  void set_corner_radius(double radius) override;
  void set_masks_to_bounds(bool masks) override;

 private:
  std::shared_ptr<WebWindow::Impl> impl_;
};

}  // namespace

NativeView* ToplevelNative::content_view() {
  gtk_thread.check();
  return impl_->window && gtk_bin_get_child(GTK_BIN(impl_->window)) ? this : nullptr;
}
void ToplevelNative::set_corner_radius(double radius) {
  gtk_thread.check();
  impl_->corner_radius = radius;
  impl_->apply_shape();
}
void ToplevelNative::set_masks_to_bounds(bool masks) {
  gtk_thread.check();
  impl_->clip_corners = masks;
  if (masks && !impl_->shape_follows_size && impl_->window) {
    impl_->shape_follows_size = true;
    impl_->connect(impl_->window, "size-allocate", G_CALLBACK(WebWindow::Impl::on_size_allocate));
  }
  impl_->apply_shape();
}

Status WebWindow::with_native_window(NativeWindowHook hook) {
  gtk_thread.check();
  if (!impl_->window) return closed(label_);
  post_to_ui([weak = std::weak_ptr<Impl>(impl_), hook = std::move(hook)] {
    gtk_thread.check();
    auto impl = weak.lock();
    if (!impl || !impl->window) {
      hook(nullptr);
      return;
    }
    ToplevelNative native(impl);
    hook(&native);
  });
  return ok();
}

namespace {

// GDK measures in its own scaled units; one of them is this many physical pixels.
double gdk_scale(GtkWidget* window) {
  return static_cast<double>(std::max(gtk_widget_get_scale_factor(window), 1));
}

}  // namespace

Result<PhysicalPoint> WebWindow::outer_position() {
  gtk_thread.check();
  if (!impl_->window) return fail(closed(label_).error());
  // The frame's origin, decorations included, where the window manager placed it.
  GdkWindow* gdk = gtk_widget_get_window(impl_->window);
  int x = 0, y = 0;
  if (gdk) {
    gdk_window_get_root_origin(gdk, &x, &y);
  } else {
    gtk_window_get_position(GTK_WINDOW(impl_->window), &x, &y);
  }
  const double scale = gdk_scale(impl_->window);
  return PhysicalPoint{x * scale, y * scale};
}

Result<PhysicalSize> WebWindow::outer_size() {
  gtk_thread.check();
  if (!impl_->window) return fail(closed(label_).error());
  int width = 0, height = 0;
  GdkWindow* gdk = gtk_widget_get_window(impl_->window);
  if (gdk) {
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    width = frame.width;
    height = frame.height;
  } else {
    gtk_window_get_size(GTK_WINDOW(impl_->window), &width, &height);
  }
  const double scale = gdk_scale(impl_->window);
  return PhysicalSize{width * scale, height * scale};
}

namespace {

// Whether the desktop paints with a dark theme: the application's dark preference, or a theme
// whose name says it is dark ("Adwaita-dark", "Adwaita:dark").
bool dark_theme(GtkWidget* widget) {
  GtkSettings* settings = gtk_widget_get_settings(widget);
  if (!settings) return false;
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name,
               nullptr);
  std::string theme = name ? name : "";
  g_free(name);
  std::transform(theme.begin(), theme.end(), theme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto ends_with = [&](std::string_view end) {
    return theme.size() >= end.size() &&
           theme.compare(theme.size() - end.size(), end.size(), end) == 0;
  };
  return prefer_dark || ends_with("-dark") || ends_with(":dark");
}

}  // namespace

Result<WebWindow::Facts> WebWindow::facts() {
  gtk_thread.check();
  GtkWidget* widget = impl_->window;
  if (!widget) return fail(closed(label_).error());
  GtkWindow* window = GTK_WINDOW(widget);
  const double scale = gdk_scale(widget);
  Facts f;
  auto outer_at = outer_position();
  if (!outer_at) return fail(outer_at.error());
  auto outer = outer_size();
  if (!outer) return fail(outer.error());
  f.outer_position = *outer_at;
  f.outer_size = *outer;
  f.scale_factor = scale;
  // The content area is the toplevel's own surface; the window manager's frame lies around it.
  GdkWindow* gdk = gtk_widget_get_window(widget);
  int x = 0, y = 0, width = 0, height = 0;
  if (gdk) {
    gdk_window_get_origin(gdk, &x, &y);
    width = gdk_window_get_width(gdk);
    height = gdk_window_get_height(gdk);
  } else {
    gtk_window_get_position(window, &x, &y);
    gtk_window_get_size(window, &width, &height);
  }
  f.inner_position = PhysicalPoint{x * scale, y * scale};
  f.inner_size = PhysicalSize{width * scale, height * scale};
  const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState{};
  f.fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  f.minimized = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  f.maximized = gtk_window_is_maximized(window) != FALSE;
  f.focused = gtk_window_is_active(window) != FALSE;
  f.decorated = gtk_window_get_decorated(window) != FALSE;
  f.resizable = gtk_window_get_resizable(window) != FALSE;
  f.maximizable = impl_->maximizable;
  f.minimizable = impl_->minimizable;
  f.closable = impl_->closable && gtk_window_get_deletable(window) != FALSE;
  f.visible = gtk_widget_get_visible(widget) != FALSE;
  f.enabled = gtk_widget_get_sensitive(widget) != FALSE;
  f.always_on_top = impl_->keep_above;
  const char* title = gtk_window_get_title(window);
  f.title = title ? title : "";
  f.dark = dark_theme(widget);
  // The web view's place within the content area, as GTK laid it out.
  GtkWidget* view = GTK_WIDGET(impl_->view);
  int view_x = 0, view_y = 0;
  if (gtk_widget_get_realized(view) &&
      gtk_widget_translate_coordinates(view, widget, 0, 0, &view_x, &view_y)) {
    f.webview_position = PhysicalPoint{view_x * scale, view_y * scale};
    f.webview_size = PhysicalSize{gtk_widget_get_allocated_width(view) * scale,
                                  gtk_widget_get_allocated_height(view) * scale};
  } else {
    f.webview_size = f.inner_size;  // not laid out yet: it will fill the content area
  }
  return f;
}

Status WebWindow::toggle_maximize() {
  gtk_thread.check();
  if (!impl_->window) return closed(label_);
  GtkWindow* window = GTK_WINDOW(impl_->window);
  if (gtk_window_is_maximized(window))
    gtk_window_unmaximize(window);
  else
    gtk_window_maximize(window);
  return ok();
}

Status WebWindow::toggle_inspector() {
  gtk_thread.check();
  if (!impl_->window) return closed(label_);
  // The inspector needs the developer extras, which a window only gets once a page asks.
  webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(impl_->view), TRUE);
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(impl_->view);
  if (!inspector) return fail("the web view has no inspector");
  if (impl_->inspector_open) {
    webkit_web_inspector_close(inspector);
  } else {
    webkit_web_inspector_show(inspector);
  }
  impl_->inspector_open = !impl_->inspector_open;
  return ok();
}

Status WebWindow::close() {
  gtk_thread.check();
  if (!impl_->window) return closed(label_);
  gtk_widget_destroy(impl_->window);
  return ok();
}

Status WebWindow::set_title(const std::string& title) {
  gtk_thread.check();
  if (!impl_->window) return closed(label_);
  gtk_window_set_title(GTK_WINDOW(impl_->window), title.c_str());
  return ok();
}

Status WebWindow::set_minimized(bool minimized) {
  gtk_thread.check();
  if (!impl_->window) return closed(label_);
  if (minimized)
    gtk_window_iconify(GTK_WINDOW(impl_->window));
  else
    gtk_window_deiconify(GTK_WINDOW(impl_->window));
  return ok();
}

Status WebWindow::set_position(double x, double y) {
  gtk_thread.check();
  if (!impl_->window) return closed(label_);
  gtk_window_move(GTK_WINDOW(impl_->window), pixels(x), pixels(y));
  return ok();
}

Status WebWindow::set_size(double width, double height) {
  gtk_thread.check();
  if (!impl_->window) return closed(label_);
  gtk_window_resize(GTK_WINDOW(impl_->window), std::max(pixels(width, 1), 1),
                    std::max(pixels(height, 1), 1));
  return ok();
}

// A window drag starts from the pointer press being handled; without one there is nothing to
// follow.
Status WebWindow::start_dragging() {
  gtk_thread.check();
  if (!impl_->window) return closed(label_);
  GdkDisplay* display = gtk_widget_get_display(impl_->window);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return fail("no pointer to drag the window with");
  GdkModifierType mask{};
  GdkWindow* root = gdk_screen_get_root_window(gtk_widget_get_screen(impl_->window));
  int x = 0, y = 0;
  gdk_window_get_device_position(root, pointer, &x, &y, &mask);
  if (!(mask & GDK_BUTTON1_MASK))
    return fail("the window can only be dragged while the primary button is held");
  gtk_window_begin_move_drag(GTK_WINDOW(impl_->window), 1, x, y, gtk_get_current_event_time());
  return ok();
}

Result<bool> WebWindow::is_visible() {
  gtk_thread.check();
  if (!impl_->window) return fail(fmt::format("window {} is closed", label_));
  return static_cast<bool>(gtk_widget_get_visible(impl_->window));
}

Result<bool> WebWindow::is_minimized() {
  gtk_thread.check();
  if (!impl_->window) return fail(fmt::format("window {} is closed", label_));
  GdkWindow* gdk = gtk_widget_get_window(impl_->window);
  return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

Result<bool> WebWindow::is_always_on_top() {
  gtk_thread.check();
  if (!impl_->window) return fail(fmt::format("window {} is closed", label_));
  return impl_->keep_above;
}

Status WebWindow::set_always_on_top(bool on_top) {
  gtk_thread.check();
  if (!impl_->window) return closed(label_);
  impl_->keep_above = on_top;
  gtk_window_set_keep_above(GTK_WINDOW(impl_->window), on_top);
  return ok();
}

Result<std::optional<Monitor>> WebWindow::current_monitor() {
  gtk_thread.check();
  if (!impl_->window) return fail(fmt::format("window {} is closed", label_));
  GdkWindow* gdk = gtk_widget_get_window(impl_->window);
  if (!gdk) return std::optional<Monitor>();
  GdkMonitor* monitor =
      gdk_display_get_monitor_at_window(gtk_widget_get_display(impl_->window), gdk);
  if (!monitor) return std::optional<Monitor>();
  return std::optional<Monitor>(describe_monitor(monitor));
}

Status WebWindow::set_focusable(bool focusable) {
  gtk_thread.check();
  if (!impl_->window) return closed(label_);
  gtk_window_set_accept_focus(GTK_WINDOW(impl_->window), focusable);
  gtk_window_set_focus_on_map(GTK_WINDOW(impl_->window), focusable);
  gtk_widget_set_can_focus(GTK_WIDGET(impl_->view), focusable);
  return ok();
}

Status WebWindow::set_closable(bool closable) {
  gtk_thread.check();
  if (!impl_->window) return closed(label_);
  gtk_window_set_deletable(GTK_WINDOW(impl_->window), closable);
  impl_->closable = closable;
  if (closable) {
    // Offer everything the options allow again before taking away what they do not.
    if (GdkWindow* gdk = gtk_widget_get_window(impl_->window))
      gdk_window_set_functions(gdk, GDK_FUNC_ALL);
  }
  impl_->apply_functions();
  return ok();
}

// An empty input shape lets every pointer event through to what lies below; no shape restores
// the whole window. GTK keeps the shape across the window's realisation.
Status WebWindow::set_ignore_cursor_events(bool ignore) {
  gtk_thread.check();
  if (!impl_->window) return closed(label_);
  if (ignore) {
    cairo_region_t* empty = cairo_region_create();
    gtk_widget_input_shape_combine_region(impl_->window, empty);
    cairo_region_destroy(empty);
  } else {
    gtk_widget_input_shape_combine_region(impl_->window, nullptr);
  }
  return ok();
}

Status WebWindow::show_inactive() {
  gtk_thread.check();
  if (!impl_->window) return closed(label_);
  GtkWindow* window = GTK_WINDOW(impl_->window);
  const gboolean focus_on_map = gtk_window_get_focus_on_map(window);
  gtk_window_set_focus_on_map(window, FALSE);
  gtk_widget_show(impl_->window);
  gtk_window_set_focus_on_map(window, focus_on_map);
  return ok();
}

Status WebWindow::set_visible_on_all_workspaces(bool all) {
  gtk_thread.check();
  if (!impl_->window) return closed(label_);
  if (all)
    gtk_window_stick(GTK_WINDOW(impl_->window));
  else
    gtk_window_unstick(GTK_WINDOW(impl_->window));
  return ok();
}

Status WebWindow::set_cursor_visible(bool visible) {
  gtk_thread.check();
  if (!impl_->window) return closed(label_);
  impl_->cursor_hidden = !visible;
  impl_->apply_cursor();
  return ok();
}

Status WebWindow::navigate(const std::string& url) {
  gtk_thread.check();
  if (!impl_->window) return closed(label_);
  webkit_web_view_load_uri(impl_->view, url.c_str());
  return ok();
}

Result<std::string> WebWindow::url() {
  gtk_thread.check();
  if (!impl_->window) return fail(fmt::format("window {} is closed", label_));
  return impl_->current_url();
}

namespace {
struct Evaluation {
  std::function<void(Result<json>)> done;
};

void evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Evaluation> evaluation(static_cast<Evaluation*>(data));
  GError* error = nullptr;
  auto value = GObjectRef<JSCValue>::adopt(
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error));
  if (!value) {
    std::string message = error ? error->message : "script evaluation failed";
    if (error) g_error_free(error);
    if (evaluation->done) evaluation->done(fail(message));
    return;
  }
  json out = nullptr;
  if (!jsc_value_is_undefined(value.get()) && !jsc_value_is_null(value.get())) {
    if (char* text = jsc_value_to_json(value.get(), 0)) {
      out = json::parse(text, nullptr, false);
      g_free(text);
      // The page shapes what a script returns; a value too deep to copy safely reads as none.
      if (out.is_discarded() || !base::json::check_nesting(out)) out = nullptr;
    }
  }
  value.reset();
  if (evaluation->done) evaluation->done(std::move(out));
}
}  // namespace

std::uint64_t WebWindow::document() {
  gtk_thread.check();
  return impl_->document;
}

Status WebWindow::evaluate(const std::string& script) {
  run_script(0, script, nullptr);
  return ok();
}

Status WebWindow::evaluate_in(std::uint64_t document, const std::string& script) {
  gtk_thread.check();
  if (impl_->document != document) return fail("the document has gone");
  run_script(document, script, nullptr);
  return ok();
}

void WebWindow::evaluate_then(const std::string& script, std::function<void(Result<json>)> done) {
  run_script(0, script, std::move(done));
}

void WebWindow::run_script(std::uint64_t document, const std::string& script,
                           std::function<void(Result<json>)> done) {
  gtk_thread.check();
  if (!impl_->view) {
    if (done) done(fail(fmt::format("window {} is closed", label_)));
    return;
  }
  if (document != 0 && impl_->document != document) {
    if (done) done(fail(fmt::format("the document of window {} has gone", label_)));
    return;
  }
  webkit_web_view_evaluate_javascript(impl_->view, script.c_str(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                      evaluated, new Evaluation{std::move(done)});
}

Status WebWindow::save_screenshot(const std::string& png_path) {
  gtk_thread.check();
  if (!impl_->window) return closed(label_);
  GdkWindow* gdk = gtk_widget_get_window(impl_->window);
  if (!gdk || !gtk_widget_get_mapped(impl_->window)) return fail("the window is not on screen");
  int width = gdk_window_get_width(gdk);
  int height = gdk_window_get_height(gdk);
  auto pixels = GObjectRef<GdkPixbuf>::adopt(gdk_pixbuf_get_from_window(gdk, 0, 0, width, height));
  if (!pixels) return fail("the display gave no pixels for the window");
  GError* error = nullptr;
  gboolean saved = gdk_pixbuf_save(pixels.get(), png_path.c_str(), "png", &error, nullptr);
  pixels.reset();
  if (!saved) {
    std::string message = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return fail(fmt::format("cannot write {}: {}", png_path, message));
  }
  return ok();
}

}  // namespace vessa::framework::gtk
