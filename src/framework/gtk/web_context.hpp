#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "framework/types.hpp"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitSettings WebKitSettings;
typedef struct _WebKitWebView WebKitWebView;

namespace vessa::framework::gtk {

// Scheme requests and responses are the framework's own (framework/types.hpp): the request is
// copied off the toolkit's object so the handler can run on a worker thread.
using framework::SchemeHandler;
using framework::SchemeRequest;
using framework::SchemeResponder;
using framework::SchemeResponse;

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
  // Once a page has loaded, the shell process hands the heap memory it freed back to the system
  // (glibc keeps freed pages of its heaps otherwise).
  bool trim_heap_after_load = true;
};
void set_web_memory_options(const WebMemoryOptions& options);

// Settings of a new view that depend on the page it opens with (the built-in pages' drawing);
// once the view exists, `follow_page_kind` keeps its drawing policy in step with its pages.
void prepare_view_settings(WebKitSettings* settings, const std::string& url);
void follow_page_kind(WebKitWebView* view);

// Called on the GTK thread when a view's page has loaded.
void page_loaded();

// The web context every window of the process shares (one network session, one set of schemes).
WebKitWebContext* web_context();

// Registers a custom scheme on the shared context, before the first page that uses it loads.
// The handler runs on the scheme's own small worker pool, never on the GTK thread; one that
// waits long (the network) hands its work on to the framework's blocking pool.
// Registering a name again replaces its handler (WebKit cannot drop a registration).
Status register_scheme(const std::string& scheme, SchemeHandler handler);

}  // namespace vessa::framework::gtk
