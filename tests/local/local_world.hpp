#pragma once

// The loopback stand-ins of everything a started shell reaches on the network, so the real
// start-up runs on one machine: the Core API (an App Resources V3 document naming the
// loopback front and the test service program as the native services), the storage the
// document's artifacts download from, and the front stand-in. The shell reaches them under the
// build's own names (https://app.kestro.example/io.kestro/, https://core-api.kestro.example)
// through the test CA, net's host mappings and, for the web views, a loopback CONNECT proxy.

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/net.hpp"
#include "resources/resources.hpp"
#include "support/connect_proxy.hpp"
#include "support/http_server.hpp"

namespace vessa::test::resources {
class NodeSigner;
}

namespace vessa::test::local {

inline constexpr const char* kFrontHost = "app.kestro.example";
inline constexpr const char* kFrontUrl = "https://app.kestro.example/io.kestro/";
inline constexpr const char* kCoreApiOrigin = "https://core-api.kestro.example";

// The update feed of this shell that the Core API double answers, and the package id its releases
// carry (the installed application's, as `kestro-vessa-local`'s package record names it).
inline constexpr const char* kFeedPath = "/v3/updater/velopack/io.kestro/vessa/feed";
inline constexpr const char* kPackageId = "io.kestro.vessa";

// A release the Core API double's feed offers instead of the one the caller runs: a full package
// on disk, answered by the storage as it is, or with one byte changed (same size) so that it
// fails to verify against the digests the feed states.
struct OfferedRelease {
  std::string version;
  std::filesystem::path package;
  bool damaged = false;
};

// The front stand-in: what the page heard from the shell's `health` is kept in
// `window.__vessaHealth` (and shown), and whether the preload bridge was there when it ran in
// `window.__vessaBridge`.
extern const char* const kFrontPage;

class LocalWorld {
 public:
  // Starts the servers and the proxy; the resource signing key is one made for this process.
  LocalWorld();
  ~LocalWorld();
  LocalWorld(const LocalWorld&) = delete;
  LocalWorld& operator=(const LocalWorld&) = delete;

  // The test CA and a mapping of each of the document's names to its loopback server.
  [[nodiscard]] net::Settings net_settings() const;
  // The test build's resource settings: this world's public key and Core API origin.
  [[nodiscard]] vessa::resources::Settings resources_settings() const;
  // For the web views: the proxy and the certificate the servers present, for the front's host.
  [[nodiscard]] std::string proxy_uri() const { return proxy_->uri(); }
  // "host:port" of every tunnel the web views opened through the proxy.
  [[nodiscard]] std::vector<std::string> proxy_tunnels() const { return proxy_->tunnels(); }
  [[nodiscard]] std::filesystem::path certificate() const;

  // The document the Core API answers.
  [[nodiscard]] const nlohmann::json& document() const { return document_; }
  // The front stops answering (its connections are refused): the shell's probe fails.
  void stop_front();
  // The front answers again, on the port the shell was given.
  void restart_front();
  // From now on every request to the Core API and its storage answers `status` (none: as
  // before), as a Core API in trouble would.
  void answer_core_api_with(std::optional<int> status) { core_status_ = status.value_or(0); }
  // Once the Core API has answered its document, every later request to it and its storage
  // answers `status`: a Core API that fails in the middle of a start-up.
  void answer_core_api_after_document_with(int status) { core_status_after_document_ = status; }
  // From now on every page of the front answers `status` (none: the front stand-in again).
  void answer_front_with(std::optional<int> status) { front_status_ = status.value_or(0); }
  // A download the shell is in the middle of, for as long as the test says: a GET of
  // https://storage.kestro.example/held/<ms> answers 200 and then its body one byte every
  // 200 ms (above the shell's low-speed limit) until <ms> milliseconds have passed or the world
  // stops. `listener` hears the path of each such request as it arrives, on a server thread.
  void on_held_request(std::function<void(const std::string& path)> listener);
  // The Core API answers its document only once `release_document` is called (or the world
  // goes): a start-up held at its resource fetch, so that what the splash shows can be seen.
  void hold_document();
  void release_document();
  // The feed offers `release` from now on. Until then (and in a world nobody told) it offers the
  // release the caller says it runs, so that an installed shell's check finds no update.
  void offer_release(OfferedRelease release);
  [[nodiscard]] HttpServer& front() { return *front_; }
  [[nodiscard]] HttpServer& core_api() { return *core_; }

 private:
  std::unique_ptr<resources::NodeSigner> signer_;
  std::unique_ptr<HttpServer> core_;   // the Core API and the storage, under their own names
  std::unique_ptr<HttpServer> front_;  // the front stand-in
  std::unique_ptr<ConnectProxy> proxy_;
  // The storage paths the document's artifacts download from, with their bytes or the file
  // that holds them.
  std::map<std::string, std::string> artifacts_;
  std::map<std::string, std::filesystem::path> artifact_files_;
  nlohmann::json document_;
  int front_port_ = 0;
  std::atomic<int> core_status_{0};  // 0: the servers answer as they are scripted
  std::atomic<int> front_status_{0};
  std::atomic<int> core_status_after_document_{0};
  std::mutex held_lock_;
  std::function<void(const std::string&)> held_listener_;  // guarded by held_lock_
  std::condition_variable document_gate_;
  bool document_held_ = false;  // guarded by held_lock_
  struct Release;
  std::shared_ptr<const Release> offered();
  std::mutex release_lock_;
  std::shared_ptr<const Release> offered_;  // guarded by release_lock_
};

}  // namespace vessa::test::local
