#pragma once

// Test doubles for what the supervisor needs of its neighbours: the manifests and artifacts of
// the resources subsystem (files "downloaded" from local sources, checked by real size and
// SHA-256), and a clock tests can move.

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "crypto/crypto.hpp"
#include "services/artifacts.hpp"
#include "services/supervisor.hpp"
#include "support/child.hpp"
#include "support/temp_dir.hpp"

namespace vessa::test {

inline std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// The size and SHA-256 of a file, read a piece at a time: the artifacts are the test service
// program, many megabytes under the sanitizers, and a buffer of the whole file cost more than
// the digest (its allocation, clearing and page faults) on every start of a service.
struct FileDigest {
  std::uint64_t size = 0;
  std::string sha256;
};

inline FileDigest file_digest(const std::filesystem::path& path) {
  crypto::Digest digest(crypto::DigestAlgorithm::sha256);
  FileDigest out;
  std::ifstream in(path, std::ios::binary);
  std::string piece(std::size_t{1} << 16, '\0');
  while (in) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    digest.update(piece.data(), got);
    out.size += got;
  }
  out.sha256 = digest.finish_hex();
  return out;
}

class FakeResources final : public services::ServiceResources {
 public:
  explicit FakeResources(std::filesystem::path cache) : cache_(std::move(cache)) {}

  // A manifest whose "download" copies `source`; its size and digest are the source's.
  services::ServiceManifest add(std::string service, const std::filesystem::path& source,
                                std::string version = "1.0.0") {
    return add(std::move(service), source, file_digest(source), std::move(version));
  }
  // The three artifacts of a working install: both services are the test service program.
  void add_working_install() {
    const auto program = test_program("vessa_fake_service");
    const auto digest = file_digest(program);
    add("host-server", program, digest);
    add("compute-router", program, digest);
    add("node-sidecar", program, digest);
  }
  services::ServiceManifest add(std::string service, const std::filesystem::path& source,
                                const FileDigest& digest, std::string version = "1.0.0") {
    std::string url = fmt::format("https://cdn.kestro.example/{}/{}", sources_.size(), service);
    services::ServiceManifest m{
        service, version, "macos-x64", url, digest.size, digest.sha256, "core-app-resources-v3"};
    std::lock_guard lock(mutex_);
    sources_[m.url] = source;
    manifests_.push_back(m);
    return m;
  }

  Result<std::vector<services::ServiceManifest>> active_native_manifests() override {
    std::lock_guard lock(mutex_);
    ++manifest_reads;
    if (no_document)
      return fail("invalid resource manifest: no active App Resources V3 document is available");
    return manifests_;
  }
  Status ensure_app_compatible(const services::ServiceManifest& m, std::string_view v) override {
    if (too_new.count(m.service)) {
      return fail(fmt::format("invalid resource manifest: {} {} requires app version >= 9.0.0",
                              m.service, m.version));
    }
    (void)v;
    return ok();
  }
  Status validate_packaged(const services::ServiceManifest& m) override {
    if (!m.url.starts_with("https://"))
      return fail("invalid resource manifest: packaged resources must use HTTPS");
    return ok();
  }
  Status verify_signature(const services::ServiceManifest& m) override {
    if (bad_signature.count(m.service)) return fail("resource signature error: signature mismatch");
    return ok();
  }
  Status verify_artifact_file(const std::filesystem::path& path, std::uint64_t size,
                              std::string_view sha256) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail("resource I/O error: missing");
    if (static_cast<std::uint64_t>(st.st_size) != size) {
      return fail(fmt::format("resource checksum mismatch: expected size:{}, got size:{}", size,
                              st.st_size));
    }
    std::string digest = file_digest(path).sha256;
    if (digest != sha256) {
      return fail(fmt::format("resource checksum mismatch: expected {}, got {}", sha256, digest));
    }
    return ok();
  }
  Status download_verified_artifact(const services::ServiceManifest& m,
                                    const std::filesystem::path& target, bool executable) override {
    ++downloads;
    std::filesystem::path source;
    {
      std::lock_guard lock(mutex_);
      source = sources_.at(m.url);
    }
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::path temporary = target;
    temporary += ".download";
    std::filesystem::copy_file(source, temporary,
                               std::filesystem::copy_options::overwrite_existing);
    if (executable) ::chmod(temporary.c_str(), 0755);
    std::filesystem::rename(temporary, target);
    return ok();
  }
  std::filesystem::path service_cache_directory() override { return cache_; }
  Result<std::filesystem::path> ensure_node_runtime() override {
    if (!node) return fail("resource I/O error: no Node.js runtime entry");
    return *node;
  }
  Result<services::TaskBundles> prepare_compute_task_bundles() override {
    if (!bundles)
      return fail("invalid resource manifest: no verified App Resource document is available");
    return *bundles;
  }

  void replace_manifests(std::vector<services::ServiceManifest> m) {
    std::lock_guard lock(mutex_);
    manifests_ = std::move(m);
  }

  std::atomic<int> manifest_reads{0};
  std::atomic<int> downloads{0};
  bool no_document = false;
  std::set<std::string> too_new;
  std::set<std::string> bad_signature;
  std::optional<std::filesystem::path> node;
  std::optional<services::TaskBundles> bundles;

 private:
  std::filesystem::path cache_;
  std::mutex mutex_;
  std::map<std::string, std::filesystem::path> sources_;
  std::vector<services::ServiceManifest> manifests_;
};

// A clock that tests move by hand; sleeps advance it and, unless `fast`, also pass for real.
class ManualClock final : public services::SupervisorClock {
 public:
  Instant now() override { return Instant(std::chrono::milliseconds(offset_ms_.load())); }
  void sleep_for(std::chrono::milliseconds d) override {
    offset_ms_ += d.count();
    std::this_thread::sleep_for(fast ? d / 10 : d);
  }
  void advance(std::chrono::milliseconds d) { offset_ms_ += d.count(); }
  void set(Instant at) {
    offset_ms_ =
        std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  }
  std::atomic<bool> fast{false};

 private:
  std::atomic<std::int64_t> offset_ms_{1'000'000};
};

}  // namespace vessa::test
