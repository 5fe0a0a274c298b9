#include "local/local_world.hpp"

#include <zlib.h>

#include <chrono>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

#include "crypto/crypto.hpp"
#include "resources/fixture.hpp"
#include "resources/v3_legacy.hpp"
#include "support/child.hpp"
#include "support/temp_dir.hpp"

namespace vessa::test::local {
namespace {

using Json = nlohmann::json;
namespace fixture = test::resources;

// The names of the document the shell may reach; the front has its own server.
constexpr const char* kCoreNames[] = {"core-api.kestro.example", "storage.kestro.example",
                                      "api.kestro.example", "updates.kestro.example",
                                      "feature.kestro.example"};

// The native target the shell runs as, and the Node.js runtime its router's sidecar names.
constexpr const char* kTarget = "macos-x64";
constexpr const char* kNodeRuntime = "node-runtime.darwin.x64";

// The Node.js runtime stand-in: it only ever has to say its version.
constexpr const char* kNodeProgram = "#!/bin/sh\necho v24.19.0\n";
constexpr const char* kSidecar = "// the compute router's sidecar stand-in\n";
constexpr const char* kTaskRouter = R"({"scope":"tasks","tasks":{"local/run":"tasks/run.cjs"}})";
constexpr const char* kTaskScript = "module.exports = async () => ({ ok: true });\n";

std::string gzip(const std::string& bytes) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("gzip: deflateInit2 failed");
  std::string out(deflateBound(&z, static_cast<uLong>(bytes.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int done = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (done != Z_STREAM_END) throw std::runtime_error("gzip: deflate did not finish");
  return out;
}

void describe(Json& metadata, const std::string& bytes, const char* size = "size",
              const char* sha256 = "sha256") {
  metadata[size] = bytes.size();
  metadata[sha256] = crypto::sha256_hex(bytes);
}

// The response's body is `size` bytes of a file, read as the client takes them; `alter` may
// change each chunk (at its offset) before it goes.
void stream_file(httplib::Response& res, const std::filesystem::path& file, std::size_t size,
                 std::function<void(std::string& chunk, std::size_t offset)> alter = {}) {
  auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
  res.set_content_provider(size, "application/octet-stream",
                           [in, alter = std::move(alter)](std::size_t offset, std::size_t length,
                                                          httplib::DataSink& sink) {
                             std::string chunk(std::min<std::size_t>(length, 65536), '\0');
                             in->seekg(static_cast<std::streamoff>(offset));
                             in->read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
                             if (in->gcount() <= 0) return false;
                             chunk.resize(static_cast<std::size_t>(in->gcount()));
                             if (alter) alter(chunk, offset);
                             return sink.write(chunk.data(), chunk.size());
                           });
}

// A status the test chose for a server answers instead of its routes.
bool answered_troubled(const std::atomic<int>& status, httplib::Response& res) {
  const int chosen = status.load();
  if (chosen == 0) return false;
  res.status = chosen;
  res.set_content("chosen by the test", "text/plain");
  return true;
}

// The release a caller runs, as the feed describes it when no other release is offered: its
// package is a stand-in of a few bytes, since a check that finds it compares versions and never
// downloads it.
constexpr const char* kRunningReleaseId = "loopback-running";
constexpr const char* kRunningReleaseFile = "Kestro-running-full.nupkg";
constexpr const char* kRunningReleasePackage =
    "the loopback world's record of the running release\n";
constexpr const char* kOfferedReleaseId = "loopback-offered";
constexpr const char* kReleaseRoute =
    "/v3/updater/velopack/io\\.kestro/vessa/releases/([A-Za-z0-9._-]+)/osx-x64/assets/"
    "([A-Za-z0-9._-]+)";

}  // namespace

// One release of the feed: what the feed states of it, and where the storage takes its bytes.
struct LocalWorld::Release {
  std::string id;
  std::string version;
  std::string file_name;
  std::uint64_t size = 0;
  std::string sha1;
  std::string sha256;
  std::filesystem::path
      package;  // the offered release's; the running one's is kRunningReleasePackage
  bool damaged = false;

  [[nodiscard]] std::string feed() const {
    return Json{{"Assets",
                 {{{"PackageId", kPackageId},
                   {"Version", version},
                   {"Type", "Full"},
                   {"FileName", file_name},
                   {"SHA1", sha1},
                   {"SHA256", sha256},
                   {"Size", size},
                   {"NotesMarkdown", ""},
                   {"NotesHTML", ""}}}}}
        .dump();
  }
};

const char* const kFrontPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Kestro front (loopback stand-in)</title>
<style>body{font:16px system-ui,sans-serif;margin:3em;background:#f4f1ea;color:#222}
h1{font-size:1.4em}#health{font:1.2em monospace;padding:.5em 1em;background:#fff;display:inline-block}</style>
</head><body>
<h1>Kestro front, served by the loopback stand-in</h1>
<p>The shell's answer to <code>health</code>: <span id="health">asking…</span></p>
<p id="bridge"></p>
<script>
(function () {
  window.__vessaBridge = !!window.__app_preload__;
  document.getElementById('bridge').textContent =
      window.__vessaBridge ? 'The preload bridge is loaded.' : 'No preload bridge.';
  var shown = document.getElementById('health');
  var vessa = window.__VESSA__;
  if (!vessa || !vessa.core) { shown.textContent = 'no page interface'; return; }
  vessa.core.invoke('health').then(function (answer) {
    window.__vessaHealth = answer;
    shown.textContent = answer;
  }, function (error) {
    window.__vessaHealthError = String(error);
    shown.textContent = 'refused: ' + error;
  });
})();
</script></body></html>
)";

LocalWorld::LocalWorld()
    : signer_(std::make_unique<fixture::NodeSigner>()),
      core_(std::make_unique<HttpServer>(HttpServer::Scheme::https)),
      front_(std::make_unique<HttpServer>(HttpServer::Scheme::https)) {
  Json document = fixture::valid_document();
  Json& slots = fixture::slots(document);

  // Both native services are the test service program; the socket it listens on follows its
  // file name, which the shell's cache gives each artifact.
  // They are served from the program's file: the world stands in for servers of the web, and
  // copies of the program would count in the memory of the shell process it runs in.
  const std::filesystem::path service_program = test_program("vessa_fake_service");
  Json service_metadata;
  describe(service_metadata, read_file(service_program));
  for (const char* name : {"host-server", "compute-router"}) {
    Json& slot = slots[fmt::format("app:resource:io.kestro.native.{}.{}", name, kTarget)];
    slot["metadata"].update(service_metadata);
    artifact_files_["/" + slot["value"].get<std::string>()] = service_program;
  }
  Json& sidecar = slots[fmt::format("app:resource:io.kestro.native.compute-router.{}", kTarget)]
                       ["metadata"]["sidecar"];
  describe(sidecar, kSidecar);
  artifacts_["/" + sidecar["value"].get<std::string>()] = kSidecar;

  Json& node = slots[fmt::format("app:resource:{}", kNodeRuntime)];
  const std::string packed = gzip(kNodeProgram);
  describe(node["metadata"], packed);
  describe(node["metadata"], kNodeProgram, "binarySize", "binarySha256");
  artifacts_["/" + node["value"].get<std::string>()] = packed;

  // The compute task bundle: its router document and one task, listed with their digests.
  Json& compute = slots["runtime:compute:tasks"];
  const std::string router_path = compute["value"].get<std::string>();
  const std::string bundle_root = router_path.substr(0, router_path.rfind('/') + 1);
  std::vector<vessa::resources::migration_download::ComputeBundleFileIntegrity> files = {
      {"task-router.json", std::string_view(kTaskRouter).size(), crypto::sha256_hex(kTaskRouter)},
      {"tasks/run.cjs", std::string_view(kTaskScript).size(), crypto::sha256_hex(kTaskScript)}};
  Json listed = Json::array();
  for (const auto& f : files)
    listed.push_back({{"path", f.path}, {"size", f.size}, {"sha256", f.sha256}});
  compute["metadata"]["computeBundle"] = {
      {"schemaVersion", 1},
      {"digest", crypto::sha256_hex(
                     vessa::resources::migration_download::compute_bundle_digest_input(files))},
      {"files", listed}};
  artifacts_["/" + bundle_root + "task-router.json"] = kTaskRouter;
  artifacts_["/" + bundle_root + "tasks/run.cjs"] = kTaskScript;

  // A V3 document carries no signature of its own: the shell trusts it for the Core API's HTTPS
  // origin, which the test CA stands behind here. Its text is the signer's canonical form.
  const std::string text = signer_->canonical(document.dump());
  document_ = Json::parse(text);

  auto answer_document = [this, text](const httplib::Request&, httplib::Response& res) {
    {
      std::unique_lock guard(held_lock_);
      document_gate_.wait(guard, [this] { return !document_held_; });
    }
    if (answered_troubled(core_status_, res)) return;
    res.status = 200;
    res.set_content(text, "application/json");
    if (int after = core_status_after_document_.load(); after != 0) core_status_ = after;
  };
  core_->get("/v1/app-resources/v3/official", answer_document);
  core_->get("/v1/app-resources/v3/effective", answer_document);
  core_->get("/held/([0-9]{1,9})", [this](const httplib::Request& req, httplib::Response& res) {
    if (answered_troubled(core_status_, res)) return;
    std::function<void(const std::string&)> listener;
    {
      std::lock_guard guard(held_lock_);
      listener = held_listener_;
    }
    if (listener) listener(req.path);
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::stol(req.matches[1]));
    res.status = 200;
    res.set_chunked_content_provider("application/octet-stream",
                                     [this, until](std::size_t, httplib::DataSink& sink) {
                                       if (std::chrono::steady_clock::now() >= until ||
                                           core_->wait_for_stop(std::chrono::milliseconds(200))) {
                                         sink.done();
                                         return true;
                                       }
                                       return sink.write("x", 1);
                                     });
  });
  // The update feed: the offered release, else the release the caller runs.
  core_->get(kFeedPath, [this](const httplib::Request& req, httplib::Response& res) {
    if (answered_troubled(core_status_, res)) return;
    std::shared_ptr<const Release> release = offered();
    if (!release) {
      auto running = std::make_shared<Release>();
      running->id = kRunningReleaseId;
      running->version = req.get_param_value("localVersion");
      running->file_name = kRunningReleaseFile;
      running->size = std::string_view(kRunningReleasePackage).size();
      running->sha1 = crypto::sha1_hex(kRunningReleasePackage);
      running->sha256 = crypto::sha256_hex(kRunningReleasePackage);
      release = std::move(running);
    }
    res.status = 200;
    res.set_header("X-Kestro-Velopack-Release-Id", release->id);
    res.set_content(release->feed(), "application/json");
  });
  core_->get(kReleaseRoute, [this](const httplib::Request& req, httplib::Response& res) {
    if (answered_troubled(core_status_, res)) return;
    if (req.matches[1] == kRunningReleaseId && req.matches[2] == kRunningReleaseFile) {
      res.status = 200;
      res.set_content(kRunningReleasePackage, "application/octet-stream");
      return;
    }
    std::shared_ptr<const Release> release = offered();
    if (!release || req.matches[1] != release->id || req.matches[2] != release->file_name) {
      res.status = 404;
      res.set_content("no such release", "text/plain");
      return;
    }
    // Streamed from the file: a package is as large as the shell it holds.
    res.status = 200;
    stream_file(res, release->package, release->size,
                [release](std::string& chunk, std::size_t offset) {
                  const std::size_t middle = release->size / 2;
                  if (release->damaged && middle >= offset && middle < offset + chunk.size())
                    chunk[middle - offset] = static_cast<char>(chunk[middle - offset] ^ 0x5a);
                });
  });
  core_->get("/.*", [this](const httplib::Request& req, httplib::Response& res) {
    if (answered_troubled(core_status_, res)) return;
    if (auto file = artifact_files_.find(req.path); file != artifact_files_.end()) {
      std::error_code error;
      const auto size = std::filesystem::file_size(file->second, error);
      if (error) {
        res.status = 500;
        res.set_content("the artifact's file cannot be read", "text/plain");
        return;
      }
      res.status = 200;
      stream_file(res, file->second, static_cast<std::size_t>(size));
      return;
    }
    auto found = artifacts_.find(req.path);
    if (found == artifacts_.end()) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    res.status = 200;
    res.set_content(found->second, "application/octet-stream");
  });
  core_->start();

  front_->get("/.*", [this](const httplib::Request&, httplib::Response& res) {
    if (answered_troubled(front_status_, res)) return;
    res.status = 200;
    res.set_content(kFrontPage, "text/html; charset=utf-8");
  });
  front_port_ = front_->start();
  proxy_ = std::make_unique<ConnectProxy>(
      std::vector<ConnectProxy::Route>{{kFrontHost, 443, front_port_}});
}

LocalWorld::~LocalWorld() {
  // A held document request would keep the server's thread, and so its stop, waiting.
  release_document();
}

net::Settings LocalWorld::net_settings() const {
  net::Settings s;
  s.extra_ca_file = test_certificates().ca;
  for (const char* name : kCoreNames)
    s.host_mappings.push_back({name, 443, "127.0.0.1", core_->port()});
  s.host_mappings.push_back({kFrontHost, 443, "127.0.0.1", front_port_});
  return s;
}

vessa::resources::Settings LocalWorld::resources_settings() const {
  auto s = fixture::test_settings(signer_->public_key());
  s.core_api_origin = kCoreApiOrigin;
  return s;
}

std::filesystem::path LocalWorld::certificate() const {
  return test_certificates().cert;
}

void LocalWorld::on_held_request(std::function<void(const std::string& path)> listener) {
  std::lock_guard guard(held_lock_);
  held_listener_ = std::move(listener);
}

void LocalWorld::hold_document() {
  std::lock_guard guard(held_lock_);
  document_held_ = true;
}

void LocalWorld::release_document() {
  {
    std::lock_guard guard(held_lock_);
    document_held_ = false;
  }
  document_gate_.notify_all();
}

void LocalWorld::offer_release(OfferedRelease offered) {
  auto release = std::make_shared<Release>();
  release->id = kOfferedReleaseId;
  release->version = offered.version;
  release->file_name = fmt::format("Kestro-{}-full.nupkg", offered.version);
  release->damaged = offered.damaged;
  // The feed states the digests of the package as it is on disk.
  crypto::Digest sha1(crypto::DigestAlgorithm::sha1);
  crypto::Digest sha256(crypto::DigestAlgorithm::sha256);
  std::ifstream in(offered.package, std::ios::binary);
  if (!in) throw std::runtime_error("offered release: cannot read " + offered.package.string());
  std::string buffer(1 << 20, '\0');
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto n = static_cast<std::size_t>(in.gcount());
    sha1.update(buffer.data(), n);
    sha256.update(buffer.data(), n);
    release->size += n;
  }
  release->sha1 = sha1.finish_hex();
  release->sha256 = sha256.finish_hex();
  release->package = std::move(offered.package);
  std::lock_guard guard(release_lock_);
  offered_ = std::move(release);
}

std::shared_ptr<const LocalWorld::Release> LocalWorld::offered() {
  std::lock_guard guard(release_lock_);
  return offered_;
}

void LocalWorld::stop_front() {
  front_->stop();
}

void LocalWorld::restart_front() {
  front_->restart();
}

}  // namespace vessa::test::local
