/*
 * Answers requests for built-in assets. `respond` takes the path from the request's URL, `resolve`
 * picks the asset and `asset_bytes` unpacks it. HTML pages take a further step: each style
 * placeholder in the body becomes a fresh nonce, and `apply_policy` then lists those same nonces
 * in the header, so the body must be rewritten before the header is built. The server keeps no
 * state between requests.
 */
#include "framework/assets.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include <brotli/decode.h>
#include <fmt/format.h>

#include "base/random.hpp"
#include "url/url.hpp"

namespace vessa::framework {
namespace {

// Turns a failed read of the entropy source into an exception, which passes out through `respond`;
// no page goes out with a predictable nonce.
std::uint64_t random_u64() {
  auto value = base::secure_random_u64();
  if (!value)
    throw std::runtime_error(fmt::format("the system's entropy source failed: {}", value.error()));
  return *value;
}

// Pieces are trimmed of spaces only, and empty ones are dropped: "a; ;b;" gives "a" and "b".
std::vector<std::string> split_directives(std::string_view policy) {
  std::vector<std::string> out;
  while (!policy.empty()) {
    auto end = policy.find(';');
    std::string_view part = policy.substr(0, end);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (!part.empty()) out.emplace_back(part);
    // Needed to end the loop: `npos + 1` wraps to 0, so the last piece would be read again
    // forever.
    if (end == std::string_view::npos) break;
    policy.remove_prefix(end + 1);
  }
  return out;
}

void append_sources(std::vector<std::string>& directives, std::string_view name,
                    const std::vector<std::string>& sources) {
  if (sources.empty()) return;
  for (auto& d : directives) {
    // Compares the whole first word, so "script-src-elem" does not match "script-src". A directive
    // without a space is compared in full.
    if (d.substr(0, d.find(' ')) != name) continue;
    // The added spaces let the search match 'self' as a whole word, even at the end of the
    // directive.
    if ((" " + d + " ").find(" 'self' ") == std::string::npos) d += " 'self'";
    for (const auto& s : sources) d += " " + s;
    return;
  }
  std::string d = std::string(name) + " 'self'";
  for (const auto& s : sources) d += " " + s;
  directives.push_back(d);
}

}  // namespace

std::optional<std::string> asset_bytes(const Asset& asset) {
  if (!asset.brotli) return std::string(asset.content);
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  size_t available_in = asset.content.size();
  const auto* next_in = reinterpret_cast<const uint8_t*>(asset.content.data());
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    size_t used = out.size();
    // Each round adds room for at least 4096 bytes; 10,000 compressed bytes get 40,000. Resizing
    // may move the buffer, so `next_out` is worked out again each round.
    out.resize(used + std::max<size_t>(4096, asset.content.size() * 4));
    size_t available_out = out.size() - used;
    auto* next_out = reinterpret_cast<uint8_t*>(out.data() + used);
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    // Cuts the unwritten tail, so the next round continues right after the real bytes.
    out.resize(out.size() - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  // Cut input (NEEDS_MORE_INPUT), corrupt input and bytes after the end are all refused.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
  return out;
}

std::string apply_policy(std::string_view policy, const std::vector<std::string>& nonce_sources,
                         std::span<const std::string_view> hashes) {
  // "default-src 'self'" with the nonce source 'nonce-7' and no hashes becomes "default-src
  // 'self'; style-src 'self' 'nonce-7'".
  auto directives = split_directives(policy);
  append_sources(directives, "style-src", nonce_sources);
  append_sources(directives, "script-src", std::vector<std::string>(hashes.begin(), hashes.end()));
  std::string out;
  for (const auto& d : directives) out += (out.empty() ? "" : "; ") + d;
  return out;
}

const Asset* AssetServer::resolve(std::string_view path) const {
  auto find = [&](const std::string& key) -> const Asset* {
    for (const auto& a : assets_) {
      if (a.key == key) return &a;
    }
    return nullptr;
  };
  std::string p(path);
  if (p.empty() || p[0] != '/') p.insert(p.begin(), '/');
  // "/" tries "/", "/.html", "//index.html" and then "/index.html", which is how the root reaches
  // the index page.
  for (const std::string& key : {p, p + ".html", p + "/index.html", std::string("/index.html")}) {
    if (const Asset* a = find(key)) return a;
  }
  return nullptr;
}

SchemeResponse AssetServer::respond(const SchemeRequest& request) const {
  // A URL that does not parse keeps this path and is answered like the root.
  std::string path = "/";
  if (auto parsed = url::Url::parse(request.url)) {
    path = parsed->pathname();
  }
  const Asset* asset = resolve(path);
  SchemeResponse response;
  if (!asset) {
    response.status = 404;
    response.mime_type = "text/plain";
    return response;
  }
  auto bytes = asset_bytes(*asset);
  if (!bytes) {
    response.status = 500;
    response.mime_type = "text/plain";
    return response;
  }
  response.mime_type = std::string(asset->mime);
  response.body = std::move(*bytes);
  if (asset->mime != "text/html") return response;
  std::vector<std::string> nonces;
  for (auto at = response.body.find(kStyleNoncePlaceholder); at != std::string::npos;
       at = response.body.find(kStyleNoncePlaceholder, at)) {
    std::string nonce = fmt::format("{}", random_u64());
    response.body.replace(at, kStyleNoncePlaceholder.size(), nonce);
    // Continues after the inserted nonce; three placeholders yield three different nonces.
    at += nonce.size();
    nonces.push_back("'nonce-" + nonce + "'");
  }
  if (!policy_.empty()) {
    response.headers.emplace_back("Content-Security-Policy",
                                  apply_policy(policy_, nonces, asset->script_hashes));
  }
  return response;
}

}  // namespace vessa::framework
