// Prints, as JSON, what the built-in asset server answers for each built-in file: status, type,
// headers and the base64 body. The browser tests serve exactly these answers, so the pages run
// there under the header, nonces and script hashes the shell would send.
//   served_pages release|development
#include <cstdio>
#include <iostream>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app_config/app_config.hpp"
#include "app_config/pages.hpp"
#include "crypto/crypto.hpp"
#include "framework/assets.hpp"

int main(int argc, char** argv) {
  std::string_view which = argc > 1 ? argv[1] : "";
  std::string_view policy;
  if (which == "release") {
    policy = vessa::app_config::release_policy();
  } else if (which == "development") {
    policy = vessa::app_config::development_policy();
  } else {
    std::fprintf(stderr, "usage: served_pages release|development\n");
    return 2;
  }
  vessa::framework::AssetServer server(vessa::app_config::pages(), std::string(policy));
  nlohmann::json out = nlohmann::json::object();
  for (const auto& asset : server.assets()) {
    vessa::framework::SchemeRequest request;
    request.url = "vessa://localhost" + std::string(asset.key);
    auto response = server.respond(request);
    nlohmann::json headers = nlohmann::json::object();
    for (const auto& [name, value] : response.headers) headers[name] = value;
    out[std::string(asset.key)] = {{"status", response.status},
                                   {"mime", response.mime_type.value_or("")},
                                   {"headers", headers},
                                   {"body", vessa::crypto::base64_encode(response.body)}};
  }
  std::cout << out.dump() << '\n';
  return std::cout.good() ? 0 : 1;
}
