#pragma once

// The built-in asset server behind "vessa://localhost/…".

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/types.hpp"

namespace vessa::framework {

struct Asset {
  std::string_view key;   // "/splash.html"
  std::string_view mime;  // "text/html"
  std::string_view content;
  std::span<const std::string_view> script_hashes;  // "'sha256-…'", for HTML pages
  bool brotli = false;                              // `content` is Brotli-compressed
};

// The asset's bytes as served: `content` itself, or its Brotli decompression. Nothing when the
// stored bytes do not decompress.
std::optional<std::string> asset_bytes(const Asset& asset);

// The placeholder that every style element of a built-in page carries in its nonce attribute.
inline constexpr std::string_view kStyleNoncePlaceholder = "__VESSA_STYLE_NONCE__";

class AssetServer {
 public:
  // `policy` is the content security policy the build applies to built-in HTML pages; empty
  // sends none.
  AssetServer(std::span<const Asset> assets, std::string policy)
      : assets_(assets), policy_(std::move(policy)) {}

  // The asset for a request path: the path itself, then the path with ".html", then with
  // "/index.html" appended, then "/index.html". Nothing when even that is missing.
  const Asset* resolve(std::string_view path) const;

  // Answers one request of the asset scheme. HTML pages get fresh style nonces in place of the
  // placeholder and a Content-Security-Policy header with the nonces in "style-src" and the
  // page's stored hashes in "script-src".
  SchemeResponse respond(const SchemeRequest& request) const;

  std::span<const Asset> assets() const { return assets_; }

 private:
  std::span<const Asset> assets_;
  std::string policy_;
};

// The policy with `nonces` appended to "style-src" and `hashes` to "script-src" ("'self'" first
// when a directive that gains sources lacks it). Directives keep their order.
std::string apply_policy(std::string_view policy, const std::vector<std::string>& nonce_sources,
                         std::span<const std::string_view> hashes);

}  // namespace vessa::framework
