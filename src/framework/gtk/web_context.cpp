#include "framework/gtk/web_context.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <webkit2/webkit2.h>

#include "base/thread_annotations.hpp"
#include "framework/gtk/gobject_ref.hpp"
#include "framework/gtk/ui_thread.hpp"
#include "url/url.hpp"

namespace vessa::framework::gtk {
namespace {

// Threads of one scheme's pool: enough for a page's parallel requests; a scheme whose handler
// blocks waits for its own threads only.
constexpr gint kThreadsPerScheme = 4;

// WebKit keeps a scheme registered for the life of its context, so a later application in the
// same process (tests, a restart in place) takes the scheme over by replacing the handler. Each
// scheme has its own worker pool: slow requests of one scheme (the front proxy waiting on the
// network) never hold back another's (the built-in pages).
struct Scheme {
  base::Mutex lock;
  SchemeHandler handler GUARDED_BY(lock);
  GThreadPool* pool = nullptr;  // lives as long as the registration, which is the process
  SchemeHandler current() {
    base::MutexLock guard(lock);
    return handler;
  }
  void replace(SchemeHandler next) {
    base::MutexLock guard(lock);
    handler = std::move(next);
  }
};

// The schemes registered in this process, by name; read when a view picks its drawing policy.
struct Schemes {
  base::Mutex lock;
  std::map<std::string, std::shared_ptr<Scheme>> by_name GUARDED_BY(lock);
};

Schemes& schemes() {
  static Schemes registered;
  return registered;
}

class RequestResponder;

struct Job {
  std::shared_ptr<Scheme> scheme;
  SchemeRequest request;
  std::shared_ptr<RequestResponder> responder;
};

class RequestResponder final : public SchemeResponder {
 public:
  explicit RequestResponder(WebKitURISchemeRequest* request)
      : request_(GObjectRef<WebKitURISchemeRequest>::retain(request)) {
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    head_ = method && std::string_view(method) == "HEAD";
  }
  ~RequestResponder() override {
    if (!done_.load()) {
      SchemeResponse dropped;
      dropped.status = 500;
      dropped.mime_type = "text/plain";
      dropped.body = "no response";
      respond(std::move(dropped));
    }
  }

  void respond(SchemeResponse response) override {
    if (done_.exchange(true)) return;
    // A HEAD answer has no body, whatever the handler wrote (WebKit would hand it to the page).
    if (head_) response.body.clear();
    auto body = std::make_shared<std::string>(std::move(response.body));
    auto shared = std::make_shared<SchemeResponse>(std::move(response));
    finish([body, shared](WebKitURISchemeRequest* r) {
      GBytes* bytes = g_bytes_new(body->data(), body->size());
      auto stream = GObjectRef<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
      auto out = GObjectRef<WebKitURISchemeResponse>::adopt(
          webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body->size())));
      webkit_uri_scheme_response_set_status(out.get(), static_cast<guint>(shared->status), nullptr);
      // A response without a type stays without one (WebKit then judges the body itself).
      if (shared->mime_type) {
        webkit_uri_scheme_response_set_content_type(out.get(), shared->mime_type->c_str());
      }
      SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      for (const auto& [name, value] : shared->headers) {
        soup_message_headers_append(headers, name.c_str(), value.c_str());
      }
      // The header list replaces the response's headers, the type set above included.
      if (shared->mime_type && !soup_message_headers_get_one(headers, "Content-Type")) {
        soup_message_headers_append(headers, "Content-Type", shared->mime_type->c_str());
      }
      webkit_uri_scheme_response_set_http_headers(out.get(), headers);  // takes the headers
      webkit_uri_scheme_request_finish_with_response(r, out.get());
      g_bytes_unref(bytes);
    });
  }

  // Ends the request with a load error (a handler that threw).
  void fail(const std::string& message) {
    if (done_.exchange(true)) return;
    finish([message](WebKitURISchemeRequest* r) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, message.c_str());
      webkit_uri_scheme_request_finish_error(r, error);
      g_error_free(error);
    });
  }

 private:
  // The request object belongs to the GTK thread: finish and release it there.
  template <typename Fn>
  void finish(Fn fn) {
    WebKitURISchemeRequest* r = request_.release();
    post_to_ui([r, fn] {
      auto request = GObjectRef<WebKitURISchemeRequest>::adopt(r);
      fn(request.get());
    });
  }

  GObjectRef<WebKitURISchemeRequest> request_;
  bool head_ = false;
  std::atomic<bool> done_{false};
};

// Scheme handlers read files and build pages: blocking work that stays off the GTK thread.
GThreadPool* new_scheme_pool() {
  return g_thread_pool_new(
      [](gpointer data, gpointer) {
        std::unique_ptr<Job> job(static_cast<Job*>(data));
        try {
          auto handler = job->scheme->current();
          if (handler) handler(std::move(job->request), job->responder);
        } catch (const std::exception& e) {
          job->responder->fail(fmt::format("scheme handler failed: {}", e.what()));
        }
      },
      nullptr, kThreadsPerScheme, FALSE, nullptr);
}

bool software_built_in_pages();

bool on_registered_scheme(const char* uri) {
  if (!uri) return false;
  std::string_view text(uri);
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  auto& registered = schemes();
  base::MutexLock guard(registered.lock);
  return registered.by_name.count(std::string(text.substr(0, colon))) != 0;
}

// A page's security domain: one for every built-in page, the origin for a page of the web; empty
// for a page of neither (an opaque origin, about:blank), which shares with no one.
std::string security_domain(const char* uri) {
  if (!uri || !*uri) return {};
  if (on_registered_scheme(uri)) return "built-in";
  auto parsed = url::Url::parse(uri);
  if (!parsed) return {};
  const auto protocol = parsed->protocol();
  if (protocol != "https:" && protocol != "http:") return {};
  return parsed->origin();
}

// The views that offered their process, oldest first; GTK thread only. A view leaves the list
// when it is finalized.
std::vector<WebKitWebView*>& process_offers() {
  static std::vector<WebKitWebView*> offers;
  return offers;
}

// Chooses the acceleration policy of a view for the page it starts to load.
void on_view_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_STARTED) return;
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  auto initial = static_cast<WebKitHardwareAccelerationPolicy>(
      GPOINTER_TO_INT(g_object_get_data(G_OBJECT(view), "vessa-initial-acceleration")));
  auto wanted = on_registered_scheme(webkit_web_view_get_uri(view))
                    ? WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER
                    : initial;
  if (webkit_settings_get_hardware_acceleration_policy(settings) != wanted)
    webkit_settings_set_hardware_acceleration_policy(settings, wanted);
}

}  // namespace

// The first built-in page a view asks for (or its creation for one): from then on its policy
// follows the page it loads.
void follow_page_kind(WebKitWebView* view) {
  if (!software_built_in_pages() || g_object_get_data(G_OBJECT(view), "vessa-acceleration-hook"))
    return;
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  // A view made for a built-in page already draws without acceleration; the policy it was made
  // with is kept beside its settings.
  gpointer before = g_object_get_data(G_OBJECT(settings), "vessa-policy-before-built-in");
  auto initial = before
                     ? GPOINTER_TO_INT(before) - 1
                     : static_cast<int>(webkit_settings_get_hardware_acceleration_policy(settings));
  g_object_set_data(G_OBJECT(view), "vessa-initial-acceleration", GINT_TO_POINTER(initial));
  // The hook is the view's, kept beside it and gone with it.
  g_object_set_data_full(
      G_OBJECT(view), "vessa-acceleration-hook",
      new SignalConnection(view, "load-changed", G_CALLBACK(on_view_load_changed), nullptr),
      [](gpointer hook) { delete static_cast<SignalConnection*>(hook); });
  if (on_registered_scheme(webkit_web_view_get_uri(view)))
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

namespace {

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* scheme = static_cast<std::shared_ptr<Scheme>*>(data);
  auto job = std::make_unique<Job>();
  job->scheme = *scheme;
  job->request.url = webkit_uri_scheme_request_get_uri(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  job->request.method = method ? method : "GET";
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    soup_message_headers_foreach(
        headers,
        [](const char* name, const char* value, gpointer out) {
          static_cast<std::vector<std::pair<std::string, std::string>>*>(out)->emplace_back(name,
                                                                                            value);
        },
        &job->request.headers);
  }
  if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request)) {
    follow_page_kind(view);
    if (auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), "vessa-label"))) {
      job->request.window_label = label;
    }
  }
  job->responder = std::make_shared<RequestResponder>(request);
  GThreadPool* pool = job->scheme->pool;
  g_thread_pool_push(pool, job.release(), nullptr);
}

// Chosen before the first window, read as views are made and pages load.
struct MemorySettings {
  base::Mutex lock;
  WebMemoryOptions options GUARDED_BY(lock);
};

MemorySettings& memory_settings() {
  static MemorySettings settings;
  return settings;
}

WebMemoryOptions memory_options() {
  auto& settings = memory_settings();
  base::MutexLock guard(settings.lock);
  return settings.options;
}

std::atomic<bool> trim_pending{false};

WebKitMemoryPressureSettings* pressure_settings(unsigned limit_mib) {
  WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(settings, limit_mib);
  return settings;
}

bool software_built_in_pages() {
  return memory_options().software_built_in_pages;
}

}  // namespace

void prepare_view_settings(WebKitSettings* settings, const std::string& url) {
  // Chosen before the view exists: its web process then never sets up GL for the built-in page
  // (giving acceleration up at the page's first request leaves the GL state behind).
  if (!software_built_in_pages() || !on_registered_scheme(url.c_str())) return;
  auto policy = webkit_settings_get_hardware_acceleration_policy(settings);
  g_object_set_data(G_OBJECT(settings), "vessa-policy-before-built-in",
                    GINT_TO_POINTER(static_cast<int>(policy) + 1));
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

WebKitWebView* process_peer(const std::string& url) {
  gtk_thread.check();
  const std::string domain = security_domain(url.c_str());
  if (domain.empty()) return nullptr;
  auto& offers = process_offers();
  // What a view shows now decides: one that went on to a page of another domain has that page's
  // process (WebKit swaps processes on a navigation to another site).
  for (auto it = offers.rbegin(); it != offers.rend(); ++it) {
    if (security_domain(webkit_web_view_get_uri(*it)) == domain) return *it;
  }
  return nullptr;
}

void offer_process(WebKitWebView* view) {
  gtk_thread.check();
  process_offers().push_back(view);
  // The offer ends when the view is destroyed (its window closed), not when its last reference
  // goes: a destroyed view's page is closed, and a view made related to it right after (a
  // window of the same domain opened as another closes) was given a web process on its way out,
  // whose page never loaded.
  connect_for_life(view, "destroy", G_CALLBACK(+[](GtkWidget* gone, gpointer) {
                     auto& offers = process_offers();
                     offers.erase(std::remove(offers.begin(), offers.end(),
                                              reinterpret_cast<WebKitWebView*>(gone)),
                                  offers.end());
                   }),
                   nullptr);
}

void page_loaded() {
  if (!memory_options().trim_heap_after_load || trim_pending.exchange(true)) return;
  // Setting up a window and its page frees much of what it allocated; without a trim glibc keeps
  // those pages. Run once the loop is idle, so a burst of loads trims once.
  g_idle_add_full(
      G_PRIORITY_LOW,
      [](gpointer) -> gboolean {
        trim_pending = false;
        ::malloc_trim(0);
        return G_SOURCE_REMOVE;
      },
      nullptr, nullptr);
}

void set_web_memory_options(const WebMemoryOptions& options) {
  auto& settings = memory_settings();
  base::MutexLock guard(settings.lock);
  settings.options = options;
}

namespace {

// The trust given last, with its certificate read; applied to the context when it is made.
struct LoadedTrust {
  WebTrust trust;
  GObjectRef<GTlsCertificate> certificate;
};

struct TrustSettings {
  base::Mutex lock;
  std::shared_ptr<const LoadedTrust> loaded GUARDED_BY(lock);
};

TrustSettings& trust_settings() {
  static TrustSettings settings;
  return settings;
}

std::shared_ptr<const LoadedTrust> current_trust() {
  auto& settings = trust_settings();
  base::MutexLock guard(settings.lock);
  return settings.loaded;
}

void apply_trust(WebKitWebContext* context, const LoadedTrust* loaded) {
  WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(context);
  if (!loaded) {
    webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_DEFAULT,
                                                           nullptr);
    return;
  }
  // Loopback servers the views reach by address stay direct; everything else is tunnelled.
  const gchar* const direct[] = {"localhost", "127.0.0.1", "::1", nullptr};
  WebKitNetworkProxySettings* proxy =
      webkit_network_proxy_settings_new(loaded->trust.proxy_uri.c_str(), direct);
  webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM,
                                                         proxy);
  webkit_network_proxy_settings_free(proxy);
  for (const auto& host : loaded->trust.certificate_hosts)
    webkit_web_context_allow_tls_certificate_for_host(context, loaded->certificate.get(),
                                                      host.c_str());
}

// Views of one domain share a web process; a view that goes on to a page of another site gets a
// process of that site's (WebKit swaps processes on a cross-site navigation only when the
// context asks for it), so its new page never joins the pages it leaves behind.
constexpr const char* kSwapProcesses = "process-swap-on-cross-site-navigation-enabled";

// The shared context, made with the memory settings of the moment the first window needs it.
WebKitWebContext* new_web_context() {
  const WebMemoryOptions options = memory_options();
  WebKitWebContext* c;
  if (options.memory_limit_mib > 0) {
    // The network process takes its settings from the data manager, before any context exists.
    WebKitMemoryPressureSettings* network = pressure_settings(options.memory_limit_mib);
    webkit_website_data_manager_set_memory_pressure_settings(network);
    webkit_memory_pressure_settings_free(network);
    WebKitMemoryPressureSettings* web = pressure_settings(options.memory_limit_mib);
    c = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, kSwapProcesses, TRUE,
                                        "memory-pressure-settings", web, nullptr));
    webkit_memory_pressure_settings_free(web);
  } else {
    c = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, kSwapProcesses, TRUE, nullptr));
  }
  webkit_web_context_set_cache_model(c, options.document_viewer_cache
                                            ? WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER
                                            : WEBKIT_CACHE_MODEL_WEB_BROWSER);
  if (auto trust = current_trust()) apply_trust(c, trust.get());
  return c;
}

// Made once, on the GTK thread, and kept for the process (WebKit cannot drop a scheme, so the
// context outlives every application run in the process).
struct SharedContext {
  base::Mutex lock;
  WebKitWebContext* context GUARDED_BY(lock) = nullptr;
};

SharedContext& shared_context() {
  static SharedContext shared;
  return shared;
}

}  // namespace

WebKitWebContext* web_context() {
  auto& shared = shared_context();
  base::MutexLock guard(shared.lock);
  if (!shared.context) shared.context = new_web_context();
  return shared.context;
}

Status set_web_trust(const std::optional<WebTrust>& trust) {
  gtk_thread.check();
  std::shared_ptr<LoadedTrust> loaded;
  if (trust) {
    loaded = std::make_shared<LoadedTrust>();
    loaded->trust = *trust;
    GError* error = nullptr;
    loaded->certificate = GObjectRef<GTlsCertificate>::adopt(
        g_tls_certificate_new_from_file(trust->certificate.c_str(), &error));
    if (!loaded->certificate) {
      std::string message =
          fmt::format("the test certificate {} could not be read: {}", trust->certificate.string(),
                      error ? error->message : "unknown error");
      if (error) g_error_free(error);
      return fail(message);
    }
  }
  {
    auto& settings = trust_settings();
    base::MutexLock guard(settings.lock);
    settings.loaded = loaded;
  }
  auto& shared = shared_context();
  base::MutexLock guard(shared.lock);
  if (shared.context) apply_trust(shared.context, loaded.get());
  return ok();
}

Status register_scheme(const std::string& scheme, SchemeHandler handler) {
  gtk_thread.check();
  auto entry = std::make_shared<Scheme>();
  {
    auto& registered = schemes();
    base::MutexLock guard(registered.lock);
    if (auto it = registered.by_name.find(scheme); it != registered.by_name.end()) {
      it->second->replace(std::move(handler));
      return ok();
    }
    entry->replace(std::move(handler));
    entry->pool = new_scheme_pool();
    registered.by_name.emplace(scheme, entry);
  }
  WebKitWebContext* context = web_context();
  webkit_web_context_register_uri_scheme(
      context, scheme.c_str(), on_request, new std::shared_ptr<Scheme>(entry),
      [](gpointer d) { delete static_cast<std::shared_ptr<Scheme>*>(d); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  return ok();
}

}  // namespace vessa::framework::gtk
