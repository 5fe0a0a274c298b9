#pragma once

// The baseline of the memory benchmarks: a plain GTK + WebKitGTK program with one 360 by 360
// window showing a page, every setting at WebKit's default. A function, so that the program can
// also run in the process that holds the loopback world, as `kestro-vessa-local` holds it.

#include <optional>
#include <string>

namespace vessa::bench {

// The trust a page of the loopback world needs, given with WebKit's own calls: the view's
// requests go through the world's CONNECT proxy, and the world's certificate is accepted for
// `host`.
struct PlainTrust {
  std::string proxy_uri;
  std::string certificate;  // PEM file
  std::string host;
};

// Shows `uri`; prints "ready <pid>" and then "loaded <ms>" once the page has loaded, and runs
// until standard input closes. The time runs from before the window is made, as the shell's does
// (its window and view are made by the window request it times). Answers the exit status.
int run_plain_webkit(int argc, char** argv, const std::string& uri,
                     const std::optional<PlainTrust>& trust);

}  // namespace vessa::bench
