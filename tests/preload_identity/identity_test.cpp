/*
 * Checks that the computer id is encrypted with the key a local HTTPS server hands out, and that
 * unfit API URLs and bad key responses are refused with exact texts. The fixture replaces what
 * would otherwise come from the machine: hardware ids come from a shell script, settings from
 * overridden environment variables, and the API host name leads to the local server. A test starts
 * a server through serve, passes the URL it returns to the code under test, and can decrypt the
 * result with the private key. The machine id is cached for the whole process, so the fixture
 * clears that cache around each test.
 */
#include "preload/identity/identity.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/env.hpp"
#include "net/net.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"
#include "system_tools/system_tools.hpp"

namespace vessa::preload::identity {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a comparison with slurp cannot tell a
// missing file from an empty one.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Replaces whatever the file held. The temporary stream is closed at the end of the statement, so
// the next reader sees the full text.
void spit(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// An RSA key pair made with the openssl tool, once per process; its folder goes when the process
// ends.
struct Keys {
  // Keeps the folder on disk as long as the keys live: decrypt hands the path of private.pem to
  // openssl long after the keys were made.
  std::shared_ptr<vessa::test::TempDir> folder;
  fs::path dir, private_pem;
  std::string public_pem, pkcs1_pem;
};
// The static is filled on the first call and shared by all later ones, since making an RSA key is
// slow. A failed openssl run is reported as a test failure but does not stop the caller, which
// then works with whatever PEM text was read.
const Keys& keys() {
  static const Keys made = [] {
    Keys k;
    k.folder = std::make_shared<vessa::test::TempDir>();
    k.dir = k.folder->path();
    k.private_pem = k.dir / "private.pem";
    std::string d = k.dir.string();
    // The three commands are joined with && so that the exit status is zero only when the private
    // key and both public forms were written.
    std::string commands = "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " +
                           d + "/private.pem 2>/dev/null && openssl pkey -in " + d +
                           "/private.pem -pubout -out " + d + "/public.pem && openssl rsa -in " +
                           d + "/private.pem -RSAPublicKey_out -out " + d +
                           "/pkcs1.pem 2>/dev/null";
    EXPECT_EQ(std::system(commands.c_str()), 0);
    k.public_pem = slurp(k.dir / "public.pem");
    k.pkcs1_pem = slurp(k.dir / "pkcs1.pem");
    return k;
  }();
  return made;
}

// The payload inside an encrypted computer id, decrypted by the openssl tool.
nlohmann::json decrypt(const std::string& base64, const fs::path& scratch) {
  spit(scratch / "c.b64", base64);
  std::string d = scratch.string();
  // The -A option is needed because the id is one long base64 line. The padding options must match
  // the encryption exactly: OAEP hashes with SHA-256 but its mask uses SHA-1, and openssl would
  // reuse SHA-256 for the mask if the last option were left out.
  std::string command = "openssl base64 -d -A -in " + d + "/c.b64 -out " + d +
                        "/c.bin && openssl pkeyutl -decrypt -inkey " + keys().private_pem.string() +
                        " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 " +
                        "-pkeyopt rsa_mgf1_md:sha1 -in " + d + "/c.bin -out " + d + "/plain.json";
  EXPECT_EQ(std::system(command.c_str()), 0);
  return nlohmann::json::parse(slurp(scratch / "plain.json"));
}

class Identity : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fs::canonical(dir.path());
    user_data = base / "ud";
    fs::create_directories(user_data);
    // A stand-in for ioreg answering from two files beside it.
    fs::path script = base / "ioreg";
    // The script finds its own folder from $0 and prints a property line only when the matching
    // file exists. A test therefore gives the machine a hardware UUID by writing base/uuid and
    // leaves it without one by not doing so.
    spit(script,
         "#!/bin/sh\nd=$(dirname \"$0\")\n"
         "if [ \"$1\" = -rd1 ] && [ -f \"$d/uuid\" ]; then printf '  \"IOPlatformUUID\" = "
         "\"%s\"\\n' \"$(cat \"$d/uuid\")\"; fi\n"
         "if [ \"$1\" = -d2 ] && [ -f \"$d/serial\" ]; then printf '  \"IOPlatformSerialNumber\" = "
         "\"%s\"\\n' \"$(cat \"$d/serial\")\"; fi\n");
    fs::permissions(script, fs::perms(0700));
    system_tools::Paths paths;
    paths.ioreg = script;
    tools.emplace(paths);
    // The serial number is there from the start but the uuid file is not, so each test begins on a
    // machine without a hardware UUID.
    spit(base / "serial", "C02SERIAL");
    env.set("KESTRO_USER_DATA_DIR", user_data.string())
        .set("KESTRO_COMPUTER_ID", std::nullopt)
        .set("VESSA_PACKAGED", std::nullopt)
        .set("API_URL", std::nullopt);
    // The id cached by an earlier test in this process would otherwise be answered here, whatever
    // files and variables this test sets.
    reset_machine_id_cache_for_testing();
    net_settings.emplace(
        net::Settings{test::test_certificates().ca, {{"api.kestro.example", 0, "127.0.0.1"}}});
  }
  void TearDown() override { reset_machine_id_cache_for_testing(); }

  // An HTTPS server answering the key endpoint with `handler`, reachable as api.kestro.example.
  std::string serve(test::HttpServer::Handler handler, const std::string& prefix = "") {
    // Calling serve again destroys the earlier server, so a test may call it repeatedly, but a URL
    // from a previous call no longer works and the request log starts empty.
    server.emplace(test::HttpServer::Scheme::https);
    server->get(prefix + "/v1/auth/computer/public-key", std::move(handler));
    int port = server->start();
    // The port is known only once the server has started, so the host mapping is rebuilt here. The
    // old settings end before the new ones begin, so the two scopes never overlap.
    net_settings.reset();
    net_settings.emplace(
        net::Settings{test::test_certificates().ca, {{"api.kestro.example", port, "127.0.0.1"}}});
    return "https://api.kestro.example:" + std::to_string(port);
  }
  // The body is captured by value because the handler runs later, on requests that arrive after
  // this call has returned.
  static test::HttpServer::Handler key_body(const std::string& body) {
    return [body](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/json");
    };
  }

  // Members are destroyed in reverse order, so the server, the network settings and the tool paths
  // go first, then the environment is restored, and the folder they all rely on goes last.
  test::TempDir dir;
  base::env::ScopedOverride env;
  fs::path base, user_data;
  std::optional<system_tools::ScopedPaths> tools;
  std::optional<net::ScopedSettings> net_settings;
  std::optional<test::HttpServer> server;
};

TEST_F(Identity, CiphertextDecryptsWithThePrivateKey) {
  spit(base / "uuid", "HW-UUID-1");
  std::string api = serve(key_body(nlohmann::json{{"key", keys().public_pem}}.dump()));
  // The trailing slash must not be doubled when the endpoint path is appended, or the request
  // would miss the route registered in serve.
  env.set("API_URL", api + "/");
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  // Two calls with the same identity must give different texts, because OAEP mixes random bytes
  // into each encryption.
  auto first = encrypted_computer_id();
  auto second = encrypted_computer_id();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  // A 2048-bit key gives 256 bytes of ciphertext, and base64 turns these into 86 groups of four
  // characters, which is 344.
  EXPECT_EQ(first->size(), 344u);
  EXPECT_EQ(second->size(), 344u);
  EXPECT_NE(*first, *second);
  nlohmann::json payload = decrypt(*first, base);
  EXPECT_EQ(payload["_name"], "C02SERIAL");
  EXPECT_EQ(payload["_uuid"], "HW-UUID-1");
  EXPECT_GE(payload["_date"].get<std::int64_t>(), before);
  EXPECT_EQ(payload.dump().find("{\"_date\":"), 0u);
  // The hardware UUID is never written to the file.
  EXPECT_FALSE(fs::exists(user_data / "computer-id"));
}

TEST_F(Identity, KeyForms) {
  const std::string pem = keys().public_pem;
  std::string escaped;
  // Each line end becomes the two characters backslash and n. Dumping this to JSON escapes the
  // backslash once more, so the key still holds the two characters after the response is parsed.
  for (char c : pem) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
  struct Row {
    std::string label;
    std::string body;
    std::string error;  // "" succeeds; a prefix of the failure otherwise
  };
  // Trailing spaces are valid JSON whitespace, so the body stays parseable while its size lands
  // exactly on the 65536-byte bound. The row with one more space is refused for its size alone.
  std::string padded = nlohmann::json{{"key", pem}}.dump();
  padded += std::string(65536 - padded.size(), ' ');
  const std::vector<Row> rows = {
      {"multi-line PEM", nlohmann::json{{"key", pem}}.dump(), ""},
      {"backslash-n joined", nlohmann::json{{"key", escaped}}.dump(), ""},
      {"a quoted JSON literal", nlohmann::json{{"key", nlohmann::json(pem).dump()}}.dump(), ""},
      {"exactly 65536 bytes", padded, ""},
      {"65537 bytes", padded + " ", "computer public key response is too large"},
      {"a broken quoted escape", nlohmann::json{{"key", "\"abc\\q\""}}.dump(),
       "[json.exception.parse_error"},
      {"PKCS#1", nlohmann::json{{"key", keys().pkcs1_pem}}.dump(), "invalid computer public key: "},
      {"a number", R"({"key":5})", "computer public key response has no key"},
      {"an array", R"([1,2])", "computer public key response has no key"},
      {"not JSON", "<html>", "invalid computer public key response"},
  };
  for (const auto& row : rows) {
    std::string api = serve(key_body(row.body));
    auto answer = encrypted_computer_id_for_api(api, true);
    if (row.error.empty()) {
      EXPECT_TRUE(answer) << row.label << ": " << answer.error();
    } else {
      ASSERT_FALSE(answer) << row.label;
      // Searching backwards from position 0 can only match at the start, so this tests for a
      // prefix. Parser messages and key errors carry details after it that the table leaves open.
      EXPECT_EQ(answer.error().rfind(row.error, 0), 0u) << row.label << ": " << answer.error();
    }
  }
}

TEST_F(Identity, ResponsesThatFail) {
  // The redirect is not followed: the 301 answer itself is taken as the response and fails as
  // invalid key data. The 500 below fails earlier, as a fetch error, even though its body has a
  // key field.
  std::string redirect =
      serve(test::HttpServer::redirect(301, "https://api.kestro.example/elsewhere"));
  EXPECT_EQ(encrypted_computer_id_for_api(redirect, true).error(),
            "invalid computer public key response");
  std::string error = serve(test::HttpServer::status(500, R"({"key":"x"})"));
  EXPECT_EQ(encrypted_computer_id_for_api(error, true).error(),
            "failed to fetch computer public key");
  // The announced length of 65537 is one over the bound and is enough for a refusal, without that
  // many bytes having to arrive.
  std::string lying = serve(test::HttpServer::body_with_length(65537, 10));
  EXPECT_EQ(encrypted_computer_id_for_api(lying, true).error(),
            "computer public key response is too large");
  // A trailing-slash path keeps its prefix.
  std::string prefixed =
      serve(key_body(nlohmann::json{{"key", keys().public_pem}}.dump()), "/base");
  EXPECT_TRUE(encrypted_computer_id_for_api(prefixed + "/base///", true));
  EXPECT_EQ(server->requests().back().path, "/base/v1/auth/computer/public-key");
  // A path that begins with two slashes stays a path of the API's own host.
  std::string doubled =
      serve(key_body(nlohmann::json{{"key", keys().public_pem}}.dump()), "//evil.example");
  // A reference starting with two slashes would name a new host if it were resolved as a relative
  // URL. The single request logged by this server shows that the text was kept as a path.
  auto same_host = encrypted_computer_id_for_api(doubled + "//evil.example/", true);
  EXPECT_TRUE(same_host) << same_host.error();
  ASSERT_EQ(server->request_count(), 1u);
  EXPECT_EQ(server->requests().back().path, "//evil.example/v1/auth/computer/public-key");
}

TEST_F(Identity, TrustRules) {
  const std::string untrusted = "computer identity API URL is not trusted";
  // An unset API_URL and an empty one are told apart: the first is reported as not configured, the
  // second as invalid.
  EXPECT_EQ(encrypted_computer_id().error(), "API_URL is not configured for computer identity");
  env.set("API_URL", "");
  EXPECT_EQ(encrypted_computer_id().error(), "computer identity API URL is invalid");
  // The route through API_URL refuses loopback HTTP even in an unpackaged run. The refusal needs
  // no listener on that port.
  env.set("API_URL", "http://127.0.0.1:1");
  EXPECT_EQ(encrypted_computer_id().error(), untrusted);
  // With false as the second argument, the loopback HTTP call further down succeeds, so each
  // refusal here comes from the URL itself: user info, a query, a fragment, the scheme, or a host
  // that is not loopback.
  for (const char* url : {"https://user@api.kestro.example", "https://a:b@api.kestro.example",
                          "https://api.kestro.example/?q=1", "https://api.kestro.example/#f",
                          "http://api.kestro.example", "ftp://api.kestro.example",
                          // Names that begin like a loopback address are names, not addresses.
                          "http://127.example.net", "http://127.0.0.1.example",
                          "http://localhost.example", "http://[::2]"}) {
    EXPECT_EQ(encrypted_computer_id_for_api(url, false).error(), untrusted) << url;
  }
  // Plain HTTP only to loopback, only unpackaged, only when the caller allows it.
  test::HttpServer plain;
  plain.get("/v1/auth/computer/public-key",
            key_body(nlohmann::json{{"key", keys().public_pem}}.dump()));
  plain.start();
  auto unpackaged = encrypted_computer_id_for_api(plain.url("/"), false);
  EXPECT_TRUE(unpackaged) << unpackaged.error();
  // Server, URL and argument stay as they were in the successful call, so the packaged flag alone
  // turns the answer into a refusal.
  env.set("VESSA_PACKAGED", "true");
  EXPECT_EQ(encrypted_computer_id_for_api(plain.url("/"), false).error(), untrusted);
}

TEST_F(Identity, MachineIdSources) {
  // The variable wins over the other sources and is answered with its spaces. It is not cached,
  // since the next call finds the stored id without a reset. A value of spaces alone counts as
  // unset.
  env.set("KESTRO_COMPUTER_ID", " id ");
  EXPECT_EQ(*persistent_machine_uuid(), " id ");
  env.set("KESTRO_COMPUTER_ID", "   ");
  // No hardware UUID: a stored braced upper-case id is answered exactly, without its line end.
  spit(user_data / "computer-id", "{6BA7B810-9DAD-11D1-80B4-00C04FD430C8}\n");
  EXPECT_EQ(*persistent_machine_uuid(), "{6BA7B810-9DAD-11D1-80B4-00C04FD430C8}");
  // The stored id is now cached, so the invalid file text below would go unnoticed without this
  // reset. That text is then replaced by a new id of 36 characters: 32 hex digits and 4 hyphens.
  reset_machine_id_cache_for_testing();
  spit(user_data / "computer-id", "not a uuid");
  auto fresh = persistent_machine_uuid();
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(fresh->size(), 36u);
  EXPECT_EQ(slurp(user_data / "computer-id"), *fresh);
  spit(user_data / "computer-id", "changed underneath");
  EXPECT_EQ(*persistent_machine_uuid(), *fresh);  // cached for the process
  // With a hardware UUID the file is neither read nor changed.
  reset_machine_id_cache_for_testing();
  // The hardware UUID takes precedence over the file, but only after the reset above, because a
  // cached id would be answered before either source is consulted.
  spit(base / "uuid", "HW-2");
  EXPECT_EQ(*persistent_machine_uuid(), "HW-2");
  EXPECT_EQ(slurp(user_data / "computer-id"), "changed underneath");
}

TEST_F(Identity, AFailedWriteIsRetriedByTheNextCall) {
  // A folder where the temporary sibling goes makes the write fail, whoever runs the test.
  fs::create_directory(user_data / "computer-id.tmp");
  // There is no hardware UUID here, so the call has to create an id and store it. An id that could
  // not be stored is returned as an error and not cached, which is why the later call can succeed.
  auto failed = persistent_machine_uuid();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Is a directory (os error 21)");
  EXPECT_FALSE(fs::exists(user_data / "computer-id"));
  fs::remove(user_data / "computer-id.tmp");
  auto retried = persistent_machine_uuid();
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ(slurp(user_data / "computer-id"), *retried);
}

TEST(IoregParsing, JoinsAndTrimsEveryValue) {
  // Values are joined with a line end first and the result is trimmed as a whole: "x" and " y "
  // give "x\n y ", and only the last space goes, while the one before y stays.
  EXPECT_EQ(parse_ioreg_string_property("\"A.B\" = \"x\"\n\"A.B\"=\" y \"", "A.B"), "x\n y");
  // The dot in the property name is matched literally, not as a pattern for any character.
  EXPECT_EQ(parse_ioreg_string_property("\"AxB\" = \"x\"", "A.B"), std::nullopt);
  EXPECT_EQ(parse_ioreg_string_property("\"S\" = \"  \"", "S"), std::nullopt);
  // The lambda keeps the path override to this one call. A tool that does not exist gives the same
  // error as a missing serial number.
  auto missing_serial = [] {
    test::TempDir dir;
    system_tools::Paths paths;
    paths.ioreg = dir.path() / "missing";
    system_tools::ScopedPaths scoped(paths);
    return computer_name();
  }();
  EXPECT_EQ(missing_serial.error(),
            "macOS platform serial number is unavailable for computer identity");
}

}  // namespace
}  // namespace vessa::preload::identity
