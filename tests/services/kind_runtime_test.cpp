/*
 * Checks the rules that apply before a service is started: which texts name a service, which
 * folder its sockets go to and what its environment holds. No process runs here; the inputs are
 * plain values and environment variables. The runtime functions read those variables at each call,
 * so a test sets them before the call that depends on them. The folder test computes its expected
 * names with path_hash itself, so only the fixed values in the hash test would show a wrong hash.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/env.hpp"
#include "services/kind.hpp"
#include "services/runtime.hpp"

namespace vessa::services {
namespace {

// Matching is exact: letter case counts and spaces are not trimmed, so "compute" is accepted while
// "Compute" and " compute" are refused. The error quotes the text unchanged, leading space
// included.
TEST(ServiceKindParse, AcceptedTextsOnly) {
  struct Row {
    std::string text;
    std::optional<ServiceKind> kind;
  };
  for (const auto& row : std::vector<Row>{{"hostServer", ServiceKind::HostServer},
                                          {"host-server", ServiceKind::HostServer},
                                          {"compute", ServiceKind::ComputeRouter},
                                          {"computeRouter", ServiceKind::ComputeRouter},
                                          {"compute-router", ServiceKind::ComputeRouter},
                                          {"HostServer", std::nullopt},
                                          {"Compute", std::nullopt},
                                          {"ComputeRouter", std::nullopt},
                                          {" compute", std::nullopt},
                                          {"", std::nullopt}}) {
    auto got = parse_service_kind(row.text);
    if (row.kind) {
      // ASSERT ends the test here, before the next line would read a value that is not there.
      ASSERT_TRUE(got) << row.text;
      EXPECT_EQ(*got, *row.kind) << row.text;
    } else {
      ASSERT_FALSE(got) << row.text;
      EXPECT_EQ(got.error(), "unknown service: " + row.text);
    }
  }
}

// Expected values from CPython's bytes hash with PYTHONHASHSEED=0, which is SipHash-1-3 with
// both keys zero.
TEST(SocketPaths, SipHashMatchesAnIndependentImplementation) {
  EXPECT_EQ(runtime::siphash13("a"), 0x407448d2b89b1813ULL);
  EXPECT_EQ(runtime::siphash13("abcdefgh"), 0x3f7b849c0b8e35eaULL);
  EXPECT_EQ(runtime::siphash13("hello world, siphash-1-3!"), 0x825b93769fe5c6b0ULL);
  EXPECT_EQ(runtime::path_hash("/tmp/x"), 0x0acbe98a923175b8ULL);
  // A "." component, a doubled slash and a trailing slash leave the hash as it was, so different
  // spellings of one folder share one hashed socket folder.
  EXPECT_EQ(runtime::path_hash("/tmp/./x"), 0x0acbe98a923175b8ULL);
  EXPECT_EQ(runtime::path_hash("/tmp//x/"), 0x0acbe98a923175b8ULL);
  EXPECT_EQ(runtime::path_hash("/var/folders/abc/T/io.kestro/io.kestro.vessa"),
            0x8604c8df7d8fe7e1ULL);
}

std::string dir_of_length(std::size_t n) {
  std::string d = "/tmp/";
  // `n` counts the "/tmp/" prefix: 43 gives 5 + 38 characters. It must be at least 5, since the
  // subtraction is unsigned and would wrap to a huge length.
  d += std::string(n - d.size(), 'd');
  return d;
}

// The host server's socket name is the longer one and decides. With the default id,
// "/io.kestro.hostServer.sock" adds 26 characters, so a folder of 77 gives a path of 103 and is
// used directly, while 78 gives 104 and is replaced. "io.kestro.dev" is four characters longer,
// which moves the last direct length from 77 to 73.
TEST(SocketPaths, LengthRuleUsesTheRealLongestSocketName) {
  base::env::ScopedOverride env;
  env.set("APP_ID", std::nullopt);
  struct Row {
    std::size_t length;
    std::optional<std::string> app_id;
    bool direct;
  };
  for (const auto& row :
       std::vector<Row>{{43, std::nullopt, true},
                        {77, std::nullopt, true},
                        {78, std::nullopt, false},
                        {77, std::string("io.kestro"), true},
                        // A longer id moves the cut: its own socket name is what must fit.
                        {73, std::string("io.kestro.dev"), true},
                        {74, std::string("io.kestro.dev"), false}}) {
    std::string t = dir_of_length(row.length);
    env.set("TEMP_FOLDER_PATH", t).set("APP_ID", row.app_id);
    std::string id = row.app_id.value_or("io.kestro");
    auto dir = runtime::service_temp_directory();
    if (row.direct) {
      EXPECT_EQ(dir, t) << row.length;
    } else {
      EXPECT_EQ(dir, fmt::format("/tmp/kestro-{:016x}", runtime::path_hash(t))) << row.length;
      // "/tmp/" is 5, "kestro-" is 7 and the zero-padded hash is 16, so the fallback is 28
      // characters however long the configured folder was.
      EXPECT_EQ(dir.string().size(), 5 + 7 + 16u);
    }
    EXPECT_EQ(runtime::service_socket_name(ServiceKind::HostServer),
              (dir / (id + ".hostServer.sock")).string());
    EXPECT_EQ(runtime::service_socket_name(ServiceKind::ComputeRouter),
              (dir / (id + ".compute.sock")).string());
  }
}

TEST(ChildEnvironment, DefaultsAndSecrets) {
  base::env::ScopedOverride env;
  env.set("TEMP_FOLDER_PATH", "/tmp/rt")
      .set("LOG_FOLDER_PATH", std::nullopt)
      .set("APP_ID", std::nullopt)
      .set("APP_NAME", std::nullopt)
      .set("CURRENT_ENV", std::nullopt)
      .set("KESTRO_SESSION_ID", std::nullopt)
      .set("KESTRO_USER_DATA_DIR", std::nullopt)
      .set("TMPDIR", "/var/tmpx")
      .set("KESTRO_MIGRATION_TOKEN", "secret");
  EXPECT_EQ(runtime::service_user_data_directory(), "/var/tmpx/Kestro");
  auto e = runtime::service_base_environment();
  EXPECT_EQ(e.count("KESTRO_MIGRATION_TOKEN"), 0u);
  runtime::configure_service_runtime_environment(e, runtime::service_user_data_directory());
  runtime::configure_service_identity_environment(e, "/tmp/sock");
  EXPECT_EQ(e["USER_DATA_PATH"], "/var/tmpx/Kestro");
  EXPECT_EQ(e["RESOURCES_PATH"], "/var/tmpx/Kestro/resources");
  EXPECT_EQ(e["KESTRO_PARENT_LIFETIME_STDIN"], "1");
  EXPECT_EQ(e["APP_ID"], "io.kestro");
  EXPECT_EQ(e["APP_NAME"], "Kestro");
  EXPECT_EQ(e["CURRENT_ENV"], "staging");
  EXPECT_EQ(e["TEMP_FOLDER_PATH"], "/tmp/sock");
  // The log folder follows this process's own TEMP_FOLDER_PATH, not the socket folder handed to
  // the identity step.
  EXPECT_EQ(e["LOG_FOLDER_PATH"], "/tmp/rt/logs");
  // Counted before the lookup below, because operator[] would insert a missing name and hide that
  // it was never set.
  ASSERT_EQ(e.count("KESTRO_SESSION_ID"), 1u);
  EXPECT_EQ(e["KESTRO_SESSION_ID"], "");
  env.set("KESTRO_USER_DATA_DIR", "relative/dir");
  EXPECT_EQ(runtime::service_user_data_directory(), "relative/dir");
}

TEST(ChildEnvironment, PerVariableLimit) {
  base::env::Snapshot e{{"A", "x"}};
  EXPECT_TRUE(runtime::check_environment_limits(e));
  e["KESTRO_TASK_BUNDLE_CONFIGS"] = std::string(runtime::kMaxEnvironmentString - 28, 'c');
  EXPECT_TRUE(runtime::check_environment_limits(e));  // 26 + 1 + value + NUL = the limit
  // 1048576 for the value, 26 for the name, 1 for "=" and 1 for the NUL make the 1048604 in the
  // message.
  e["KESTRO_TASK_BUNDLE_CONFIGS"] = std::string(std::size_t{1024} * 1024, 'c');
  auto refused = runtime::check_environment_limits(e);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "environment variable KESTRO_TASK_BUNDLE_CONFIGS is 1048604 bytes, over the system "
            "limit of 131072 bytes per variable");
}

}  // namespace
}  // namespace vessa::services
