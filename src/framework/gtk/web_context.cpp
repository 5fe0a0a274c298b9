#include "framework/gtk/web_context.hpp"

#include <atomic>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <webkit2/webkit2.h>

#include "framework/gtk/ui_thread.hpp"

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
  std::mutex lock;
  SchemeHandler handler;
  GThreadPool* pool = nullptr;  // lives as long as the registration, which is the process
  SchemeHandler current() {
    std::lock_guard guard(lock);
    return handler;
  }
};

std::mutex schemes_lock;
std::map<std::string, std::shared_ptr<Scheme>> schemes;

struct Job {
  std::shared_ptr<Scheme> scheme;
  SchemeRequest request;
  std::shared_ptr<SchemeResponder> responder;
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

class RequestResponder final : public SchemeResponder {
 public:
  explicit RequestResponder(WebKitURISchemeRequest* request)
      : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {}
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
    auto body = std::make_shared<std::string>(std::move(response.body));
    auto shared = std::make_shared<SchemeResponse>(std::move(response));
    finish([body, shared](WebKitURISchemeRequest* r) {
      GBytes* bytes = g_bytes_new(body->data(), body->size());
      GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
      WebKitURISchemeResponse* out =
          webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
      webkit_uri_scheme_response_set_status(out, static_cast<guint>(shared->status), nullptr);
      webkit_uri_scheme_response_set_content_type(out, shared->mime_type.c_str());
      SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      for (const auto& [name, value] : shared->headers) {
        soup_message_headers_append(headers, name.c_str(), value.c_str());
      }
      webkit_uri_scheme_response_set_http_headers(out, headers);  // takes the headers
      webkit_uri_scheme_request_finish_with_response(r, out);
      g_object_unref(out);
      g_object_unref(stream);
      g_bytes_unref(bytes);
    });
  }

  void fail(const std::string& message) override {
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
    WebKitURISchemeRequest* r = request_;
    post_to_ui([r, fn] {
      fn(r);
      g_object_unref(r);
    });
  }

  WebKitURISchemeRequest* request_;
  std::atomic<bool> done_{false};
};

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* scheme = static_cast<std::shared_ptr<Scheme>*>(data);
  auto job = std::make_unique<Job>();
  job->scheme = *scheme;
  job->request.uri = webkit_uri_scheme_request_get_uri(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  job->request.method = method ? method : "GET";
  const char* path = webkit_uri_scheme_request_get_path(request);
  job->request.path = path ? path : "";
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
    if (auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), "vessa-label"))) {
      job->request.window_label = label;
    }
  }
  job->responder = std::make_shared<RequestResponder>(request);
  GThreadPool* pool = job->scheme->pool;
  g_thread_pool_push(pool, job.release(), nullptr);
}

}  // namespace

WebKitWebContext* web_context() {
  static WebKitWebContext* context = [] {
    WebKitWebContext* c = webkit_web_context_new();
    webkit_web_context_set_cache_model(c, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    return c;
  }();
  return context;
}

Status register_scheme(const std::string& scheme, SchemeHandler handler) {
  return call_on_ui([&]() -> Status {
    std::lock_guard guard(schemes_lock);
    if (auto it = schemes.find(scheme); it != schemes.end()) {
      std::lock_guard inner(it->second->lock);
      it->second->handler = std::move(handler);
      return ok();
    }
    auto entry = std::make_shared<Scheme>();
    entry->handler = std::move(handler);
    entry->pool = new_scheme_pool();
    schemes.emplace(scheme, entry);
    webkit_web_context_register_uri_scheme(
        web_context(), scheme.c_str(), on_request, new std::shared_ptr<Scheme>(entry),
        [](gpointer d) { delete static_cast<std::shared_ptr<Scheme>*>(d); });
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context());
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    return ok();
  });
}

}  // namespace vessa::framework::gtk
