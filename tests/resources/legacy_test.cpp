// The legacy form, compute bundle integrity, the document check, schema-2 documents and the
// accessors of the active document.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/env.hpp"
#include "base/json.hpp"
#include "crypto/crypto.hpp"
#include "resources/activation.hpp"
#include "resources/cache.hpp"
#include "resources/fixture.hpp"
#include "resources/signature.hpp"
#include "resources/v3_legacy.hpp"
#include "resources/v3_native.hpp"
#include "support/temp_dir.hpp"

namespace vessa::resources {
namespace {

using test::resources::Json;
using test::resources::NodeSigner;
using test::resources::slots;

// Built on first use and then shared, so one key serves the whole process. The fixture's settings
// trust this key, so documents it signs verify in each test.
const NodeSigner& legacy_signer() {
  static NodeSigner instance;
  return instance;
}

// A text that does not parse ends the test with an exception, so callers can use the result
// without checking it.
Json parse_legacy(const std::string& text) {
  auto parsed = base::json::parse_strict(text);
  if (!parsed) throw std::runtime_error(parsed.error());
  return *parsed;
}

// The signer's public key is put into the settings before SetUp runs. The resets on both sides
// keep an activated document from reaching the next test.
class Legacy : public ::testing::Test {
 protected:
  ScopedSettings scoped{test::resources::test_settings(legacy_signer().public_key())};
  void SetUp() override { signature::reset_active_state_for_testing(); }
  void TearDown() override { signature::reset_active_state_for_testing(); }
};

const std::string kNodeMismatch = "App Resources V3 Node runtime metadata does not match ";

TEST_F(Legacy, NamedEntriesAndSortedArrays) {
  Json doc = test::resources::valid_document();
  // The same id now exists for darwin and for win32, so sorting by id alone cannot decide the
  // order of the two entries. The checks below expect the platform to break the tie.
  slots(doc)["adobe:aeft:win32:aeft-macos-universal"] = test::resources::artifact(
      "adobe:aeft:win32:aeft-macos-universal", "bucket", "aeft/4.0.0/win.zip", "4.0.0");
  slots(doc)["app:resource:zeta"] =
      test::resources::artifact("app:resource:zeta", "url", "https://z.kestro.example/", "7");
  slots(doc)["app:resource:zeta"]["version"] = "7";
  auto legacy = v3_legacy::app_resource_v3_legacy_document(doc, true);
  ASSERT_TRUE(legacy) << legacy.error().text;
  EXPECT_EQ((*legacy)["schemaVersion"], 3);
  EXPECT_EQ((*legacy)["id"], "ar_2024-05-01_12-30_abc1234");
  EXPECT_EQ((*legacy)["appResourceId"], (*legacy)["id"]);
  EXPECT_EQ((*legacy)["davinci"]["url"], "https://storage.kestro.example/davinci/2.0.0/plugin.zip");
  // A named entry is found by its member name and carries no id; entries in the arrays do.
  EXPECT_FALSE((*legacy)["front"].contains("id"));
  // The member count catches an added or lost member that no other line here looks at.
  EXPECT_EQ(legacy->size(), 17u);
  const auto& aeft = (*legacy)["aeft"];
  ASSERT_EQ(aeft.size(), 2u);
  EXPECT_EQ(aeft[0]["id"], "aeft-macos-universal");
  EXPECT_EQ(aeft[0]["url"], "https://storage.kestro.example/aeft/4.0.0/mac.zip");  // darwin first
  EXPECT_EQ(aeft[1]["url"], "https://storage.kestro.example/aeft/4.0.0/win.zip");
  // The order is by id, so zeta comes after the four Node runtimes. The davinci slot also starts
  // with "app:resource:" but has its own named entry and is not repeated here.
  std::vector<std::string> additional;
  for (const auto& e : (*legacy)["additionalResources"]) additional.push_back(e["id"]);
  EXPECT_EQ(additional, (std::vector<std::string>{
                            "node-runtime.darwin.arm64", "node-runtime.darwin.x64",
                            "node-runtime.win32.arm64", "node-runtime.win32.x64", "zeta"}));
  ASSERT_EQ((*legacy)["computes"].size(), 1u);
  EXPECT_EQ((*legacy)["computes"][0]["id"], "tasks");
  // Index 1 is the darwin x64 runtime in sorted order. The four members checked are not in the
  // fixture's metadata; the conversion adds them.
  const auto& node = (*legacy)["additionalResources"][1]["metadata"];
  EXPECT_EQ(node["toolId"], "node-runtime");
  EXPECT_EQ(node["platform"], "darwin");
  EXPECT_EQ(node["arch"], "x64");
  EXPECT_EQ(node["nodeSourceVersion"], "24.19.0");
}

TEST_F(Legacy, NumbersAndNodeVersionsAreWrittenAsTheRulesSay) {
  Json doc = test::resources::valid_document();
  slots(doc)["app:resource:zeta"] =
      test::resources::artifact("app:resource:zeta", "url", "https://z.kestro.example/", "7");
  auto& node = slots(doc)["app:resource:node-runtime.darwin.x64"];
  // One value has a leading v, the other a v with white space around it. Both have to come out as
  // "24.19.0", which also lets them match each other.
  node["version"] = "v24.19.0";
  node["metadata"]["version"] = " v24.19.0\n";
  auto legacy = v3_legacy::app_resource_v3_legacy_document(doc, true);
  ASSERT_TRUE(legacy) << legacy.error().text;
  EXPECT_EQ((*legacy)["additionalResources"][1]["version"], "24.19.0");
  EXPECT_EQ((*legacy)["additionalResources"][1]["metadata"]["version"], "24.19.0");
  // A non-Node entry keeps a version of any JSON type, unchanged.
  Json origin =
      test::resources::artifact("app:resource:zeta", "url", "https://z.kestro.example/", "7");
  // The number 7 has to stay a number; turning it into the text "7" would fail the comparison
  // below.
  origin["version"] = 7;
  auto entry = v3_legacy::app_resource_v3_legacy_artifact(
      origin, std::string("zeta"), *url::Url::parse("https://storage.kestro.example/"), true);
  ASSERT_TRUE(entry);
  EXPECT_EQ((*entry)["version"], 7);
}

// An empty expected text means the document passes; otherwise it is the complete error text, not a
// part of it.
struct LegacyRow {
  const char* name;
  std::function<void(Json&)> mutate;
  std::string expected;
};

// Runs each row through the conversion and through the packaged document check, and requires the
// same outcome from both, down to an equal error. A failed ASSERT leaves this function, so the
// rows after it are not run.
void run_document_rows(const std::vector<LegacyRow>& rows) {
  for (const auto& row : rows) {
    // Each row starts from a fresh valid document, so its one change is the only possible cause of
    // an error.
    Json doc = test::resources::valid_document();
    row.mutate(doc);
    auto legacy = v3_legacy::app_resource_v3_legacy_document(doc, true);
    auto checked = activation::verify_app_resource_document_with(doc, true);
    if (row.expected.empty()) {
      EXPECT_TRUE(legacy) << row.name << ": " << legacy.error().text;
      EXPECT_TRUE(checked) << row.name;
    } else {
      ASSERT_FALSE(legacy) << row.name;
      EXPECT_EQ(legacy.error(), ResourceError::Manifest(row.expected)) << row.name;
      ASSERT_FALSE(checked) << row.name;
      EXPECT_EQ(checked.error(), legacy.error()) << row.name;
    }
  }
}

// Gives a reference into the document for changing one field. The slot has to exist, because
// indexing a missing key would insert an empty entry instead of failing.
Json& node_meta(Json& d, const char* id = "node-runtime.darwin.x64") {
  return slots(d)[fmt::format("app:resource:{}", id)]["metadata"];
}

TEST_F(Legacy, DocumentRulesTable) {
  const std::string darwin_x64 = kNodeMismatch + "node-runtime.darwin.x64";
  // Each metadata fault of a runtime gives the same error, which names the runtime but not the
  // field, so every row changes one field only. The size limit is tried on both sides: 268435456,
  // which is 256 * 1024 * 1024, passes and 268435457 fails. An upper-case sha256 is accepted here,
  // unlike in a compute bundle.
  const std::vector<LegacyRow> rows = {
      {"valid", [](Json&) {}, ""},
      {"missing win32 x64 runtime",
       [](Json& d) { slots(d).erase("app:resource:node-runtime.win32.x64"); },
       "official App Resources V3 is missing node-runtime.win32.x64"},
      {"four-part runtime id",
       [](Json& d) {
         // The slot is otherwise a valid darwin x64 runtime, and the regular one is still present.
         // Only the fifth part of the id can cause the error.
         Json s = test::resources::node_runtime_slot("darwin", "x64");
         s["slot"] = "app:resource:node-runtime.darwin.x64.extra";
         slots(d)["app:resource:node-runtime.darwin.x64.extra"] = s;
       },
       "App Resources V3 Node runtime id is invalid"},
      {"linux runtime passes the id rule, fails the metadata",
       [](Json& d) {
         // The id has the right number of parts, so the refusal comes from the later metadata
         // check and names the linux id.
         Json s = test::resources::node_runtime_slot("linux", "x64");
         slots(d)[s["slot"].get<std::string>()] = s;
       },
       kNodeMismatch + "node-runtime.linux.x64"},
      {"size 256 MiB", [](Json& d) { node_meta(d)["size"] = 268435456; }, ""},
      {"size above 256 MiB", [](Json& d) { node_meta(d)["size"] = 268435457; }, darwin_x64},
      {"size 0", [](Json& d) { node_meta(d)["size"] = 0; }, darwin_x64},
      {"size negative", [](Json& d) { node_meta(d)["size"] = -1; }, darwin_x64},
      {"size fractional", [](Json& d) { node_meta(d)["size"] = 10.5; }, darwin_x64},
      {"size text", [](Json& d) { node_meta(d)["size"] = "10"; }, darwin_x64},
      {"sha upper case", [](Json& d) { node_meta(d)["sha256"] = std::string(64, 'A'); }, ""},
      {"binarySha256 short", [](Json& d) { node_meta(d)["binarySha256"] = "ab"; }, darwin_x64},
      {"executable text", [](Json& d) { node_meta(d)["executable"] = "true"; }, darwin_x64},
      {"file other", [](Json& d) { node_meta(d)["file"] = "node"; }, darwin_x64},
      {"target swapped", [](Json& d) { node_meta(d)["target"] = "x64-darwin"; }, darwin_x64},
      {"metadata version differs", [](Json& d) { node_meta(d)["version"] = "24.19.1"; },
       darwin_x64},
      {"other Node source version", [](Json& d) { node_meta(d)["nodeSourceVersion"] = "22.0.0"; },
       darwin_x64},
      {"Node source version number", [](Json& d) { node_meta(d)["nodeSourceVersion"] = 24; },
       darwin_x64},
      {"release with build suffix needs a source version",
       [](Json& d) {
         // Without nodeSourceVersion there is nothing that ties "24.19.0-1a2b3c4" to the Node
         // version of the settings, so the runtime is refused even though its two version fields
         // agree.
         auto& s = slots(d)["app:resource:node-runtime.darwin.x64"];
         s["version"] = "24.19.0-1a2b3c4";
         s["metadata"]["version"] = "24.19.0-1a2b3c4";
       },
       darwin_x64},
      {"release with build suffix and source version",
       [](Json& d) {
         // The same release passes once its source version is given. The leading v in the metadata
         // fields does not count: "v24.19.0-1a2b3c4" matches the slot's "24.19.0-1a2b3c4".
         auto& s = slots(d)["app:resource:node-runtime.darwin.x64"];
         s["version"] = "24.19.0-1a2b3c4";
         s["metadata"]["version"] = "v24.19.0-1a2b3c4";
         s["metadata"]["nodeSourceVersion"] = "v24.19.0";
       },
       ""},
      {"release version not exact",
       [](Json& d) { slots(d)["app:resource:node-runtime.darwin.x64"]["version"] = "24.19"; },
       "V3 Node runtime release version must be an exact semver"},
      {"two leading v",
       [](Json& d) {
         // Both fields agree, so the mismatch rule has nothing to report. At most one v is
         // dropped, and what is left of "vv24.19.0" is not an exact version.
         auto& s = slots(d)["app:resource:node-runtime.darwin.x64"];
         s["version"] = "vv24.19.0";
         s["metadata"]["version"] = "vv24.19.0";
       },
       "V3 Node runtime release version must be an exact semver"},
      {"no compute slot", [](Json& d) { slots(d).erase("runtime:compute:tasks"); },
       "official App Resources V3 has no runtime:compute slots"},
      {"compute digest wrong",
       [](Json& d) {
         // The file list stays as it was, so the stated digest no longer belongs to it.
         slots(d)["runtime:compute:tasks"]["metadata"]["computeBundle"]["digest"] =
             std::string(64, '0');
       },
       "V3 computeBundle digest or canonical artifact path is invalid"},
      {"compute at another location",
       [](Json& d) {
         // Here the digest is right, but the path says 1.0.1 while the slot's version is 1.0.0.
         // Both faults share one error text.
         slots(d)["runtime:compute:tasks"]["value"] = "compute/tasks/1.0.1/task-router.json";
       },
       "V3 computeBundle digest or canonical artifact path is invalid"},
      {"native manifests checked first",
       [](Json& d) {
         // The document has two faults, and the expected error names the host-server one. This
         // fixes the order of the checks: native manifests come before Node runtimes.
         slots(d).erase("app:resource:io.kestro.native.host-server.macos-x64");
         slots(d).erase("app:resource:node-runtime.win32.x64");
       },
       "official App Resources V3 is missing host-server for macos-x64"},
      {"davinci bucket with bad path",
       [](Json& d) { slots(d)["app:resource:davinci"]["value"] = "davinci//x"; },
       "App Resources V3 bucket value must be a normalized relative path"},
  };
  run_document_rows(rows);
}

// Builds a compute slot around the given files and recomputes the digest over them. Even a list
// that breaks a rule has a matching digest, so a row fails for the rule it tests and not for the
// digest.
Json compute_entry(std::vector<std::tuple<std::string, std::uint64_t, std::string>> files) {
  std::vector<migration_download::ComputeBundleFileIntegrity> list;
  Json listed = Json::array();
  for (auto& [p, s, h] : files) {
    list.push_back({p, s, h});
    listed.push_back({{"path", p}, {"size", s}, {"sha256", h}});
  }
  // Taking the regular slot keeps the id, version and path consistent; only the files and their
  // digest are replaced.
  Json entry = test::resources::compute_slot("tasks", "1.0.0");
  entry["metadata"]["computeBundle"]["files"] = listed;
  entry["metadata"]["computeBundle"]["digest"] =
      crypto::sha256_hex(migration_download::compute_bundle_digest_input(list));
  return entry;
}

TEST_F(Legacy, ComputeBundleIntegrityTable) {
  const std::string h = std::string(64, 'a');
  const std::string order =
      "V3 computeBundle paths must be normalized, portable-unique, and sorted";
  using Files = std::vector<std::tuple<std::string, std::uint64_t, std::string>>;
  // In "case duplicate" the upper-case name sorts first by byte value, so the list is in order and
  // fails only because the two paths would be one file where case is ignored. "con" is a reserved
  // device name on Windows. The oversized rows are one byte above their limits: 2097152 + 1 for
  // the router and 16777216 + 1 for a script.
  const std::vector<std::tuple<const char*, Files, std::string>> rows = {
      {"valid", {{"task-router.json", 1, h}, {"tasks/a.cjs", 1, h}, {"tasks/b.cjs", 1, h}}, ""},
      {"one file", {{"task-router.json", 1, h}}, "V3 computeBundle must contain 2-4097 files"},
      {"router not first", {{"tasks/a.cjs", 1, h}, {"task-router.json", 1, h}}, order},
      {"unsorted",
       {{"task-router.json", 1, h}, {"tasks/b.cjs", 1, h}, {"tasks/a.cjs", 1, h}},
       order},
      {"case duplicate",
       {{"task-router.json", 1, h}, {"tasks/A.cjs", 1, h}, {"tasks/a.cjs", 1, h}},
       order},
      {"not cjs", {{"task-router.json", 1, h}, {"tasks/a.js", 1, h}}, order},
      {"reserved name", {{"task-router.json", 1, h}, {"tasks/con.cjs", 1, h}}, order},
      {"dot segment", {{"task-router.json", 1, h}, {"tasks/./a.cjs", 1, h}}, order},
      {"router above 2 MiB",
       {{"task-router.json", 2097153, h}, {"tasks/a.cjs", 1, h}},
       "V3 computeBundle file size or SHA-256 is invalid"},
      {"script above 16 MiB",
       {{"task-router.json", 1, h}, {"tasks/a.cjs", 16777217, h}},
       "V3 computeBundle file size or SHA-256 is invalid"},
      {"upper-case digest",
       {{"task-router.json", 1, std::string(64, 'A')}, {"tasks/a.cjs", 1, h}},
       "V3 computeBundle file size or SHA-256 is invalid"},
      {"size 0",
       {{"task-router.json", 0, h}, {"tasks/a.cjs", 1, h}},
       "V3 computeBundle file size or SHA-256 is invalid"},
  };
  for (const auto& [name, files, expected] : rows) {
    auto result = migration_download::compute_bundle_integrity(compute_entry(files));
    if (expected.empty()) {
      ASSERT_TRUE(result) << name << ": " << result.error().text;
      // The sum is 1 + 1 + 1 from the one row that passes. A new passing row has to add up to 3
      // too, or this check needs a column of its own.
      EXPECT_EQ(result->total_size, 3u);
    } else {
      ASSERT_FALSE(result) << name;
      EXPECT_EQ(result.error(), ResourceError::Manifest(expected)) << name;
    }
  }
  Json extra = test::resources::compute_slot("tasks", "1.0.0");
  // The bundle itself is intact; the additional key beside it is enough for a refusal.
  extra["metadata"]["other"] = 1;
  EXPECT_EQ(migration_download::compute_bundle_integrity(extra).error().text,
            "V3 compute metadata may contain only computeBundle");
  // "a" would have to be a file and a directory at once, so the two paths cannot both be written.
  // In the second pair "a" is merely a shared first letter, not a parent directory.
  EXPECT_FALSE(migration_download::compute_bundle_paths_are_non_overlapping({"a", "a/b.cjs"}));
  EXPECT_TRUE(migration_download::compute_bundle_paths_are_non_overlapping({"a.cjs", "ab/c.cjs"}));
}

TEST_F(Legacy, DocumentCheckRefusesOtherSchemaVersions) {
  // The check is on the JSON type as well as the value: 3.0 compares equal to 3 in this JSON
  // library, yet it is refused like the text "3".
  for (const Json& version : {Json(1), Json(4), Json("3"), Json(3.0)}) {
    Json doc = test::resources::valid_document();
    doc["schemaVersion"] = version;
    EXPECT_EQ(activation::verify_app_resource_document_with(doc, true).error(),
              ResourceError::Manifest("unsupported App Resource schemaVersion"))
        << version.dump();
  }
}

// Uses three shapes for a service: hostServer wraps it in "manifest", hostServerNative is an
// array, and computeRouter holds it directly. The services carry no signature, key id or minimum
// app version, so a reader has to fill these in.
Json schema2_document() {
  Json service = {{"version", "1.2.0"},
                  {"target", "macos-x64"},
                  {"architecture", "x64"},
                  {"url", "https://storage.kestro.example/h"},
                  {"size", 10},
                  {"sha256", std::string(64, 'b')}};
  Json second = service;
  second["target"] = "windows-x64";
  return Json{{"schemaVersion", 2},
              {"id", "app-resource_2024-05-01"},
              {"appResourceId", "app-resource_2024-05-01"},
              {"createdAt", "2024-05-01T00:00:00Z"},
              {"resources",
               {{"hostServer", {{"manifest", service}}},
                {"hostServerNative", Json::array({second, second})},
                {"computeRouter", service},
                {"computeTaskBundles", Json::array()}}}};
}

TEST_F(Legacy, SelectionReadsAnIdentifierASchema2DocumentLeavesOut) {
  Json official = schema2_document();
  official.erase("appResourceId");  // "id" alone names it
  // assigned differs from official by a version only, and named differs from assigned only by
  // having the identifier. Comparing the two selections therefore isolates the effect of
  // "appResourceId".
  Json assigned = official;
  assigned["resources"]["computeRouter"]["version"] = "1.2.1";
  Json named = assigned;
  named["appResourceId"] = "app-resource_2024-05-01";
  const Json signed_official = parse_legacy(legacy_signer().sign(official));
  // Neither names an "appResourceId": they do not differ by it, and the digest step (a V3 rule)
  // decides.
  auto both_missing = activation::select_effective_app_resource_v3(
      signed_official, parse_legacy(legacy_signer().sign(assigned)), false, std::nullopt);
  ASSERT_FALSE(both_missing);
  EXPECT_EQ(both_missing.error().kind, ResourceError::Kind::manifest);
  // A missing identifier and a present one count as different, so the selection ends before the
  // digest step and returns the official document.
  auto one_missing = activation::select_effective_app_resource_v3(
      signed_official, parse_legacy(legacy_signer().sign(named)), false, std::nullopt);
  ASSERT_TRUE(one_missing) << one_missing.error().text;
  EXPECT_EQ(one_missing->source, signature::AppResourceResolutionSource::Official);
}

TEST_F(Legacy, SignedSchema2DocumentsAndTheirManifests) {
  Json doc = parse_legacy(legacy_signer().sign(schema2_document()));
  auto id = activation::verify_app_resource_document_with(doc, true);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, "app-resource_2024-05-01");
  auto list = legacy_manifest::app_resource_v2_manifests(doc, true, legacy_signer().public_key());
  ASSERT_TRUE(list);
  // Four manifests: the router, the single host entry and the two array entries. The router comes
  // first although the document lists hostServer before it.
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[0].service, "compute-router");
  EXPECT_EQ((*list)[1].target, "macos-x64");  // the single hostServer entry first
  EXPECT_EQ((*list)[2].target, "windows-x64");
  EXPECT_EQ((*list)[1].signature, doc["signature"]);  // the document's own as fallback
  EXPECT_EQ((*list)[1].keyId, "core-app-resources-v3");
  EXPECT_EQ((*list)[1].minAppVersion, "0.0.0");
  EXPECT_TRUE((*list)[1].document_verified);

  // The key pair is the trusted one and the signature fits it; the key id alone causes the
  // refusal.
  Json other_key = parse_legacy(legacy_signer().sign(schema2_document(), "core-app-resources-v2"));
  EXPECT_EQ(activation::verify_app_resource_document_with(other_key, true).error(),
            ResourceError::Signature("packaged Vessa only trusts Core App Resources V3"));
  // The change is made after signing, so the old signature stays in place over different content.
  Json tampered = doc;
  tampered["resources"]["computeRouter"]["version"] = "1.2.1";
  EXPECT_EQ(activation::verify_app_resource_document_with(tampered, true).error().kind,
            ResourceError::Kind::signature);

  // This service has neither target nor architecture, and the manifest has to show the fallback
  // values "desktop" and "unknown".
  Json defaults = schema2_document();
  defaults["resources"] = {{"nodeSidecar",
                            {{"url", "https://s.example/x"},
                             {"version", "1.0.0"},
                             {"size", 1},
                             {"sha256", std::string(64, 'c')}}}};
  auto d = legacy_manifest::app_resource_v2_manifests(parse_legacy(legacy_signer().sign(defaults)),
                                                      true, legacy_signer().public_key());
  ASSERT_TRUE(d) << d.error().text;
  EXPECT_EQ((*d)[0].target, "desktop");
  EXPECT_EQ((*d)[0].architecture, "unknown");

  Json no_url = defaults;
  // The url is removed before signing. Removing it afterwards would break the signature and hide
  // the error this case is about.
  no_url["resources"]["nodeSidecar"].erase("url");
  EXPECT_EQ(legacy_manifest::app_resource_v2_manifests(parse_legacy(legacy_signer().sign(no_url)),
                                                       true, legacy_signer().public_key())
                .error()
                .text,
            "url is required");
  // A document whose only content is an empty bundle list gives an error, not an empty list of
  // manifests.
  Json only_bundles = schema2_document();
  only_bundles["resources"] = {{"computeTaskBundles", Json::array()}};
  EXPECT_EQ(
      legacy_manifest::app_resource_v2_manifests(parse_legacy(legacy_signer().sign(only_bundles)),
                                                 true, legacy_signer().public_key())
          .error()
          .text,
      "app-resource-v2 has no native resources");
  // The same function also takes a V3 document. It yields 12 manifests: host, router and nested
  // sidecar for each of four targets.
  auto v3 = legacy_manifest::app_resource_v2_manifests(test::resources::valid_document(), true, "");
  ASSERT_TRUE(v3);
  EXPECT_EQ(v3->size(), 12u);
}

TEST_F(Legacy, DocumentIds) {
  const std::string unsafe = "app resource id contains unsafe characters";
  // The first two rows differ in how "id" is unusable: a number blocks the fallback to
  // "appResourceId", while an absent "id" allows it. The length limit lies between 256 and 257
  // characters. The prefix is matched exactly, so "AR_x" and "app_resource_x" are valid plain ids
  // but not signed ones. When both fields disagree, the plain reading takes "id" and the signed
  // one refuses.
  const std::vector<std::tuple<Json, std::string, std::string>> rows = {
      // document, id_from_document (or error), canonical signed id (or error)
      {Json{{"id", 5}, {"appResourceId", "ar_x"}}, "<none>", "signed app resource id is missing"},
      {Json{{"appResourceId", "ar_x"}}, "ar_x", "ar_x"},
      {Json{{"id", std::string(256, 'a')}}, std::string(256, 'a'),
       "signed app resource id must use a trusted ar_ or app-resource_ prefix"},
      {Json{{"id", std::string(257, 'a')}}, unsafe, unsafe},
      {Json{{"id", ""}}, unsafe, unsafe},
      {Json{{"id", "ar_a/b"}}, unsafe, unsafe},
      {Json{{"id", "app_resource_x"}}, "app_resource_x",
       "signed app resource id must use a trusted ar_ or app-resource_ prefix"},
      {Json{{"id", "AR_x"}}, "AR_x",
       "signed app resource id must use a trusted ar_ or app-resource_ prefix"},
      {Json{{"id", "ar_a"}, {"appResourceId", "ar_b"}}, "ar_a",
       "signed app resource id fields do not match"},
  };
  for (const auto& [doc, plain, signed_id] : rows) {
    auto a = cache::app_resource_id_from_document(doc);
    if (a && *a) {
      EXPECT_EQ(**a, plain) << doc.dump();
    } else if (a) {
      EXPECT_EQ("<none>", plain) << doc.dump();
    } else {
      EXPECT_EQ(a.error().text, plain) << doc.dump();
    }
    auto b = cache::canonical_signed_app_resource_id(doc);
    EXPECT_EQ(b ? *b : b.error().text, signed_id) << doc.dump();
  }
}

TEST_F(Legacy, AccessorsBeforeAndAfterActivation) {
  EXPECT_FALSE(cache::cached_manifest_is_usable());
  EXPECT_FALSE(cache::current_app_resource_id()->has_value());
  EXPECT_EQ(cache::active_app_resource_native_manifests().error(),
            ResourceError::Manifest("no active App Resources V3 document is available"));
  // The callback returns true, so the refusal comes from the missing document.
  EXPECT_FALSE(cache::cached_native_services_ready([] { return true; }));

  ASSERT_TRUE(signature::activate_core_v3_document(
      test::resources::valid_document(), signature::AppResourceResolutionSource::Official));
  EXPECT_TRUE(cache::cached_manifest_is_usable());
  // The first star takes the value out of the result, the second out of the optional, which was
  // empty before the activation.
  EXPECT_EQ(**cache::current_app_resource_id(), "ar_2024-05-01_12-30_abc1234");
  EXPECT_EQ(cache::active_app_resource_native_manifests()->size(), 12u);
  auto additional =
      cache::additional_resources_from_document(**cache::verified_cached_app_resource_document());
  ASSERT_TRUE(additional);
  // The four Node runtimes. As in the legacy form, davinci is not counted among the additional
  // resources.
  EXPECT_EQ(additional->size(), 4u);
}

TEST_F(Legacy, ListLimitsOfTheAccessors) {
  // Makes n entries whose ids have pad characters, so the count and the byte size of a list can be
  // pushed over their limits separately.
  auto many = [](std::size_t n, std::size_t pad) {
    Json list = Json::array();
    for (std::size_t i = 0; i < n; ++i) list.push_back({{"id", std::string(pad, 'x')}});
    return list;
  };
  // The second column is for the aeft reader and the third for the additional resources; a list
  // meant for one leaves the other at "[]". Limits are tried on both sides, 64 and 65, then 4096
  // and 4097. Two entries of 1100000 characters stay far below the count limit but exceed 2097152
  // bytes. One row nests its list under "resources", where it is found as well.
  const std::vector<std::tuple<Json, std::string, std::string>> rows = {
      {Json{{"schemaVersion", 2}}, "[]", "[]"},
      {Json{{"aeft", many(64, 1)}}, "ok", "[]"},
      {Json{{"aeft", many(65, 1)}}, "aeft exceeds 64 platform artifacts", "[]"},
      {Json{{"aeft", Json::object()}}, "aeft must be an array", "[]"},
      {Json{{"resources", {{"additionalResources", many(4097, 1)}}}}, "[]",
       "additionalResources exceeds 4096 entries"},
      {Json{{"additionalResources", many(4096, 1)}}, "[]", "ok"},
      {Json{{"additionalResources", many(2, 1100000)}}, "[]",
       "additionalResources exceeds the 2 MiB metadata limit"},
      {Json{{"additionalResources", 1}}, "[]", "additionalResources must be an array"},
  };
  for (const auto& [doc, aeft, additional] : rows) {
    auto a = cache::aeft_resources_from_document(doc);
    auto b = cache::additional_resources_from_document(doc);
    auto describe = [](const ResourceResult<Json>& r) {
      if (!r) return r.error().text;
      return r->empty() ? std::string("[]") : std::string("ok");
    };
    EXPECT_EQ(describe(a), aeft);
    EXPECT_EQ(describe(b), additional);
  }
}

TEST_F(Legacy, CachedNativeServicesAreVerifiedFileByFile) {
  test::TempDir dir;
  // The override has to be in place before the first cache path is asked for, since it moves the
  // cache into the temporary directory. dir is declared first and so outlives it.
  base::env::ScopedOverride env("KESTRO_USER_DATA_DIR", dir.path().string());
  // Manifests whose digests are those of the files the test writes.
  Json doc = test::resources::valid_document();
  const std::string host = "host binary", router = "router binary", sidecar = "sidecar script";
  // h and r refer into doc, so the sizes and digests have to be written before the activation
  // below.
  auto& h = slots(doc)["app:resource:io.kestro.native.host-server.macos-x64"]["metadata"];
  h["size"] = host.size();
  h["sha256"] = crypto::sha256_hex(host);
  auto& r = slots(doc)["app:resource:io.kestro.native.compute-router.macos-x64"]["metadata"];
  r["size"] = router.size();
  r["sha256"] = crypto::sha256_hex(router);
  r["sidecar"]["size"] = sidecar.size();
  r["sidecar"]["sha256"] = crypto::sha256_hex(sidecar);
  ASSERT_TRUE(
      signature::activate_core_v3_document(doc, signature::AppResourceResolutionSource::Official));
  auto manifests = cache::active_app_resource_native_manifests();
  ASSERT_TRUE(manifests);
  auto services = compute_prepare::service_cache_directory();
  // An ofstream creates a file but not its directory, so the writes below depend on this call.
  std::filesystem::create_directories(services);
  EXPECT_EQ(cache::cached_artifact_path((*manifests)[4]).filename(),
            "compute-router-1.3.0-macos-x64");
  EXPECT_EQ(cache::cached_artifact_path((*manifests)[5]).filename(),
            "node-sidecar-1.3.0-macos-x64.cjs");
  auto plus = (*manifests)[3];
  // The plus sign and the slash both become underscores. A slash kept as it is would turn the file
  // name into a path with a subdirectory.
  plus.version = "1.2.0+b/1";
  EXPECT_EQ(cache::cached_artifact_path(plus).filename(), "host-server-1.2.0_b_1-macos-x64");

  auto write = [&](const ResourceManifest& m, const std::string& content) {
    std::ofstream(cache::cached_artifact_path(m), std::ios::binary) << content;
  };
  // Indexes 3, 4 and 5 are the host, router and sidecar for macos-x64. Files of other targets are
  // not written, and the services still count as ready once these three are present.
  write((*manifests)[3], host);
  write((*manifests)[4], router);
  EXPECT_FALSE(cache::cached_native_services_ready([] { return true; }));  // no sidecar yet
  write((*manifests)[5], sidecar);
  EXPECT_TRUE(cache::cached_native_services_ready([] { return true; }));
  // The files are unchanged; the callback alone turns the answer to false.
  EXPECT_FALSE(cache::cached_native_services_ready([] { return false; }));
  // The new text is as long as the old one, 13 bytes, so the size check passes and only the digest
  // can reveal the change.
  write((*manifests)[4], "router binarX");
  EXPECT_FALSE(cache::cached_native_services_ready([] { return true; }));
  EXPECT_EQ(artifact::verify_artifact_file(cache::cached_artifact_path((*manifests)[4]),
                                           router.size(), std::string(64, 'F'))
                .error()
                .kind,
            ResourceError::Kind::checksum_mismatch);
  // The digest "x" is wrong too, but the error speaks of sizes, 3 against 13: the length is
  // compared before the content is hashed.
  EXPECT_EQ(
      artifact::verify_artifact_file(cache::cached_artifact_path((*manifests)[4]), 3, "x").error(),
      ResourceError::ChecksumMismatch("size:3", fmt::format("size:{}", router.size())));
  // A directory in a cached file's place is a size mismatch with its metadata length.
  auto folder = services / "folder";
  std::filesystem::create_directory(folder);
  // The length of a directory depends on the file system, so it is read with stat instead of being
  // written as a fixed number.
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(artifact::verify_artifact_file(folder, 3, "x").error(),
            ResourceError::ChecksumMismatch("size:3", fmt::format("size:{}", st.st_size)));
}

TEST_F(Legacy, RemoteAndFrontUrls) {
  // A slash is added when the path does not end in one. In the localhost row the path already
  // does, so query and fragment stay untouched. The long URL has 18 + 4080 = 4098 characters,
  // above the limit of 4096.
  const std::vector<std::tuple<std::string, std::string>> rows = {
      {"https://app.kestro.example", "https://app.kestro.example/"},
      {"https://app.kestro.example/io.kestro", "https://app.kestro.example/io.kestro/"},
      {"http://localhost:3000/app/?q=1#x", "http://localhost:3000/app/?q=1#x"},
      {"https://user@app.kestro.example/", "FRONT_URL must be an HTTP(S) URL without credentials"},
      {"ftp://app.kestro.example/", "FRONT_URL must be an HTTP(S) URL without credentials"},
      {"https://a.example/" + std::string(4080, 'a'), "FRONT_URL exceeds 4096 characters"},
  };
  for (const auto& [input, expected] : rows) {
    auto out = cache::normalize_front_base_url(input);
    EXPECT_EQ(out ? *out : out.error().text, expected) << input;
  }
  // Only the start of the text is compared; the rest is the detail of why parsing failed and may
  // change with the parser.
  EXPECT_TRUE(cache::validate_dev_remote_url("API_URL", "no url")
                  .error()
                  .text.starts_with("API_URL is invalid: "));
}

TEST_F(Legacy, BoundedJsonFiles) {
  test::TempDir dir;
  // The two quotes count towards the size: 2097150 + 2 is exactly 2 MiB and passes, and one more
  // character is refused.
  auto exact = dir.write("exact.json", "\"" + std::string(2097150, 'a') + "\"");
  EXPECT_TRUE(cache::read_bounded_json_file(exact));
  auto over = dir.write("over.json", "\"" + std::string(2097151, 'a') + "\"");
  EXPECT_EQ(
      cache::read_bounded_json_file(over).error(),
      ResourceError::Manifest(fmt::format("{} exceeds the 2 MiB metadata limit", over.string())));
  // A file that cannot be read is an io error, while one that is read but does not parse is a
  // manifest error, so callers can tell the two apart.
  EXPECT_EQ(cache::read_bounded_json_file(dir / "missing.json").error().kind,
            ResourceError::Kind::io);
  EXPECT_EQ(cache::read_bounded_json_file(dir.write("bad.json", "{")).error().kind,
            ResourceError::Kind::manifest);
}

}  // namespace
}  // namespace vessa::resources
