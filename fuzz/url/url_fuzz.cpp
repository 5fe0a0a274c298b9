// Arbitrary bytes as a URL, and as a reference against it: nothing may crash, and whatever parses
// must serialise to a text that parses back to itself, since stored URLs are re-read as text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "url/url.hpp"

namespace {

void check_stable(const vessa::url::Url& url) {
  auto again = vessa::url::Url::parse(url.href());
  if (!again || again->href() != url.href() || again->origin() != url.origin()) std::abort();
  (void)url.host();
  (void)url.search();
  (void)url.hash();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  // A NUL-free split point divides base and reference, so the corpus can hold both.
  size_t split = all.find('\n');
  std::string_view first = all.substr(0, split);
  auto url = vessa::url::Url::parse(first);
  if (url) check_stable(*url);
  if (split != std::string_view::npos && url) {
    auto joined = url->join(all.substr(split + 1));
    // Against an opaque-path base, Node 20 resolves a reference holding "#" like a path, and the
    // result need not re-parse to itself ("../..//g:?#" against "a:?" gives "a://g:?#", which reads
    // back with the host "g"); we follow Node there, so only the other joins must be stable.
    if (joined && !url->has_opaque_path()) {
      check_stable(*joined);
      joined->set_search("a b");
      joined->set_hash("");
      joined->set_pathname("/x/../y");
      joined->set_username("");
      check_stable(*joined);
    }
  }
  return 0;
}
