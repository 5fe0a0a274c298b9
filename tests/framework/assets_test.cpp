/*
 * Checks how an asset server picks the page for a path and what Content-Security-Policy it sends
 * with it. The first two tests run on a small fixture table, so the exact policy text and fallback
 * order can be spelled out. The last one walks the application's real pages, recomputes each
 * inline script's hash from the page bytes and compares it with the stored list, then requests the
 * page and checks the policy that comes back. Editing an inline script without updating its stored
 * hash therefore fails here.
 */
#include "framework/assets.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <regex>

#include "app_config/app_config.hpp"
#include "app_config/pages.hpp"

namespace vessa::framework {
namespace {

SchemeRequest get(std::string url) {
  SchemeRequest r;
  r.url = std::move(url);
  return r;
}

std::string header(const SchemeResponse& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "<none>";
}

// Cuts from the directive's name up to the next ';', so "a 1; b 2" gives "a 1" for "a". For the
// last directive no ';' is found and substr clamps the huge length to the end of the policy. The
// space added to the name stops "script-src" from matching "script-src-elem".
std::string directive(const std::string& policy, const std::string& name) {
  size_t at = policy.find(name + " ");
  if (at == std::string::npos) return "";
  return policy.substr(at, policy.find(';', at) - at);
}

// Builds a CSP hash source: the 32-byte digest becomes 44 base64 characters plus a NUL, which fits
// the 64-byte buffer, and n leaves the NUL out.
std::string hash_of(const std::string& script) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), d);
  unsigned char b[64];
  int n = EVP_EncodeBlock(b, d, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b), static_cast<size_t>(n)) + "'";
}

// Not the real hash of the fixture's script "x": the expected policy shows that stored hashes are
// passed on as they are, not computed from the body.
constexpr std::string_view kHashes[] = {"'sha256-AAAA'"};
const Asset kFixture[] = {
    {"/page.html", "text/html",
     "<style nonce=\"__VESSA_STYLE_NONCE__\"></style><style "
     "nonce=\"__VESSA_STYLE_NONCE__\"></style><script>x</script>",
     kHashes},
    {"/dir/index.html", "text/html", "<p>dir</p>", {}},
    {"/index.html", "text/html", "<p>placeholder</p>", {}},
    {"/icon.png", "image/png", "PNG", {}},
};

TEST(AssetServer, NoncesAndHashesGoIntoThePolicy) {
  AssetServer server(
      kFixture, "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'unsafe-inline'");
  auto a = server.respond(get("vessa://localhost/page.html"));
  auto b = server.respond(get("vessa://localhost/page.html"));
  std::smatch m;
  std::string body = a.body;
  std::regex nonce("nonce=\"([0-9]+)\"");
  std::vector<std::string> nonces;
  for (std::sregex_iterator it(body.begin(), body.end(), nonce), end; it != end; ++it)
    nonces.push_back((*it)[1]);
  ASSERT_EQ(nonces.size(), 2u);
  EXPECT_NE(nonces[0], nonces[1]);
  // script-src gains 'self' because it lacked it, while style-src already has it and gets only the
  // nonces, in page order.
  EXPECT_EQ(header(a, "Content-Security-Policy"),
            "default-src 'self'; style-src 'self' 'unsafe-inline' 'nonce-" + nonces[0] +
                "' 'nonce-" + nonces[1] + "'; script-src 'unsafe-inline' 'self' 'sha256-AAAA'");
  EXPECT_NE(a.body, b.body);  // fresh nonces per request
  EXPECT_EQ(header(server.respond(get("vessa://localhost/icon.png")), "Content-Security-Policy"),
            "<none>");
}

TEST(AssetServer, FallbackOrder) {
  AssetServer server(kFixture, "");
  EXPECT_EQ(server.resolve("/page.html")->key, "/page.html");
  EXPECT_EQ(server.resolve("/page")->key, "/page.html");
  EXPECT_EQ(server.resolve("/dir")->key, "/dir/index.html");
  // Last resort: with no exact key, no ".html" key and no index in that directory, the root index
  // answers.
  EXPECT_EQ(server.resolve("/nothing/here")->key, "/index.html");
  EXPECT_EQ(server.respond(get("vessa://localhost/missing?x=1")).body, "<p>placeholder</p>");
}

TEST(BuiltInPages, StoredHashesMatchTheInlineScriptsAndThePolicyCarriesThem) {
  AssetServer server(app_config::pages(), std::string(app_config::release_policy()));
  std::vector<std::string> html;
  for (const auto& asset : app_config::pages()) {
    if (asset.mime != "text/html") continue;
    html.emplace_back(asset.key);
    std::string content = *asset_bytes(asset);
    std::vector<std::string> expected;
    for (size_t at = content.find("<script>"); at != std::string::npos;
         at = content.find("<script>", at + 1)) {
      size_t end = content.find("</script>", at);
      // 8 is the length of "<script>": with the tag at 10 and its end tag at 25, the script is the
      // 7 characters from 18. Tags with attributes are not matched.
      expected.push_back(hash_of(content.substr(at + 8, end - at - 8)));
    }
    // Compares order as well as content, so hashes must be stored in the order the scripts appear.
    ASSERT_EQ(std::vector<std::string>(asset.script_hashes.begin(), asset.script_hashes.end()),
              expected)
        << asset.key;
    auto response = server.respond(get("vessa://localhost" + std::string(asset.key)));
    std::string policy = header(response, "Content-Security-Policy");
    std::string script_src = directive(policy, "script-src");
    for (const auto& h : expected) EXPECT_NE(script_src.find(h), std::string::npos) << asset.key;
    size_t styles = 0;
    for (size_t at = content.find(kStyleNoncePlaceholder); at != std::string::npos;
         at = content.find(kStyleNoncePlaceholder, at + 1)) {
      ++styles;
    }
    std::string style_src = directive(policy, "style-src");
    size_t nonce_sources = 0;
    for (size_t at = style_src.find("'nonce-"); at != std::string::npos;
         at = style_src.find("'nonce-", at + 1))
      ++nonce_sources;
    EXPECT_EQ(nonce_sources, styles) << asset.key;
    EXPECT_EQ(response.body.find(kStyleNoncePlaceholder), std::string::npos);
    // The index page must get the configured policy back with nothing added.
    if (asset.key == "/index.html") {
      EXPECT_EQ(policy, app_config::release_policy());
    } else {
      // Every page a window opens carries exactly one inline script and one style element.
      EXPECT_EQ(expected.size(), 1u) << asset.key;
      EXPECT_EQ(styles, 1u) << asset.key;
    }
  }
  std::sort(html.begin(), html.end());
  // The full list of HTML pages, so adding or removing one means updating it here.
  EXPECT_EQ(html, (std::vector<std::string>{"/docked-icon.html", "/index.html", "/offline.html",
                                            "/offline.onboarding.html", "/splash.html"}));
}

}  // namespace
}  // namespace vessa::framework
