#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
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

// Trust for a run against loopback servers standing in for the web (tests, `make run`): the
// views' requests for names of the web go through a loopback CONNECT proxy, which tunnels them
// to the servers, and the servers' certificate is accepted for the given hosts. Page URLs, the
// access table and the front's authority stay those of the real names. Only the caller that
// builds the backend can give it; nothing in the environment or on the command line does.
struct WebTrust {
  std::string proxy_uri;              // "http://127.0.0.1:<port>"
  std::filesystem::path certificate;  // PEM: the certificate the servers present
  std::vector<std::string> certificate_hosts;
};
// Takes effect on the shared context at once, or when it is made. A later call without trust
// puts the proxy choice back to WebKit's own; an allowed certificate stays allowed for the
// context's life (WebKit cannot take one back). Fails when the certificate cannot be read.
Status set_web_trust(const std::optional<WebTrust>& trust);

// Settings of a new view that depend on the page it opens with (the built-in pages' drawing);
// once the view exists, `follow_page_kind` keeps its drawing policy in step with its pages.
void prepare_view_settings(WebKitSettings* settings, const std::string& url);
void follow_page_kind(WebKitWebView* view);

// Web processes by security domain: the built-in pages are one domain, each origin of the web
// another. A view made for a page shares the web process of a live view that shows a page of the
// same domain (WebKit's related view), so pages of different domains never share a process. The
// peer, or null for a process of its own; on the GTK thread.
WebKitWebView* process_peer(const std::string& url);
// Offers a view's process to later views of its domain until the view is destroyed.
void offer_process(WebKitWebView* view);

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
