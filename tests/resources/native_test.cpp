// Native-service manifests: the record's own rules, the twelve manifests of a V3 document in
// both layouts, and each slot kind's builder.
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "resources/fixture.hpp"
#include "resources/v3_native.hpp"

namespace vessa::resources {
namespace {

using test::resources::Json;
using test::resources::slots;

// Table-driven tests for native-service manifests, working from the single record up to whole
// documents and back down to the slot builders. Most cases take a valid fixture, apply one change
// and compare the outcome with an expected text, where an empty text means the input must be
// accepted. Record rules start from sample_manifest, document rules go through
// app_resource_v3_native_manifests, and slot rules call a builder through run_slot_rows. Rows
// don't share data, because the loops build the input anew before changing it, so rows can be
// added or reordered freely.
class Native : public ::testing::Test {
 protected:
  // GoogleTest constructs a new fixture object for every TEST_F, so this member exists before the
  // test body starts and is destroyed after it ends.
  ScopedSettings scoped{test::resources::test_settings()};
};

// Baseline that passes validate(true), so a row that changes one field fails because of that
// field. schemaVersion is not set here and comes from the record's default, which the JSON test
// expects to be 1. maxAppVersion and nodeSidecarVersion stay unset, and the same test relies on
// that for its nulls.
ResourceManifest sample_manifest() {
  ResourceManifest m;
  m.service = "host-server";
  m.version = "1.2.0";
  m.target = "macos-x64";
  m.architecture = "x64";
  m.url = "https://storage.kestro.example/h";
  m.size = 10;
  // A SHA-256 digest is 32 bytes, so its hex form is 64 characters. The rows below try 63
  // characters and the non-hex letter g against this rule.
  m.sha256 = std::string(64, 'a');
  m.signature = "core-https-authority-v3";
  m.keyId = "core-app-resources-v3";
  m.minAppVersion = "0.0.0";
  // verify_signature depends on this flag: AppVersionWindow clears it, passes the same key again
  // and expects a refusal.
  m.document_verified = true;
  return m;
}

TEST_F(Native, ManifestValidationRulesInOrder) {
  const std::vector<
      std::tuple<const char*, std::function<void(ResourceManifest&)>, bool, std::string>>
      rows = {
          {"valid", [](ResourceManifest&) {}, true, ""},
          {"schema 2", [](ResourceManifest& m) { m.schemaVersion = 2; }, true,
           "unsupported schemaVersion"},
          {"service case", [](ResourceManifest& m) { m.service = "Host-Server"; }, true,
           "unsupported service"},
          {"blank version", [](ResourceManifest& m) { m.version = "  "; }, true,
           "version is required"},
          {"blank keyId first of the later fields",
           [](ResourceManifest& m) {
             // Both fields are made blank on purpose. The expected text names keyId alone, which
             // pins that validate stops at the first failure and looks at keyId before
             // minAppVersion.
             m.keyId = "";
             m.minAppVersion = "";
           },
           true, "keyId is required"},
          {"https alone", [](ResourceManifest& m) { m.url = "https://"; }, true, ""},
          {"upper-case scheme packaged", [](ResourceManifest& m) { m.url = "HTTPS://x/y"; }, true,
           "packaged resources must use HTTPS"},
          {"upper-case scheme unpackaged", [](ResourceManifest& m) { m.url = "HTTPS://x/y"; },
           false, ""},
          {"size 0", [](ResourceManifest& m) { m.size = 0; }, true, "size and sha256 are invalid"},
          {"sha 63", [](ResourceManifest& m) { m.sha256 = std::string(63, 'a'); }, true,
           "size and sha256 are invalid"},
          {"sha non-hex", [](ResourceManifest& m) { m.sha256 = std::string(64, 'g'); }, true,
           "size and sha256 are invalid"},
          {"sha upper", [](ResourceManifest& m) { m.sha256 = std::string(64, 'F'); }, true, ""},
          {"blank signature", [](ResourceManifest& m) { m.signature = "\t"; }, true,
           "signature is required"},
          {"version not semver", [](ResourceManifest& m) { m.version = "one"; }, true,
           "invalid semantic version one: "},
          {"max below min",
           [](ResourceManifest& m) {
             // Both versions parse on their own, so nothing but the comparison 1.0.0 < 2.0.0 can
             // make this row fail.
             m.minAppVersion = "2.0.0";
             m.maxAppVersion = "1.0.0";
           },
           true, "maxAppVersion must be greater than or equal to minAppVersion"},
      };
  for (const auto& [name, change, packaged, expected] : rows) {
    auto m = sample_manifest();
    change(m);
    auto s = m.validate(packaged);
    // The error text after << is evaluated only when the expectation fails, so error() is not
    // called on a successful result.
    if (expected.empty()) {
      EXPECT_TRUE(s) << name << ": " << s.error().text;
    } else {
      // ASSERT leaves the test at once if validation unexpectedly succeeds, which keeps the next
      // line from reading an error that does not exist. The rows after it are then not run.
      ASSERT_FALSE(s) << name;
      // A prefix is compared because the semantic-version message goes on after "one: " with
      // detail this table does not fix.
      EXPECT_TRUE(s.error().text.starts_with(expected)) << name << ": " << s.error().text;
    }
  }
}

TEST_F(Native, AppVersionWindow) {
  // Both bounds are inclusive and follow semver precedence. 2.4.0+build.7 equals 2.4.0 because
  // build metadata is ignored, so it fits a window of exactly v2.4.0. 2.4.0-beta.1 sorts before
  // 2.4.0 and misses the minimum, while 2.4.0 lies above a maximum of 2.3.9. A leading v on a
  // bound is accepted.
  const std::tuple<const char*, std::optional<std::string>, const char*, std::string> rows[] = {
      {"2.4.0", std::nullopt, "9.0.0", ""},
      {"2.4.0", "2.4.0", "2.4.0", ""},
      {"v2.4.0", "v2.4.0", "2.4.0+build.7", ""},
      {"2.4.0", std::nullopt, "2.4.0-beta.1", "host-server 1.2.0 requires app version >= 2.4.0"},
      {"0.0.0", "2.3.9", "2.4.0", "host-server 1.2.0 requires app version <= 2.3.9"},
  };
  for (const auto& [min, max, app, expected] : rows) {
    auto m = sample_manifest();
    m.minAppVersion = min;
    m.maxAppVersion = max;
    auto s = m.ensure_app_compatible(app);
    if (expected.empty()) {
      EXPECT_TRUE(s) << app;
    } else {
      ASSERT_FALSE(s) << app;
      // The whole error is compared here, so the service name, the version and the bound must all
      // appear in the message exactly as written.
      EXPECT_EQ(s.error(), ResourceError::Manifest(expected));
    }
  }
  auto m = sample_manifest();
  EXPECT_TRUE(m.verify_signature(std::string(32, 'k')));
  // The key is the same 32 characters in both calls, so the changed answer can come only from the
  // flag.
  m.document_verified = false;
  EXPECT_FALSE(m.verify_signature(std::string(32, 'k')));
}

TEST_F(Native, JsonFormHasThirteenMembersWithNulls) {
  Json j = sample_manifest().to_json();
  // Eleven members with values plus two nulls give 13, so leaving out an unset optional would
  // change the count. The count is taken before the lookups, because operator[] on a mutable Json
  // creates a missing key, which the mutators further down rely on.
  EXPECT_EQ(j.size(), 13u);
  EXPECT_TRUE(j["maxAppVersion"].is_null());
  EXPECT_TRUE(j["nodeSidecarVersion"].is_null());
  EXPECT_EQ(j["size"], 10);
  EXPECT_EQ(j["schemaVersion"], 1);
  // The flag is state of the in-memory record and is not written out, so it cannot be read back
  // from the JSON form.
  EXPECT_FALSE(j.contains("document_verified"));
}

// Checks the fixed order of the list: targets follow kTargets, and within a target come
// host-server, compute-router and node-sidecar. An entry sits at t * 3 + s, so index 4 is the
// router of the second target and index 9 the host-server of the fourth.
void expect_twelve(const std::vector<ResourceManifest>& list, const std::string& sidecar_version) {
  // Guards the indexing below, whose highest index is 3 * 3 + 2 = 11. A failure here returns from
  // this helper.
  ASSERT_EQ(list.size(), 12u);
  for (std::size_t t = 0; t < 4; ++t) {
    const auto target = std::string(test::resources::kTargets[t]);
    const char* services[] = {"host-server", "compute-router", "node-sidecar"};
    for (std::size_t s = 0; s < 3; ++s) {
      const auto& m = list[t * 3 + s];
      EXPECT_EQ(m.service, services[s]);
      EXPECT_EQ(m.target, target);
      EXPECT_TRUE(m.document_verified);
      EXPECT_EQ(m.signature, "core-https-authority-v3");
      EXPECT_EQ(m.keyId, "core-app-resources-v3");
    }
    // The router manifest names the sidecar version that goes with it, and the host-server
    // manifest must leave that field unset.
    EXPECT_EQ(list[t * 3 + 1].nodeSidecarVersion, "1.3.0");
    EXPECT_FALSE(list[t * 3].nodeSidecarVersion);
    EXPECT_EQ(list[t * 3 + 2].version, sidecar_version);
  }
}

TEST_F(Native, BothLayoutsYieldTwelveManifestsInTargetOrder) {
  auto per_target =
      v3_native::app_resource_v3_native_manifests(test::resources::valid_document(), true);
  ASSERT_TRUE(per_target) << per_target.error().text;
  expect_twelve(*per_target, "1.3.0");
  // Index 4 is 1 * 3 + 1, the macos-x64 router. Its URL is the storage base followed by service
  // folder, version, target and file.
  EXPECT_EQ(
      (*per_target)[4].url,
      "https://storage.kestro.example/compute-router-native/1.3.0/macos-x64/kestro-compute-router");
  // Index 11 is 3 * 3 + 2, the windows-x64 sidecar. It is served from the router's versioned
  // directory, not from a folder of its own.
  EXPECT_EQ((*per_target)[11].url,
            "https://storage.kestro.example/compute-router-native/1.3.0/windows-x64/"
            "executor-sidecar.cjs");
  auto bundle =
      v3_native::app_resource_v3_native_manifests(test::resources::bundle_document(), true);
  ASSERT_TRUE(bundle) << bundle.error().text;
  expect_twelve(*bundle, "1.3.0");
  // The two layouts describe the same artifacts.
  for (std::size_t i = 0; i < 12; ++i) {
    // This comparison tolerates differences in digest case, signature and minimum app version, as
    // the last test shows. The label "x" matters only for the text of a failure.
    EXPECT_TRUE(
        v3_native_compat::ensure_matching_native_manifests((*bundle)[i], (*per_target)[i], "x"))
        << i;
  }
  EXPECT_EQ(
      (*bundle)[9].url,
      "https://storage.kestro.example/host-server-native/1.2.0/windows-x64/kestro-host-server.exe");
}

// One change to a whole document. bundle_layout picks the valid document to start from, and
// expected is the complete error text, with empty meaning the document is accepted.
struct DocRow {
  const char* name;
  bool bundle_layout;
  std::function<void(Json&)> mutate;
  std::string expected;
};

// The target is appended unchecked, so rows can also form names for unsupported targets such as
// linux-x64.
std::string host_slot(std::string_view t) {
  return fmt::format("app:resource:io.kestro.native.host-server.{}", t);
}
std::string router_slot(std::string_view t) {
  return fmt::format("app:resource:io.kestro.native.compute-router.{}", t);
}
std::string sidecar_slot(std::string_view t) {
  return fmt::format("app:resource:io.kestro.native.node-sidecar.{}", t);
}
// The bundle names continue with a hyphen where the per-target names have a dot and a target, so
// the two kinds of slot name cannot coincide.
constexpr const char* kHostBundle = "app:resource:io.kestro.native.host-server-bundle";
constexpr const char* kRouterBundle = "app:resource:io.kestro.native.compute-router-bundle";

TEST_F(Native, DocumentLevelRulesTable) {
  const std::vector<DocRow> rows = {
      {"host-server linux target", false,
       [](Json& d) {
         // The slot member and the key in the document are changed together so that they agree,
         // leaving the target in the name as the fault under test.
         auto h = test::resources::per_target_host("macos-x64");
         h["slot"] = host_slot("linux-x64");
         slots(d)[host_slot("linux-x64")] = h;
       },
       "App Resources V3 contains an invalid host-server target linux-x64"},
      {"bare compute-router prefix", false,
       [](Json& d) {
         // Nothing follows the final dot, so the target is the empty string and the expected
         // message ends with a space.
         auto r = test::resources::per_target_router("macos-x64");
         r["slot"] = "app:resource:io.kestro.native.compute-router.";
         slots(d)["app:resource:io.kestro.native.compute-router."] = r;
       },
       "App Resources V3 contains an invalid compute-router target "},
      {"only the host bundle", false,
       [](Json& d) { slots(d)[kHostBundle] = test::resources::host_bundle(); },
       fmt::format("official App Resources V3 must contain both {} and {}", kHostBundle,
                   kRouterBundle)},
      {"missing host-server for macos-x64", false,
       [](Json& d) { slots(d).erase(host_slot("macos-x64")); },
       "official App Resources V3 is missing host-server for macos-x64"},
      {"missing compute-router for windows-arm64", false,
       [](Json& d) { slots(d).erase(router_slot("windows-arm64")); },
       "official App Resources V3 is missing compute-router for windows-arm64"},
      {"no sidecar at all", false,
       [](Json& d) { slots(d)[router_slot("macos-arm64")]["metadata"].erase("sidecar"); },
       "official App Resources V3 is missing explicit node-sidecar for macos-arm64"},
      {"unrelated native names are not scanned", false,
       [](Json& d) {
         // The name shares the io.kestro.native. prefix but belongs to none of the three services,
         // so the document is still accepted and the slot is ignored.
         slots(d)["app:resource:io.kestro.native.other"] = test::resources::artifact(
             "app:resource:io.kestro.native.other", "url", "https://x.example/", "1");
       },
       ""},
      {"explicit and nested agree", false,
       [](Json& d) {
         // In the per-target layout the sidecar can come nested in the router slot. An explicit
         // slot beside it is allowed as long as both describe the same artifact.
         slots(d)[sidecar_slot("macos-x64")] =
             test::resources::explicit_sidecar("macos-x64", "1.3.0");
       },
       ""},
      {"explicit conflicts with nested", false,
       [](Json& d) {
         auto s = test::resources::explicit_sidecar("macos-x64", "1.3.0");
         // A different size is enough for a conflict, even though version, target and path still
         // agree.
         s["metadata"]["size"] = 70001;
         slots(d)[sidecar_slot("macos-x64")] = s;
       },
       "nested compute-router sidecar conflicts with the canonical resource for macos-x64"},
      {"bundle: missing explicit sidecar even with a nested one", true,
       [](Json& d) {
         // The replacement router slot carries a nested sidecar, yet the document is refused: in
         // the bundle layout a nested copy does not stand in for the explicit slot, unlike in the
         // per-target layout.
         slots(d).erase(sidecar_slot("windows-x64"));
         slots(d)[router_slot("windows-x64")] = test::resources::per_target_router("windows-x64");
       },
       "official App Resources V3 is missing explicit node-sidecar for windows-x64"},
      {"bundle: matching per-target host", true,
       [](Json& d) {
         // A per-target slot may sit beside the bundle, but it is then compared with the manifest
         // derived from the bundle. This one agrees, and the next row changes its path to force a
         // conflict.
         slots(d)[host_slot("macos-arm64")] = test::resources::per_target_host("macos-arm64");
       },
       ""},
      {"bundle: per-target host with another URL", true,
       [](Json& d) {
         auto h = test::resources::per_target_host("macos-arm64");
         h["value"] = "host-server-native/1.2.0/macos-arm64/other";
         slots(d)[host_slot("macos-arm64")] = h;
       },
       "legacy host-server resource conflicts with the canonical resource for macos-arm64"},
      {"bundle: sidecar of another folder", true,
       [](Json& d) {
         auto s = test::resources::explicit_sidecar("macos-x64", "1.3.0");
         // The path is well formed for an explicit sidecar, which may have other folders in front
         // of version and target. The refusal therefore comes from comparing it with the router
         // bundle's directory.
         s["value"] = "elsewhere/1.3.0/macos-x64/executor-sidecar.cjs";
         slots(d)[sidecar_slot("macos-x64")] = s;
       },
       "node-sidecar does not belong to the compute-router bundle for macos-x64"},
      {"bundle: sidecar of another version", true,
       [](Json& d) {
         // The slot is consistent in itself at 1.4.0 but the router bundle is at 1.3.0, so the
         // versions have to match across slots.
         slots(d)[sidecar_slot("macos-x64")] =
             test::resources::explicit_sidecar("macos-x64", "1.4.0");
       },
       "node-sidecar does not belong to the compute-router bundle for macos-x64"},
  };
  for (const auto& row : rows) {
    // The document is built anew for each row, so an erased or added slot does not carry over to
    // the next one.
    Json doc =
        row.bundle_layout ? test::resources::bundle_document() : test::resources::valid_document();
    row.mutate(doc);
    auto list = v3_native::app_resource_v3_native_manifests(doc, true);
    if (row.expected.empty()) {
      EXPECT_TRUE(list) << row.name << ": " << list.error().text;
    } else {
      ASSERT_FALSE(list) << row.name;
      EXPECT_EQ(list.error(), ResourceError::Manifest(row.expected)) << row.name;
    }
  }
}

// One change to a single slot, used with run_slot_rows by the four builder tests below.
struct SlotRow {
  const char* name;
  std::function<void(Json&)> mutate;
  std::string expected;  // prefix of the carried text; empty = accepted
};

// make supplies a fresh valid slot and build calls the builder under test, so one loop serves
// several builders. The error is compared as a whole, so a row must give the complete text; a
// leading part is not enough.
void run_slot_rows(const std::vector<SlotRow>& rows, const std::function<Json()>& make,
                   const std::function<ResourceResult<ResourceManifest>(const Json&)>& build) {
  for (const auto& row : rows) {
    Json slot = make();
    row.mutate(slot);
    auto m = build(slot);
    if (row.expected.empty()) {
      EXPECT_TRUE(m) << row.name << ": " << m.error().text;
    } else {
      ASSERT_FALSE(m) << row.name;
      EXPECT_EQ(m.error(), ResourceError::Manifest(row.expected)) << row.name;
    }
  }
}

// Base URL that relative bucket values are resolved against. The parse result is dereferenced
// without a check, which relies on the literal being a valid URL.
url::Url storage() {
  return *url::Url::parse("https://storage.kestro.example/");
}

TEST_F(Native, PerTargetSlotRules) {
  // Several disagreements in the metadata share this one message, so a row proves that its value
  // is refused but not which comparison refused it.
  const std::string mismatch = "host-server metadata does not match macos-x64";
  // The size limit is inclusive: 512 * 1024 * 1024 = 536870912 passes and one byte more fails.
  // JSON types are strict as well: 1024.0 is refused although it is a whole number, and the text
  // "true" does not count as a boolean.
  const std::vector<SlotRow> rows = {
      {"valid", [](Json&) {}, ""},
      {"metadata missing", [](Json& s) { s.erase("metadata"); }, "host-server metadata is missing"},
      {"executable as text", [](Json& s) { s["metadata"]["executable"] = "true"; }, mismatch},
      {"other platform", [](Json& s) { s["metadata"]["platform"] = "macos-arm64"; }, mismatch},
      {"other implementation", [](Json& s) { s["metadata"]["implementation"] = "go"; }, mismatch},
      {"service missing", [](Json& s) { s["metadata"].erase("service"); },
       "host-server service is missing"},
      {"size as float", [](Json& s) { s["metadata"]["size"] = 1024.0; },
       "host-server size or SHA-256 is invalid"},
      {"size 512 MiB", [](Json& s) { s["metadata"]["size"] = 536870912; }, ""},
      {"size above 512 MiB", [](Json& s) { s["metadata"]["size"] = 536870913; },
       "host-server size or SHA-256 is invalid"},
      {"sha missing", [](Json& s) { s["metadata"].erase("sha256"); },
       "host-server sha256 is missing"},
      {"version number", [](Json& s) { s["version"] = 12; }, "host-server version is missing"},
      {"max below min",
       [](Json& s) {
         // The message is the one ResourceManifest::validate gives for this fault, so the version
         // window rule also holds for manifests built from slots.
         s["metadata"]["minAppVersion"] = "2.0.0";
         s["metadata"]["maxAppVersion"] = "1.0.0";
       },
       "maxAppVersion must be greater than or equal to minAppVersion"},
      {"fragment url",
       [](Json& s) {
         // With type url the value is taken as an absolute address. Scheme and host are fine here,
         // so the fragment #f is the fault.
         s["type"] = "url";
         s["value"] = "https://x.example/a#f";
       },
       "App Resources V3 artifact must resolve to an HTTPS URL without credentials or fragment"},
  };
  run_slot_rows(
      rows, [] { return test::resources::per_target_host("macos-x64"); },
      [](const Json& s) {
        return v3_native_compat::app_resource_v3_legacy_native_manifest(
            s, "host-server", "macos-x64", storage(), true);
      });
  Json upper = test::resources::per_target_host("macos-x64");
  // An upper-case digest is accepted, and the built manifest must carry it in lower case, so
  // digests from different slots come out in one form.
  upper["metadata"]["sha256"] = std::string(64, 'A');
  auto m = v3_native_compat::app_resource_v3_legacy_native_manifest(upper, "host-server",
                                                                    "macos-x64", storage(), true);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->sha256, std::string(64, 'a'));
  EXPECT_EQ(m->minAppVersion, "0.0.0");
  EXPECT_FALSE(m->maxAppVersion);
  // The slot still describes macos-x64, yet the error is about the unsupported target and not
  // about mismatched metadata, so the target argument is checked first.
  EXPECT_EQ(v3_native_compat::app_resource_v3_legacy_native_manifest(upper, "host-server", "linux",
                                                                     storage(), true)
                .error()
                .text,
            "unsupported App Resources V3 native target linux");
}

TEST_F(Native, BundleSlotRules) {
  const std::string root = "compute-router bundle root must match its versioned R2 directory";
  const std::string descriptor = "compute-router bundle descriptor does not match windows-x64";
  // The root must be exactly service folder and version, with no folder in front. The target set
  // is checked as a whole: dropping macos-arm64 fails even though windows-x64 is the target being
  // built. Unknown keys are refused both in the bundle metadata and in a target's descriptor.
  const std::vector<SlotRow> rows = {
      {"valid", [](Json&) {}, ""},
      {"url type", [](Json& s) { s["type"] = "url"; },
       "compute-router bundle root must be a bucket artifact"},
      {"other version in root", [](Json& s) { s["value"] = "compute-router-native/1.2.0"; }, root},
      {"folder in front", [](Json& s) { s["value"] = "x/compute-router-native/1.3.0"; }, root},
      {"unnormalised root", [](Json& s) { s["value"] = "compute-router-native//1.3.0"; },
       "App Resources V3 bucket value must be a normalized relative path"},
      {"extra metadata key", [](Json& s) { s["metadata"]["extra"] = 1; },
       "compute-router bundle metadata is invalid"},
      {"other implementation", [](Json& s) { s["metadata"]["implementation"] = "go"; },
       "compute-router bundle metadata is invalid"},
      {"targets missing", [](Json& s) { s["metadata"].erase("targets"); },
       "compute-router bundle targets are missing"},
      {"fifth target", [](Json& s) { s["metadata"]["targets"]["linux-x64"] = Json::object(); },
       "compute-router bundle must declare exactly the supported native targets"},
      {"three targets", [](Json& s) { s["metadata"]["targets"].erase("macos-arm64"); },
       "compute-router bundle must declare exactly the supported native targets"},
      {"descriptor not object", [](Json& s) { s["metadata"]["targets"]["windows-x64"] = 1; },
       "compute-router bundle target windows-x64 is missing"},
      {"descriptor extra key", [](Json& s) { s["metadata"]["targets"]["windows-x64"]["x"] = 1; },
       descriptor},
      {"windows file without .exe",
       [](Json& s) { s["metadata"]["targets"]["windows-x64"]["file"] = "kestro-compute-router"; },
       descriptor},
      {"runtime dependency",
       [](Json& s) {
         // The key is allowed for the router, but its value names a darwin runtime for a Windows
         // target. A wrong dependency value gets its own message, while an unknown key gives the
         // descriptor message.
         s["metadata"]["targets"]["windows-x64"]["nodeRuntimeResourceId"] =
             "node-runtime.darwin.x64";
       },
       "compute-router bundle dependencies do not match windows-x64"},
      {"sidecar dependency missing",
       [](Json& s) { s["metadata"]["targets"]["windows-x64"].erase("nodeSidecarResourceId"); },
       "compute-router bundle dependencies do not match windows-x64"},
  };
  run_slot_rows(
      rows, [] { return test::resources::router_bundle(); },
      [](const Json& s) {
        return v3_native_compat::app_resource_v3_bundle_target_manifest(
            s, "compute-router", "windows-x64", storage(), true);
      });
  // A host-server descriptor may not carry the router's dependency keys.
  Json host = test::resources::host_bundle();
  // The runtime id is the right one for this target, so the presence of the key is what gets
  // refused.
  host["metadata"]["targets"]["macos-arm64"]["nodeRuntimeResourceId"] = "node-runtime.darwin.arm64";
  EXPECT_EQ(v3_native_compat::app_resource_v3_bundle_target_manifest(host, "host-server",
                                                                     "macos-arm64", storage(), true)
                .error()
                .text,
            "host-server bundle descriptor does not match macos-arm64");
  // The slot still has the extra key from above, but the service name is rejected before the
  // descriptor is looked at. Sidecars have no bundle form of their own.
  EXPECT_EQ(v3_native_compat::app_resource_v3_bundle_target_manifest(host, "node-sidecar",
                                                                     "macos-arm64", storage(), true)
                .error()
                .text,
            "unsupported App Resources V3 native service node-sidecar");
  // macOS files carry no ".exe".
  Json mac = test::resources::host_bundle();
  // The Windows counterpart is in the table above, where a router file without .exe is refused, so
  // the expected file name depends on the target.
  mac["metadata"]["targets"]["macos-arm64"]["file"] = "kestro-host-server.exe";
  EXPECT_FALSE(v3_native_compat::app_resource_v3_bundle_target_manifest(
      mac, "host-server", "macos-arm64", storage(), true));
}

TEST_F(Native, ExplicitSidecarRules) {
  const std::string mismatch = "node-sidecar metadata does not match macos-arm64";
  const std::string path = "node-sidecar path does not match macos-arm64 and version 1.3.0";
  // The path must end in version, target and file, compared as whole segments.
  // a/b/1.3.0/macos-arm64/executor-sidecar.cjs passes, while
  // x1.3.0/macos-arm64/executor-sidecar.cjs fails because x1.3.0 is not the version. The key set
  // is exact too: minAppVersion, which a per-target host slot may carry, is refused here.
  const std::vector<SlotRow> rows = {
      {"valid", [](Json&) {}, ""},
      {"folders in front",
       [](Json& s) { s["value"] = "a/b/1.3.0/macos-arm64/executor-sidecar.cjs"; }, ""},
      {"file alone", [](Json& s) { s["value"] = "executor-sidecar.cjs"; }, path},
      {"target before version",
       [](Json& s) { s["value"] = "macos-arm64/1.3.0/executor-sidecar.cjs"; }, path},
      {"glued prefix", [](Json& s) { s["value"] = "x1.3.0/macos-arm64/executor-sidecar.cjs"; },
       path},
      {"url type", [](Json& s) { s["type"] = "url"; }, "node-sidecar must be a bucket artifact"},
      {"executable true", [](Json& s) { s["metadata"]["executable"] = true; }, mismatch},
      {"implementation native", [](Json& s) { s["metadata"]["implementation"] = "native"; },
       mismatch},
      {"extra key", [](Json& s) { s["metadata"]["minAppVersion"] = "1.0.0"; }, mismatch},
      {"runtime of another target",
       [](Json& s) { s["metadata"]["nodeRuntimeResourceId"] = "node-runtime.darwin.x64"; },
       "node-sidecar runtime dependency does not match macos-arm64"},
      {"sha 63", [](Json& s) { s["metadata"]["sha256"] = std::string(63, 'a'); },
       "node-sidecar size or SHA-256 is invalid"},
  };
  run_slot_rows(
      rows, [] { return test::resources::explicit_sidecar("macos-arm64", "1.3.0"); },
      [](const Json& s) {
        return v3_native::app_resource_v3_explicit_sidecar_manifest(s, "macos-arm64", storage(),
                                                                    true, nullptr);
      });
}

TEST_F(Native, NestedSidecarRules) {
  const std::string invalid = "compute-router sidecar metadata is invalid";
  // The builder takes the whole router slot, so a bad version on the router itself fails as well,
  // with a message naming compute-router. A sidecar of the wrong type counts as missing, and wrong
  // values inside it share the invalid message.
  const std::vector<SlotRow> rows = {
      {"valid", [](Json&) {}, ""},
      {"other file name in value",
       [](Json& s) {
         // Folder, version and target are right and just the last segment differs, so the file
         // name in the value is checked too.
         s["metadata"]["sidecar"]["value"] = "compute-router-native/1.3.0/macos-x64/other.cjs";
       },
       invalid},
      {"executable true", [](Json& s) { s["metadata"]["sidecar"]["executable"] = true; }, invalid},
      {"runtime of another arch",
       [](Json& s) {
         // The platform part fits and the architecture does not: macos-x64 needs the x64 runtime,
         // and this id ends in arm64.
         s["metadata"]["sidecar"]["nodeRuntimeResourceId"] = "node-runtime.darwin.arm64";
       },
       invalid},
      {"sidecar not object", [](Json& s) { s["metadata"]["sidecar"] = "x"; },
       "compute-router sidecar metadata is missing"},
      {"file missing", [](Json& s) { s["metadata"]["sidecar"].erase("file"); },
       "node-sidecar file is missing"},
      {"router version number", [](Json& s) { s["version"] = 1; },
       "compute-router version is missing"},
  };
  run_slot_rows(
      rows, [] { return test::resources::per_target_router("macos-x64"); },
      [](const Json& s) {
        return v3_native_compat::app_resource_v3_nested_sidecar_manifest(s, "macos-x64", storage(),
                                                                         true);
      });
}

TEST_F(Native, MatchingIgnoresDigestCaseAndTheVersionWindow) {
  auto a = sample_manifest();
  auto b = a;
  // Digest case, minimum app version and signature all differ at once, and the manifests must
  // still match, since the comparison covers the artifact and not the terms it is offered under.
  b.sha256 = std::string(64, 'A');
  b.minAppVersion = "1.0.0";
  b.signature = "other";
  EXPECT_TRUE(v3_native_compat::ensure_matching_native_manifests(a, b, "label"));
  // The earlier differences were just accepted, so moving the size from 10 to 11 is the sole cause
  // of the failure. The caller's label opens the message and the manifest's target ends it.
  b.size = 11;
  EXPECT_EQ(v3_native_compat::ensure_matching_native_manifests(a, b, "label").error().text,
            "label conflicts with the canonical resource for macos-x64");
}

}  // namespace
}  // namespace vessa::resources
