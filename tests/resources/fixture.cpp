/*
 * Builds complete App Resources V3 documents as JSON and has them signed by an outside script. The
 * slot builders all go through artifact(), base_document() collects the slots that both layouts
 * share, and valid_document() and bundle_document() add the native services in their own form.
 * Slots refer to each other by id, for example a sidecar to its Node runtime, so the id formats of
 * the builders have to change together. NodeSigner owns a temporary directory holding its key; its
 * methods write a JSON file there and run the script through run_command().
 */
#include "resources/fixture.hpp"

#include <fmt/format.h>

#include "crypto/crypto.hpp"
#include "resources/v3_legacy.hpp"
#include "support/paths.hpp"

namespace vessa::test::resources {
namespace {

// A target that does not end in "arm64" counts as x64, which holds for the four kTargets.
std::string architecture(std::string_view target) {
  return target.ends_with("arm64") ? "arm64" : "x64";
}
// Native targets say macos and windows while Node runtime ids say darwin and win32. This mapping
// turns "macos-x64" into the "darwin" of "node-runtime.darwin.x64"; a target that is not macos
// counts as win32.
std::string platform_of(std::string_view target) {
  return target.starts_with("macos") ? "darwin" : "win32";
}
std::string exe(std::string_view base, std::string_view target) {
  return target.starts_with("windows") ? fmt::format("{}.exe", base) : std::string(base);
}

}  // namespace

vessa::resources::Settings test_settings(std::string signing_public_key) {
  vessa::resources::Settings s;
  s.core_api_origin = "https://core-api.kestro.example";
  s.app_id = "io.kestro";
  s.compiled_front_url = "https://app.kestro.example/io.kestro/";
  s.signing_public_key = std::move(signing_public_key);
  s.native_implementation = "native";
  // The text has a leading v and a newline, while the slots below write the same version as
  // "24.19.0".
  s.node_runtime_version_text = "v24.19.0\n";
  s.app_version = "2.4.0";
  return s;
}

// The slot name is stored inside the entry too, and the document builders take the map key from
// there, so key and entry agree. With the default argument, metadata is an empty object rather
// than absent.
Json artifact(std::string_view slot, std::string_view type, std::string_view value,
              std::string_view version, Json metadata) {
  return Json{{"slot", slot},
              {"type", type},
              {"value", value},
              {"version", version},
              {"metadata", std::move(metadata)}};
}

// The digest is that of the label, not of a file. Equal labels give equal digests, which is how
// the nested and the explicit sidecar of one target match. A test that checks real files has to
// replace both size and sha256.
std::string digest_of(std::string_view label) {
  return crypto::sha256_hex(label);
}

Json compute_slot(std::string_view id, std::string_view version) {
  // Two files are the fewest a bundle may have, and they are listed in the required order, router
  // first. Reordering or dropping one makes the slot invalid.
  std::vector<vessa::resources::migration_download::ComputeBundleFileIntegrity> files = {
      {"task-router.json", 120, digest_of("router")}, {"tasks/run.cjs", 4096, digest_of("run")}};
  Json listed = Json::array();
  for (const auto& f : files)
    listed.push_back({{"path", f.path}, {"size", f.size}, {"sha256", f.sha256}});
  // The digest is computed from the same list that goes into the metadata, so both stay in step
  // when the files change. The id and version also have to appear in the value, as in
  // "compute/tasks/1.0.0/task-router.json".
  std::string digest =
      crypto::sha256_hex(vessa::resources::migration_download::compute_bundle_digest_input(files));
  std::string slot = fmt::format("runtime:compute:{}", id);
  return artifact(
      slot, "bucket", fmt::format("compute/{}/{}/task-router.json", id, version), version,
      {{"computeBundle", {{"schemaVersion", 1}, {"digest", digest}, {"files", listed}}}});
}

// The id is repeated in the slot name and in the metadata, and the version in the entry, the
// metadata and the path. The document check compares these, so a change to one needs the others.
// The compressed file and the unpacked binary have separate sizes and digests.
Json node_runtime_slot(std::string_view platform, std::string_view arch) {
  std::string id = fmt::format("node-runtime.{}.{}", platform, arch);
  return artifact(fmt::format("app:resource:{}", id), "bucket",
                  fmt::format("node/24.19.0/{}-{}/node.gz", platform, arch), "24.19.0",
                  {{"id", id},
                   {"version", "24.19.0"},
                   {"target", fmt::format("{}-{}", platform, arch)},
                   {"file", "node.gz"},
                   {"compression", "gzip"},
                   {"executable", true},
                   {"size", 30000000},
                   {"binarySize", 90000000},
                   {"sha256", digest_of(id + ".gz")},
                   {"binarySha256", digest_of(id)}});
}

// The value names the file itself, for example
// "host-server-native/1.2.0/windows-x64/kestro-host-server.exe".
Json per_target_host(std::string_view target) {
  return artifact(
      fmt::format("app:resource:io.kestro.native.host-server.{}", target), "bucket",
      fmt::format("host-server-native/1.2.0/{}/{}", target, exe("kestro-host-server", target)),
      "1.2.0",
      {{"service", "host-server"},
       {"platform", target},
       {"architecture", architecture(target)},
       {"implementation", "native"},
       {"executable", true},
       {"size", 5000000},
       {"sha256", digest_of(fmt::format("host-{}", target))}});
}

Json per_target_router(std::string_view target, bool nested_sidecar) {
  Json metadata = {{"service", "compute-router"},
                   {"platform", target},
                   {"architecture", architecture(target)},
                   {"implementation", "native"},
                   {"executable", true},
                   {"size", 6000000},
                   {"sha256", digest_of(fmt::format("router-{}", target))}};
  // Without the nested sidecar the router names no Node runtime at all; a document then needs
  // explicit_sidecar() to supply one.
  if (nested_sidecar) {
    metadata["sidecar"] = {
        {"value", fmt::format("compute-router-native/1.3.0/{}/executor-sidecar.cjs", target)},
        {"file", "executor-sidecar.cjs"},
        {"nodeRuntimeResourceId",
         fmt::format("node-runtime.{}.{}", platform_of(target), architecture(target))},
        {"executable", false},
        {"size", 70000},
        {"sha256", digest_of(fmt::format("sidecar-{}", target))}};
  }
  return artifact(fmt::format("app:resource:io.kestro.native.compute-router.{}", target), "bucket",
                  fmt::format("compute-router-native/1.3.0/{}/{}", target,
                              exe("kestro-compute-router", target)),
                  "1.3.0", std::move(metadata));
}

// Path, size and digest label match those of the nested sidecar at version 1.3.0, so both layouts
// describe the same script.
Json explicit_sidecar(std::string_view target, std::string_view version) {
  return artifact(fmt::format("app:resource:io.kestro.native.node-sidecar.{}", target), "bucket",
                  fmt::format("compute-router-native/{}/{}/executor-sidecar.cjs", version, target),
                  version,
                  {{"service", "node-sidecar"},
                   {"implementation", "node"},
                   {"platform", target},
                   {"architecture", architecture(target)},
                   {"file", "executor-sidecar.cjs"},
                   {"executable", false},
                   {"size", 70000},
                   {"sha256", digest_of(fmt::format("sidecar-{}", target))},
                   {"nodeRuntimeResourceId",
                    fmt::format("node-runtime.{}.{}", platform_of(target), architecture(target))}});
}

namespace {
// One slot covers all four targets: the value is only the directory, and each target entry carries
// its own file name, size and digest. The digest labels "host-" and "router-" are those of the
// per-target builders, so both layouts agree on the binaries.
Json bundle(std::string_view service, std::string_view version) {
  Json targets = Json::object();
  for (auto t : kTargets) {
    Json d = {{"platform", t},
              {"architecture", architecture(t)},
              {"file", exe(fmt::format("kestro-{}", service), t)},
              {"executable", true},
              {"size", service == "host-server" ? 5000000 : 6000000},
              {"sha256",
               digest_of(fmt::format("{}-{}", service == "host-server" ? "host" : "router", t))}};
    // Only the router runs with a sidecar, so only its targets refer to other slots. The ids leave
    // out the "app:resource:" prefix that the slot names carry.
    if (service == "compute-router") {
      d["nodeRuntimeResourceId"] =
          fmt::format("node-runtime.{}.{}", platform_of(t), architecture(t));
      d["nodeSidecarResourceId"] = fmt::format("io.kestro.native.node-sidecar.{}", t);
    }
    targets[std::string(t)] = d;
  }
  return artifact(fmt::format("app:resource:io.kestro.native.{}-bundle", service), "bucket",
                  fmt::format("{}-native/{}", service, version), version,
                  {{"service", service}, {"implementation", "native"}, {"targets", targets}});
}
}  // namespace

Json host_bundle() {
  return bundle("host-server", "1.2.0");
}
Json router_bundle() {
  return bundle("compute-router", "1.3.0");
}

namespace {
Json base_document() {
  Json r = Json::object();
  auto add = [&](Json a) {
    // The name is copied before the move, because the moved-from value no longer holds its slot.
    std::string name = a["slot"].get<std::string>();
    r[name] = std::move(a);
  };
  add(artifact("app:front", "url", "https://app.kestro.example/io.kestro/", "5.0.0"));
  add(artifact("app:onboarding", "url", "https://app.kestro.example/onboarding", "5.0.0"));
  add(artifact("app:api", "url", "https://api.kestro.example/", "1.0.0"));
  add(artifact("app:updater", "url", "https://updates.kestro.example/", "1.0.0"));
  add(artifact("app:storage-origin", "url", std::string(kStorageOrigin), "1"));
  add(artifact("core:api", "url", "https://core-api.kestro.example/", "1.0.0"));
  add(artifact("feature:api", "url", "https://feature.kestro.example/", "1.0.0"));
  add(artifact("runtime:host-server", "bucket", "host-server-native/1.2.0", "1.2.0"));
  add(artifact("runtime:compute-router", "bucket", "compute-router-native/1.3.0", "1.3.0"));
  add(artifact("adobe:ppro", "bucket", "ppro/3.1.0/manager.zxp", "3.1.0"));
  add(artifact("app:resource:davinci", "bucket", "davinci/2.0.0/plugin.zip", "2.0.0"));
  add(artifact("adobe:aeft:darwin:aeft-macos-universal", "bucket", "aeft/4.0.0/mac.zip", "4.0.0"));
  add(compute_slot("tasks", "1.0.0"));
  // All four runtimes are required. The sidecars refer to them, and a document without
  // "node-runtime.win32.x64" is refused even when the rest is complete.
  for (auto platform : {"darwin", "win32"}) {
    for (auto arch : {"arm64", "x64"}) add(node_runtime_slot(platform, arch));
  }
  return Json{{"schemaVersion", 3},
              {"appResourceId", kDocumentId},
              {"createdAt", "2024-05-01T12:30:00Z"},
              {"source", {{"commitSha", "abc1234"}, {"workflowRunId", "991"}}},
              {"resources", r}};
}
}  // namespace

Json valid_document() {
  Json d = base_document();
  for (auto t : kTargets) {
    // Each target yields three native manifests: the host, the router and the router's nested
    // sidecar. Tests rely on the resulting total of 12.
    Json h = per_target_host(t);
    Json c = per_target_router(t);
    d["resources"][h["slot"].get<std::string>()] = h;
    d["resources"][c["slot"].get<std::string>()] = c;
  }
  return d;
}

Json bundle_document() {
  Json d = base_document();
  Json h = host_bundle(), c = router_bundle();
  d["resources"][h["slot"].get<std::string>()] = h;
  d["resources"][c["slot"].get<std::string>()] = c;
  for (auto t : kTargets) {
    // The sidecar version repeats that of router_bundle(), since both live under the same
    // versioned directory.
    Json s = explicit_sidecar(t, "1.3.0");
    d["resources"][s["slot"].get<std::string>()] = s;
  }
  return d;
}

// The result refers into the document, so changes act on it directly and the document has to
// outlive the reference.
Json& slots(Json& document) {
  return document["resources"];
}

}  // namespace vessa::test::resources

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <sys/wait.h>

namespace vessa::test::resources {

// Only standard output is returned. Reading appends by length, so binary output with NUL bytes,
// such as a DER key, arrives whole. A non-zero status throws and the output read so far is
// dropped.
std::string run_command(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed: " + command);
  std::string out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  int status = ::pclose(pipe);
  if (status != 0) throw std::runtime_error("command failed: " + command);
  return out;
}

namespace {
void write_text(const std::string& path, const std::string& text) {
  // The temporary stream closes at the end of the statement, so the text is flushed before the
  // command that reads the file starts.
  std::ofstream(path, std::ios::binary) << text;
}
std::string signer_script() {
  return std::string(vessa::test::source_dir()) + "/tests/resources/signer/sign.js";
}
}  // namespace

NodeSigner::NodeSigner() {
  // mkdtemp writes the final name over the X characters, so this has to be a writable array, not a
  // pointer to a literal.
  char pattern[] = "/tmp/vessa-signer-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  directory_ = pattern;
  run_command("openssl genpkey -algorithm ed25519 -out " + directory_ + "/key.pem 2>/dev/null");
  std::string der =
      run_command("openssl pkey -in " + directory_ + "/key.pem -pubout -outform DER 2>/dev/null");
  // The DER form of an Ed25519 public key is a fixed header followed by the key, so the last 32
  // bytes are the raw key.
  public_key_ = der.substr(der.size() - 32);
}

NodeSigner::~NodeSigner() {
  // The overload with an error code does not throw when the removal fails, which matters in a
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

// Every call rewrites the same doc.json, so one signer must not be used from two threads at once,
// although the method is const. The indentation of the dump is irrelevant, because the script
// writes its own canonical text.
std::string NodeSigner::sign(const Json& document, std::string_view key_id) const {
  write_text(directory_ + "/doc.json", document.dump(2));
  return run_command("node " + signer_script() + " " + directory_ + "/key.pem " + directory_ +
                     "/doc.json '" + std::string(key_id) + "'");
}

// Takes text rather than Json so that the exact spelling of numbers and the order of keys reach
// the script unchanged.
std::string NodeSigner::canonical(const std::string& json_text) const {
  write_text(directory_ + "/canon.json", json_text);
  return run_command("node " + signer_script() + " --canonical " + directory_ + "/canon.json");
}

}  // namespace vessa::test::resources
