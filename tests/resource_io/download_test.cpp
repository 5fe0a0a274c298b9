/*
 * Runs the two downloaders, one that checks a signed size and digest and one that takes a plain
 * resource, against real loopback servers. Host mappings give those servers public-looking names,
 * so the URL policy can be tested without the network. The tests follow one pattern: register
 * routes, start the server, download into a temporary folder, then look at the error, the files
 * left in the folder and, where it matters, the number of requests the server saw. Settings and
 * environment overrides are scoped objects and have to outlive the downloads that depend on them.
 */
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/env.hpp"
#include "crypto/crypto.hpp"
#include "net/net.hpp"
#include "resource_io/native_download.hpp"
#include "resource_io/url_policy.hpp"
#include "resource_io/verified_download.hpp"
#include "support/http_server.hpp"
#include "support/raw_server.hpp"
#include "support/temp_dir.hpp"

namespace vessa::resource_io {
namespace {
namespace fs = std::filesystem;
using test::HttpServer;

constexpr const char* kHost = "artifacts.kestro.example";

// Returns a set because directory iteration has no fixed order. Comparing the whole set also
// catches leftover temporary files.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// A loopback HTTPS server reached under a public-looking name, as the policy demands.
struct HttpsFixture {
  HttpServer server{HttpServer::Scheme::https};
  // Empty until start, because the mapping contains the port of the running server. Declared after
  // the server, so the mapping is taken down before the server is.
  std::optional<net::ScopedSettings> scoped;
  void start() {
    server.start();
    scoped.emplace(
        net::Settings{test::test_certificates().ca, {{kHost, server.port(), "127.0.0.1"}}});
  }
  std::string url(const std::string& path) { return server.url(path, kHost); }
};

// One download that must fail: the path to fetch, the size and digest claimed for it, and the
// expected error.
struct RefusedDownload {
  std::string label;
  std::string path;
  std::uint64_t size;
  std::string sha256;
  ArtifactError want;
  bool message_contains = false;  // io texts of the client: compare the fixed part only
};

TEST(VerifiedDownload, EveryRefusalLeavesThePreviousFileByteIdentical) {
  HttpsFixture f;
  // Not a multiple of 65,536, so the progress reports further down end with a partial step.
  const std::uint64_t n = 300'000;
  const std::string body = HttpServer::pattern(n);
  const std::string digest = crypto::sha256_hex(body);
  // body_with_length takes the declared length and then the number of bytes sent. /short is honest
  // about being one byte short, while /truncated promises n and stops halfway. /long is chunked
  // and declares no length, so its extra byte can be noticed only while reading.
  f.server.get("/good", HttpServer::body_with_length(n, n));
  f.server.get("/short", HttpServer::body_with_length(n - 1, n - 1));
  f.server.get("/long", HttpServer::chunked(n + 1));
  f.server.get("/truncated", HttpServer::body_with_length(n, n / 2));
  f.server.get("/missing", HttpServer::status(404, "no"));
  f.server.get("/to-http", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "http://" + std::string(kHost) + ":" +
                                   std::to_string(f.server.port()) + "/good");
  });
  f.server.get("/to-private", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "https://127.0.0.1:" + std::to_string(f.server.port()) + "/good");
  });
  // Starting at /hop/1 the chain is 1 to 2, 2 to 3, 3 to 4 and 4 to /good: four redirects, the
  // longest chain this test expects to succeed.
  f.server.get(R"(/hop/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    int hop = std::stoi(req.matches[1]);
    res.status = 302;
    res.set_header("Location", f.url(hop >= 4 ? "/good" : "/hop/" + std::to_string(hop + 1)));
  });
  // Starting at /hop5/0 there are five redirects up to /hop5/5 and a sixth to /good, so the limit
  // is met before the file is.
  f.server.get("/hop5/(\\d+)", [&](const httplib::Request& req, httplib::Response& res) {
    int hop = std::stoi(req.matches[1]);
    res.status = 302;
    res.set_header("Location", f.url(hop >= 5 ? "/good" : "/hop5/" + std::to_string(hop + 1)));
  });
  f.start();

  using E = ArtifactError;
  const std::string size_n = "size:" + std::to_string(n);
  // The error kind tells the causes apart: manifest for a size outside the limit or a declared
  // length above the signed one, mismatch for a body whose size or digest differs, io for status,
  // transport and redirect failures. A mismatch carries the expected value first and the actual
  // one second, and the expected digest is repeated as it was given, here in capitals.
  const RefusedDownload cases[] = {
      {"size 0", "/good", 0, digest, E::manifest("signed artifact exceeds the 512 MiB limit")},
      {"over 512 MiB", "/good", kMaxSignedArtifactBytes + 1, digest,
       E::manifest("signed artifact exceeds the 512 MiB limit")},
      {"declared above expected", "/good", n - 1, digest,
       E::manifest("resource response exceeds its signed size")},
      {"short body", "/short", n, digest, E::mismatch(size_n, "size:" + std::to_string(n - 1))},
      {"long body", "/long", n, digest, E::mismatch(size_n, "size:>" + std::to_string(n))},
      {"wrong digest", "/good", n, std::string(64, 'A'), E::mismatch(std::string(64, 'A'), digest)},
      {"truncated", "/truncated", n, digest, E::io(""), true},
      {"404", "/missing", n, digest, E::io("resource download failed: 404 Not Found")},
      {"redirect to http", "/to-http", n, digest, E::io(std::string(kUrlPackagedHttps)), true},
      {"redirect to a private address", "/to-private", n, digest,
       E::io(std::string(kUrlLocalHttps)), true},
      {"five redirects", "/hop5/0", n, digest, E::io("too many signed artifact redirects"), true},
  };
  test::TempDir dir;
  fs::path target = dir / "service";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Written anew for each case, so that damage done by one case cannot hide in the next.
    dir.write("service", "previous good content");
    auto got = download_verified_artifact({f.url(c.path), c.size, c.sha256, target, true, false});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, c.want.kind) << got.error().text;
    if (c.message_contains) {
      EXPECT_NE(got.error().text.find(c.want.text), std::string::npos) << got.error().text;
    } else {
      EXPECT_EQ(got.error(), c.want);
    }
    EXPECT_EQ(test::read_file(target), "previous good content");
    // The target must be the single entry: the temporary file has to be gone after each kind of
    // failure.
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"service"}));
  }

  // Four redirects are followed; an uppercase digest matches; the file becomes 0755.
  std::string upper = digest;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  // The last flag is true here and false in the refusals above, and this is the download whose
  // file mode is checked.
  auto ok = download_verified_artifact(
      {f.url("/hop/1"), n, upper, target, true, true},
      [&](std::uint64_t done, std::uint64_t total) { reports.emplace_back(done, total); });
  ASSERT_TRUE(ok.has_value()) << ok.error().text;
  EXPECT_EQ(test::read_file(target), body);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky, so
  // none of those may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"service"}));
  // One report per 64 KiB begun: 300,000 bytes give (300,000 + 65,535) / 65,536 = 5. The first
  // four are 65,536, 131,072, 196,608 and 262,144, and the last is the full 300,000.
  ASSERT_EQ(reports.size(), (n + 65535) / 65536);
  for (std::size_t i = 0; i + 1 < reports.size(); ++i)
    EXPECT_EQ(reports[i], std::make_pair(std::uint64_t{65536} * (i + 1), n));
  EXPECT_EQ(reports.back(), std::make_pair(n, n));
}

// Every redirect target is judged and fetched as one and the same parsed URL: however a hostile
// Location is written, a loopback service behind it never sees a request.
TEST(VerifiedDownload, NoRedirectFormReachesALoopbackService) {
  HttpServer service(HttpServer::Scheme::https);
  // Answers any path with 200, so a request that got through would succeed and not end in a 404.
  service.get(".*", HttpServer::status(200, "secret"));
  service.start();
  const std::string loopback = "127.0.0.1:" + std::to_string(service.port());
  HttpsFixture f;
  // The forms are ones that URL parsers read differently. A backslash may count as a slash, ending
  // the host before the @, or as part of the user name, which makes the loopback address the host.
  // Others hide the address behind percent-encoding or write it as 0x7f.1, where 0x7f is 127 and
  // the final 1 fills the remaining three bytes, giving 127.0.0.1.
  const std::string locations[] = {
      "https://" + std::string(kHost) + "\\@" + loopback + "/secret",
      "https://" + std::string(kHost) + "\t\\@" + loopback + "/secret",
      "/\\" + loopback + "/secret",
      "\\\\" + loopback + "/secret",
      "https://" + std::string(kHost) + "@" + loopback + "/secret",
      "https://" + loopback + "@" + std::string(kHost) + "/secret",
      "https://%31%32%37.0.0.1:" + std::to_string(service.port()) + "/secret",
      "https://" + std::string(kHost) + "%40" + loopback + "/secret",
      "https://0x7f.1:" + std::to_string(service.port()) + "/secret",
  };
  f.server.get(R"(/go/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", locations[std::stoul(req.matches[1])]);
  });
  f.start();
  test::TempDir dir;
  for (std::size_t i = 0; i < std::size(locations); ++i) {
    SCOPED_TRACE(locations[i]);
    // Size 6 and this digest are right for the body "secret". If the service were reached the
    // download would pass its checks, so the failure has to come from the redirect.
    auto got = download_verified_artifact({f.url("/go/" + std::to_string(i)), 6,
                                           crypto::sha256_hex("secret"), dir / "x", true, false});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, ArtifactError::Kind::io) << got.error().text;
    EXPECT_FALSE(fs::exists(dir / "x"));
  }
  EXPECT_EQ(service.request_count(), 0u);
  // One request per location: the redirect was really served each time, and no Location led back
  // to this server.
  EXPECT_EQ(f.server.request_count(), std::size(locations));
}

// A URL's name is judged by its text, but the connection goes where the name resolves. Names of
// the web are made to resolve to loopback here by mappings to the name "localhost", whose address
// comes from the resolver like any answer (only an address a mapping names itself is the test's
// own loopback trust). Every downloader refuses such a connection before it is made, on the first
// hop and on a redirect's, with the policy's text, and the loopback server never sees a request.
TEST(Downloads, ANameOfTheWebThatResolvesToALocalAddressIsNeverConnected) {
  HttpServer server{HttpServer::Scheme::https};
  const std::string body = "artifact";
  server.get("/a.bin", HttpServer::status(200, body));
  server.get("/hop", HttpServer::redirect(302, "https://public.kestro.example/a.bin"));
  server.start();
  // This mapping gives the address itself, so kHost stays reachable. The names added below map
  // port 443 to "localhost" at the server's port and therefore go through the resolver.
  std::vector<net::HostMapping> mappings{{kHost, server.port(), "127.0.0.1"}};
  for (const char* name : {"public.kestro.example", "ip6-localhost", "localhost.localdomain"})
    mappings.push_back({name, 443, "localhost", server.port()});
  net::ScopedSettings scoped(net::Settings{test::test_certificates().ca, mappings});
  base::env::ScopedOverride packaged("VESSA_PACKAGED", "1");
  const std::string refused = std::string(kUrlLocalHttps);
  struct Row {
    std::string url;
    bool refused;
    // Counted for one downloader; the check below doubles it because both fetch the same URL.
    std::size_t requests;  // what the loopback server sees
  };
  const Row rows[] = {
      {"https://public.kestro.example/a.bin", true, 0},
      {"https://ip6-localhost/a.bin", true, 0},
      {"https://localhost.localdomain/a.bin", true, 0},
      {server.url("/hop", kHost), true, 1},     // the redirect's hop is refused
      {server.url("/a.bin", kHost), false, 1},  // the test's own mapping to its address
  };
  test::TempDir dir;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    // The server's counter runs on across the rows, so each row is measured as a difference.
    const auto before = server.request_count();
    auto native = download_native_resource(row.url, dir / "native");
    auto verified = download_verified_artifact(
        {row.url, body.size(), crypto::sha256_hex(body), dir / "verified", true, false});
    // Both downloaders must refuse with the same policy text, though one returns a plain string
    // and the other an ArtifactError of kind io. The text is searched for inside the message, not
    // compared whole.
    if (row.refused) {
      ASSERT_FALSE(native);
      EXPECT_NE(native.error().find(refused), std::string::npos) << native.error();
      ASSERT_FALSE(verified);
      EXPECT_EQ(verified.error().kind, ArtifactError::Kind::io);
      EXPECT_NE(verified.error().text.find(refused), std::string::npos) << verified.error().text;
      EXPECT_FALSE(fs::exists(dir / "native"));
      EXPECT_FALSE(fs::exists(dir / "verified"));
    } else {
      EXPECT_TRUE(native) << native.error();
      EXPECT_TRUE(verified) << verified.error().text;
    }
    EXPECT_EQ(server.request_count() - before, 2 * row.requests);
    // Clears both targets so that the next row's check for absent files starts from an empty
    // folder. remove_all accepts a path that does not exist.
    fs::remove_all(dir / "native");
    fs::remove_all(dir / "verified");
  }
}

// The first URL is judged before any folder is made, so "sub" never appears. A refusal at this
// point is a manifest error, whereas the same policy text on a redirect is reported as io. Plain
// HTTP is refused here although the test does not set VESSA_PACKAGED.
TEST(VerifiedDownload, PolicyRefusalIsAManifestErrorAndCreatesNothing) {
  test::TempDir dir;
  auto got = download_verified_artifact(
      {"http://127.0.0.1:1/x", 10, std::string(64, '0'), dir / "sub/x", true, false});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ArtifactError::manifest(std::string(kUrlPackagedHttps)));
  EXPECT_FALSE(fs::exists(dir / "sub"));
}

// Just the last extension goes: runtime.tar.gz keeps runtime.tar, and a name without an extension
// is simply extended. The result stays in the target's own folder.
TEST(VerifiedDownload, TemporaryNameReplacesTheLastExtension) {
  EXPECT_EQ(artifact_temporary_path("/d/runtime.tar.gz", "u"), "/d/runtime.tar.download-u.tmp");
  EXPECT_EQ(artifact_temporary_path("/d/service", "u"), "/d/service.download-u.tmp");
}

TEST(ArtifactFileCheck, SizeKindAndDigest) {
  test::TempDir dir;
  auto file = dir.write("f", "hello");
  std::string digest = crypto::sha256_hex("hello");
  EXPECT_TRUE(verify_artifact_file(file, 5, digest));
  fs::create_symlink(file, dir / "link");
  // A symbolic link is followed, so the size and digest compared are those of the file it points
  // to.
  EXPECT_TRUE(verify_artifact_file(dir / "link", 5, digest));
  EXPECT_EQ(verify_artifact_file(file, 6, digest).error(),
            ArtifactError::mismatch("size:6", "size:5"));
  fs::create_directory(dir / "d");
  // A directory is reported as a size mismatch and not as an io error. The expected side is in
  // text and the actual side is the length that stat gives for the directory, which depends on the
  // file system and so is looked up here.
  auto d = verify_artifact_file(dir / "d", 5, digest);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind, ArtifactError::Kind::checksum_mismatch);
  EXPECT_EQ(d.error().text, "size:5");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "d").c_str(), &st), 0);
  EXPECT_EQ(d.error().actual, "size:" + std::to_string(st.st_size));  // the metadata length
  EXPECT_EQ(verify_artifact_file(dir / "absent", 5, digest).error().kind, ArtifactError::Kind::io);
}

TEST(NativeDownload, OnlyACompleteNonEmptySuccessReplacesTheFile) {
  HttpServer server;  // plain HTTP on loopback: allowed only while not packaged
  server.get("/ok", HttpServer::body_with_length(70'000, 70'000));
  server.get("/missing", HttpServer::status(404, "no"));
  server.get("/empty", HttpServer::status(204));
  server.get("/empty200", HttpServer::status(200, ""));
  server.get("/not-modified", HttpServer::status(304));
  server.get("/truncated", HttpServer::body_with_length(70'000, 1000));
  server.start();
  base::env::ScopedOverride env("VESSA_PACKAGED", std::nullopt);
  test::TempDir dir;
  // The folder "res" does not exist at first, which lets the refusals show that they create
  // nothing and the success show that the parent is made.
  fs::path dest = dir / "res/manager.zip";

  struct Row {
    const char* path;
    std::string want;
  };
  // A 204 and a 200 with no bytes count as success by status, yet both are refused as empty. A 304
  // is treated as a failure like the 404, since its status does not bring a new file.
  const Row rows[] = {
      {"/missing", "resource download failed: 404 Not Found"},
      {"/not-modified", "resource download failed: 304 Not Modified"},
      {"/empty", "resource download returned an empty body"},
      {"/empty200", "resource download returned an empty body"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(download_native_resource(server.url(row.path), dest).error(), row.want) << row.path;
    EXPECT_FALSE(fs::exists(dir / "res")) << row.path;  // nothing created
  }
  ASSERT_TRUE(download_native_resource(server.url("/ok"), dest));
  EXPECT_EQ(test::read_file(dest), HttpServer::pattern(70'000));
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  // No permission bits for group or others. The owner's bits are left out of the check.
  EXPECT_EQ(st.st_mode & 0077, 0u);  // 0600 less the umask
  // Now that a good file is in place, the failures must leave its bytes alone and remove their own
  // partial file.
  for (const char* path : {"/empty", "/truncated", "/missing"}) {
    auto r = download_native_resource(server.url(path), dest);
    ASSERT_FALSE(r) << path;
    // The common start of the message is enough here, as the three failures differ in the rest.
    EXPECT_EQ(r.error().rfind("resource download", 0), 0u) << r.error();
    EXPECT_EQ(test::read_file(dest), HttpServer::pattern(70'000)) << path;
    EXPECT_EQ(names_in(dir / "res"), (std::set<std::string>{"manager.zip"})) << path;
  }

  // The same URL succeeded a moment ago; packaged mode alone makes plain HTTP a refusal. This
  // override is nested in the earlier one and is undone first.
  base::env::ScopedOverride packaged("VESSA_PACKAGED", "true");
  EXPECT_EQ(download_native_resource(server.url("/ok"), dest).error(), kUrlPackagedHttps);
}

TEST(NativeDownload, DeclaredOversizeAndRootDestination) {
  // Sends just the head, with a length of 512 * 1,048,576 + 1 = 536,870,913 bytes and no body. The
  // limit therefore has to be applied to the declared length, before the folder is created.
  test::RawServer raw([](test::RawServer::Connection& c) {
    c.send(test::RawServer::head("HTTP/1.1 200 OK", {"Content-Length: 536870913"}));
  });
  // The value "0" counts as not packaged, otherwise the plain HTTP addresses in this test would be
  // refused by the URL policy first.
  base::env::ScopedOverride env("VESSA_PACKAGED", "0");
  test::TempDir dir;
  EXPECT_EQ(download_native_resource(raw.url("/big"), dir / "sub/x").error(),
            "resource download exceeds the 512 MiB limit");
  EXPECT_FALSE(fs::exists(dir / "sub"));
  HttpServer server;
  server.get("/ok", HttpServer::body_with_length(10, 10));
  server.start();
  // The URL is good, so the refusal is about the destination: the root has no folder above it and
  // no file name.
  EXPECT_EQ(download_native_resource(server.url("/ok"), "/").error(),
            "native resource destination has no parent");
  // The byte 0xff cannot occur in UTF-8, so the name is replaced as a whole, extension included,
  // by "resource". A readable name is kept in full, between a leading dot and the unique part.
  EXPECT_EQ(native_temporary_path("/d/\xff.zip", "abc"), "/d/.resource.abc.part");
  EXPECT_EQ(native_temporary_path("/d/a.zip", "abc"), "/d/.a.zip.abc.part");
}

}  // namespace
}  // namespace vessa::resource_io
