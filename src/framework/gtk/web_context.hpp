#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"

typedef struct _WebKitWebContext WebKitWebContext;

namespace vessa::framework::gtk {

// A request to a custom URL scheme, copied off the toolkit's request object so the handler can
// run on a worker thread.
struct SchemeRequest {
  std::string uri;
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string window_label;  // the window whose page asked, when known
};

struct SchemeResponse {
  int status = 200;
  std::string mime_type = "text/html";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Answers one request exactly once, from any thread. Dropping it unanswered answers 500.
class SchemeResponder {
 public:
  virtual ~SchemeResponder() = default;
  virtual void respond(SchemeResponse response) = 0;
  virtual void fail(const std::string& message) = 0;
};

// Runs on the blocking pool, never on the GTK thread.
using SchemeHandler = std::function<void(SchemeRequest, std::shared_ptr<SchemeResponder>)>;

// Memory settings of the shared web context. They take effect when the context is first made
// (the first window), so a choice made later is ignored; the defaults are what the shell runs
// with, and the memory benchmark turns them one by one.
struct WebMemoryOptions {
  // The document-viewer cache model: no page cache and small memory caches (built-in pages and
  // one front page per window need no browser-sized caches).
  bool document_viewer_cache = true;
  // A memory limit (MiB) for the web and network processes past which WebKit releases caches;
  // 0 leaves WebKit's own limit.
  unsigned memory_limit_mib = 0;
  // Built-in pages (those served from a registered scheme) are drawn without hardware
  // acceleration, which keeps a GL context and its buffers out of their web process; a view that
  // goes on to a page of the web gets the acceleration policy it started with back.
  bool software_built_in_pages = true;
};
void set_web_memory_options(const WebMemoryOptions& options);

// The web context every window of the process shares (one network session, one set of schemes).
WebKitWebContext* web_context();

// Registers a custom scheme on the shared context, before the first page that uses it loads.
// Registering a name again replaces its handler (WebKit cannot drop a registration).
Status register_scheme(const std::string& scheme, SchemeHandler handler);

}  // namespace vessa::framework::gtk
