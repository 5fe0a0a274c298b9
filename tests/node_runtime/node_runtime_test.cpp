// The Node.js runtime: the document entry's rules, and the cache filled from a loopback HTTPS
// server with real gzip archives, every mismatch refused without touching the runtime in use.

#include "node_runtime/node_runtime.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "base/env.hpp"
#include "crypto/crypto.hpp"
#include "net/net.hpp"
#include "support/http_server.hpp"
#include "support/json_array.hpp"
#include "support/temp_dir.hpp"

namespace vessa::node_runtime {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::HttpServer;

// SetUp maps this name to the loopback server's port, so a manifest URL can carry a host name
// while the download stays on this machine.
constexpr const char* kHost = "nodejs.kestro.example";

// Packs the data as one gzip member in a single deflate call. Tests append a second member or
// replace the result to build archives that must be refused.
std::string gzip(const std::string& data) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // zlib wrapper.
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound needs the initialised stream. With this much room one Z_FINISH call can take the
  // whole input, which is why Z_STREAM_END is expected below and not Z_OK.
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // Cuts off the unused zero bytes; left in place they would be served and hashed as part of the
  // archive.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Builds a valid darwin-x64 entry and applies the changes on top: a null removes the key, another
// value replaces or adds it. So {{"size", nullptr}} gives an entry without a size, and a key
// holding a JSON null cannot be made this way.
json entry(json metadata_changes = json::object(), json element_changes = json::object()) {
  json metadata = {{"toolId", "node-runtime"},
                   {"platform", "darwin"},
                   {"arch", "x64"},
                   {"size", 100},
                   {"sha256", std::string(64, 'a')},
                   {"binarySize", 300},
                   {"binarySha256", std::string(64, 'b')}};
  for (auto& [k, v] : metadata_changes.items()) {
    if (v.is_null()) {
      metadata.erase(k);
    } else {
      metadata[k] = v;
    }
  }
  json element = {{"id", "node-runtime.darwin.x64"},
                  {"version", "24.19.0"},
                  {"url", "https://nodejs.kestro.example/node.gz"},
                  {"metadata", metadata}};
  for (auto& [k, v] : element_changes.items()) {
    if (v.is_null()) {
      element.erase(k);
    } else {
      element[k] = v;
    }
  }
  return element;
}

// Takes finished entries, so a row can repeat one or mix platforms to test how many matching
// entries a document may have.
json document(std::initializer_list<json> entries) {
  return {{"additionalResources", vessa::test::json_array(entries)}};
}

TEST(NodeRuntimeEntry, ReadingRules) {
  // The rows spell out 24.19.0 in versions and messages. Should the required version move, the
  // test stops here instead of failing row by row.
  ASSERT_EQ(resources::required_node_runtime_version(), "24.19.0");
  const std::string prefix = "invalid resource manifest: ";
  json other_platform = entry({{"platform", "win32"}});
  struct Row {
    const char* name;
    json document;
    std::string error;  // empty: accepted
  };
  // Rows differ from a valid document in one respect, so the exact message shows which rule
  // refused them. A build suffix such as 24.19.0-1a2b3c4 passes when nodeSourceVersion names
  // 24.19.0, and is refused without it. 268435457 is 256 * 1024 * 1024 + 1, one byte over the size
  // limit.
  const std::vector<Row> rows = {
      {"one entry among others", document({other_platform, entry(), entry({{"arch", "arm64"}})}),
       ""},
      {"v prefix", document({entry({}, {{"version", "v24.19.0"}})}), ""},
      {"build suffix with a source version",
       document({entry({{"nodeSourceVersion", "24.19.0"}}, {{"version", "24.19.0-1a2b3c4"}})}), ""},
      {"none", document({other_platform}),
       "additionalResources must contain exactly one node-runtime for darwin-x64"},
      {"two", document({entry(), entry()}),
       "additionalResources must contain exactly one node-runtime for darwin-x64"},
      {"build suffix alone", document({entry({}, {{"version", "24.19.0-1a2b3c4"}})}),
       "Node source version must be an exact semver"},
      {"blank source version", document({entry({{"nodeSourceVersion", " "}})}),
       "Node source version must be an exact semver"},
      {"other source version", document({entry({{"nodeSourceVersion", "24.20.0"}})}),
       "Node source runtime 24.20.0 does not match required version 24.19.0"},
      {"bad release version", document({entry({}, {{"version", "24.19"}})}),
       "Node runtime release version must be an exact semver"},
      {"blank version", document({entry({}, {{"version", "  "}})}),
       "Node runtime version is required"},
      {"no url", document({entry({}, {{"url", nullptr}})}), "Node runtime url is required"},
      {"no sha256", document({entry({{"sha256", nullptr}})}), "Node runtime sha256 is required"},
      {"id with a slash", document({entry({}, {{"id", "node/runtime"}})}),
       "Node runtime id contains unsafe characters"},
      {"blank-padded id", document({entry({}, {{"id", "node runtime"}})}),
       "Node runtime id contains unsafe characters"},
      {"missing size", document({entry({{"size", nullptr}})}),
       "Node runtime sizes or SHA-256 values are invalid"},
      {"negative binary size", document({entry({{"binarySize", -5}})}),
       "Node runtime sizes or SHA-256 values are invalid"},
      {"over 256 MiB", document({entry({{"binarySize", 268435457}})}),
       "Node runtime sizes or SHA-256 values are invalid"},
      {"upper-case digest", document({entry({{"binarySha256", std::string(64, 'B')}})}),
       "Node runtime sizes or SHA-256 values are invalid"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto read = NodeRuntimeManifest::from_document(row.document);
    if (row.error.empty()) {
      // The streamed part is evaluated just when the expectation fails, so error() is not asked of
      // a successful result.
      EXPECT_TRUE(read) << read.error().message();
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message(), prefix + row.error);
    }
  }
  // Plain http is refused even to a loopback host: the download URL is held to the packaged rule.
  auto http = NodeRuntimeManifest::from_document(
      document({entry({}, {{"url", "http://127.0.0.1:8080/node.gz"}})}));
  ASSERT_FALSE(http);
  EXPECT_EQ(http.error().kind, ResourceError::Kind::manifest);

  // The cache folder is named after the release version with its suffix, not after the source
  // version, so two builds of the same Node.js version get separate folders.
  auto suffixed = NodeRuntimeManifest::from_document(
      document({entry({{"nodeSourceVersion", "24.19.0"}}, {{"version", "24.19.0-1a2b3c4"}})}));
  ASSERT_TRUE(suffixed);
  EXPECT_EQ(suffixed->binary_path(), cache_root() / "24.19.0-1a2b3c4" / "darwin-x64" / "node");
  // The path ends in version/darwin-x64/node, so two parent steps lead to the version folder. The
  // leading "v" has been dropped from its name.
  EXPECT_EQ(NodeRuntimeManifest::from_document(document({entry({}, {{"version", "v24.19.0"}})}))
                ->binary_path()
                .parent_path()
                .parent_path()
                .filename(),
            "24.19.0");
  // The slash and the space each become an underscore, and the two bytes of the accented letter
  // become one underscore, not two. Dot, hyphen and underscore pass unchanged.
  EXPECT_EQ(safe_component("a/b c\xc3\xa9.-_"), "a_b_c_.-_");
}

// Gives each test an empty cache folder and an HTTPS server for one archive. A test calls
// publish() to set the served bytes and get a matching manifest, may then spoil either, and calls
// ensure(). A later publish() replaces the served bytes, so an earlier manifest then no longer
// matches the server.
class NodeRuntimeCache : public ::testing::Test {
 protected:
  void SetUp() override {
    // KESTRO_NODE_BIN starts out unset, so a value found later in a test was put there by the code
    // under test.
    env_.set("KESTRO_USER_DATA_DIR", (dir_ / "data").string()).set("KESTRO_NODE_BIN", std::nullopt);
    // The handler reads served_ at the time of the request, so bytes changed after publish() are
    // what the next download receives.
    server_.get("/node.gz", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(served_, "application/gzip");
    });
    // The server is started before its port goes into the network settings below.
    server_.start();
    net_.emplace(
        net::Settings{test::test_certificates().ca, {{kHost, server_.port(), "127.0.0.1"}}});
  }

  // A manifest for `binary`, served as its gzip archive.
  NodeRuntimeManifest publish(const std::string& binary, std::string version = "24.19.0") {
    // Size and digest are taken from these very bytes. Tampering happens afterwards, so it makes
    // the manifest and the served archive disagree unless the test computes them again.
    served_ = gzip(binary);
    NodeRuntimeManifest m;
    m.id = "node-runtime.darwin.x64";
    m.version = std::move(version);
    // Stays at the required version whatever release version is asked for, which lets a suffixed
    // version pass validation and install beside the plain one.
    m.node_source_version = "24.19.0";
    m.url = server_.url("/node.gz", kHost);
    m.size = served_.size();
    m.sha256 = crypto::sha256_hex(served_);
    m.binary_size = binary.size();
    m.binary_sha256 = crypto::sha256_hex(binary);
    EXPECT_TRUE(m.validate(true));
    return m;
  }
  using Calls = std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>>;
  // Runs the installation and, when a list is given, records each progress report as stage, bytes
  // done and bytes in total, in the order they arrive.
  ResourceResult<fs::path> ensure(const NodeRuntimeManifest& m, Calls* calls = nullptr) {
    return ensure_node_runtime_for(m,
                                   [calls](std::string_view s, std::uint64_t a, std::uint64_t b) {
                                     if (calls) calls->emplace_back(std::string(s), a, b);
                                   });
  }

  test::TempDir dir_;
  base::env::ScopedOverride env_;
  HttpServer server_{HttpServer::Scheme::https};
  // Optional because the settings need the server's port, which is read in SetUp. Declared after
  // server_, it is destroyed before it.
  std::optional<net::ScopedSettings> net_;
  std::string served_;
};

TEST_F(NodeRuntimeCache, DownloadsVerifiesUnpacksAndPublishes) {
  const std::string binary = HttpServer::pattern(200'000);
  auto m = publish(binary);
  Calls calls;
  auto path = ensure(m, &calls);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, m.binary_path());
  EXPECT_EQ(test::read_file(*path), binary);
  struct stat info {};
  ASSERT_EQ(::stat(path->c_str(), &info), 0);
  // The mask takes in the set-id and sticky bits too, so exactly 0755 also means that none of
  // those is set.
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  // The published path is the resolved one, so a temporary folder reached through a symbolic link
  // still compares equal.
  EXPECT_EQ(base::env::get("KESTRO_NODE_BIN"), fs::canonical(*path).string());
  // With four reports the first and the last three are separate entries, so the index size() - 3
  // is valid and does not name the opening report.
  ASSERT_GE(calls.size(), 4u);
  // Progress is measured in bytes of the archive, not of the unpacked executable: both the
  // starting and the final reports carry m.size as the total.
  EXPECT_EQ(calls.front(), std::make_tuple(std::string("downloading"), std::uint64_t{0}, m.size));
  EXPECT_EQ(calls[calls.size() - 3], std::make_tuple(std::string("downloading"), m.size, m.size));
  EXPECT_EQ(calls[calls.size() - 2], std::make_tuple(std::string("installing"), m.size, m.size));
  EXPECT_EQ(calls.back(), std::make_tuple(std::string("ready"), m.size, m.size));
  EXPECT_TRUE(fs::exists(m.archive_path())) << "the verified archive stays for repairs";

  // Ready: nothing fetched, only "ready"; a mode that drifted is set again.
  ASSERT_EQ(::chmod(path->c_str(), 0644), 0);
  calls.clear();
  // This count is compared at the very end, so it covers the ready case, the damaged executable
  // and the removed one: none of them may cause a download.
  auto requests = server_.request_count();
  ASSERT_TRUE(ensure(m, &calls));
  EXPECT_EQ(calls, (Calls{{"ready", m.size, m.size}}));
  ASSERT_EQ(::stat(path->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);

  // A damaged executable is rebuilt from the kept archive, without the network.
  dir_.write(fs::relative(*path, dir_.path()).string(), "damaged", fs::perms::owner_all);
  calls.clear();
  ASSERT_TRUE(ensure(m, &calls));
  EXPECT_EQ(test::read_file(*path), binary);
  EXPECT_EQ(calls, (Calls{{"installing", m.size, m.size}, {"ready", m.size, m.size}}));
  // A missing executable is restored from the kept archive just as a damaged one is.
  fs::remove(*path);
  ASSERT_TRUE(ensure(m));
  EXPECT_EQ(server_.request_count(), requests);
}

// Each field of the document that does not match what is served or unpacked refuses the new
// runtime; the one in use stays as it was, and nothing is left half-written.
TEST_F(NodeRuntimeCache, TamperedFieldsAreRefusedAndTheRuntimeInUseStays) {
  const std::string good = HttpServer::pattern(150'000);
  auto current = publish(good);
  ASSERT_TRUE(ensure(current));
  // Taken after the good runtime is in place; each refused attempt below must leave this value as
  // it is.
  const auto published = base::env::get("KESTRO_NODE_BIN");

  // Differs from the good runtime in both length and content, so the two cannot be confused when
  // the installed file is read back.
  const std::string next = HttpServer::pattern(160'000) + "next";
  struct Row {
    const char* name;
    // Receives the manifest and served_ itself, so a row can change the promise, the delivery or
    // both.
    std::function<void(NodeRuntimeManifest&, std::string& served)> tamper;
    ResourceError::Kind kind;
  };
  // The served-archive row flips one bit in the middle, which keeps the length and leaves the
  // digest to notice it. Changing binary_size by one in either direction tests both limits of the
  // unpacked length.
  const std::vector<Row> rows = {
      {"archive digest", [](auto& m, auto&) { m.sha256 = std::string(64, '0'); },
       ResourceError::Kind::checksum_mismatch},
      {"archive size", [](auto& m, auto&) { m.size += 1; }, ResourceError::Kind::checksum_mismatch},
      {"served archive", [](auto&, auto& served) { served[served.size() / 2] ^= 1; },
       ResourceError::Kind::checksum_mismatch},
      {"executable digest", [](auto& m, auto&) { m.binary_sha256 = std::string(64, '0'); },
       ResourceError::Kind::checksum_mismatch},
      {"executable shorter than unpacked", [](auto& m, auto&) { m.binary_size -= 1; },
       ResourceError::Kind::checksum_mismatch},
      {"executable longer than unpacked", [](auto& m, auto&) { m.binary_size += 1; },
       ResourceError::Kind::checksum_mismatch},
      {"second gzip member",
       [](auto& m, auto& served) {
         // Size and digest are computed again after the append, so the archive check passes and
         // the refusal comes from unpacking, as an io error instead of a checksum mismatch.
         served += gzip("extra");
         m.size = served.size();
         m.sha256 = crypto::sha256_hex(served);
       },
       ResourceError::Kind::io},
      {"not gzip",
       [](auto& m, auto& served) {
         // Again the manifest agrees with the served bytes, so it is the missing gzip header that
         // causes the refusal.
         served = "plain bytes, no gzip header";
         m.size = served.size();
         m.sha256 = crypto::sha256_hex(served);
       },
       ResourceError::Kind::io},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The suffixed version has its own folder, so a refused install shows as a missing file there
    // while the current runtime stays in another folder.
    auto m = publish(next, "24.19.0-1a2b3c4");
    row.tamper(m, served_);
    // Rows that spoil just the executable's fields can leave a verified archive behind. Removing
    // the archives makes each row start with a download.
    fs::remove_all(cache_root() / ".archives");
    auto refused = ensure(m);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, row.kind) << refused.error().message();
    EXPECT_FALSE(fs::exists(m.binary_path()));
    // The folder may or may not exist after a refusal, depending on how far the attempt got; if it
    // does, it must be empty.
    if (fs::exists(m.binary_path().parent_path())) {
      EXPECT_TRUE(fs::is_empty(m.binary_path().parent_path())) << "no install temporary left";
    }
    EXPECT_EQ(test::read_file(current.binary_path()), good);
    EXPECT_EQ(base::env::get("KESTRO_NODE_BIN"), published);
  }
  // Repeats the row with the short size to check the wording: the size found is given as "more
  // than expected", not as a full count.
  auto shorter = publish(next, "24.19.0-1a2b3c4");
  shorter.binary_size -= 1;
  auto refused = ensure(shorter);
  EXPECT_EQ(refused.error().message(),
            fmt::format("resource checksum mismatch: expected size:{}, got size:>{}",
                        shorter.binary_size, shorter.binary_size));
}

// The linked file has the right bytes and is executable, so its place outside the cache is the
// sole reason to refuse it.
TEST_F(NodeRuntimeCache, ExecutableLinkedOutOfTheCacheIsRefused) {
  const std::string binary = "#!/bin/sh\n";
  auto m = publish(binary);
  fs::path outside = dir_.write("outside/node", binary, fs::perms::owner_all);
  fs::create_directories(m.binary_path().parent_path());
  fs::create_symlink(outside, m.binary_path());
  auto refused = ensure(m);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "invalid resource manifest: Node runtime escapes its additional-resource cache");
  // The refused executable must not be announced either; SetUp left the variable unset.
  EXPECT_FALSE(base::env::get("KESTRO_NODE_BIN"));
}

// An empty argument stands for no document: readiness is answered with false, and the installer
// gives an error of its own.
TEST_F(NodeRuntimeCache, NoDocumentMeansNotReady) {
  EXPECT_FALSE(cached_node_runtime_ready());
  auto none = ensure_node_runtime({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "invalid resource manifest: no app-resource document is available for Node.js");
}

}  // namespace
}  // namespace vessa::node_runtime
