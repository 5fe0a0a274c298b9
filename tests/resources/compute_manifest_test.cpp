/*
 * Checks how a compute task bundle manifest is read from JSON, validated, matched against an app
 * version and verified by signature, first alone and then inside a signed schema-2 document. Most
 * tests start from one well-formed record and change a single field, so the error can be traced to
 * that change. Where a case breaks two rules at once, the expected error fixes which rule is
 * checked first. Reading alone leaves a manifest unmarked, and only the document reader sets the
 * flag that packaged validation asks for.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/crypto.hpp"
#include "resources/compute_manifest.hpp"
#include "resources/fixture.hpp"

namespace vessa::resources {
namespace {
using test::resources::NodeSigner;

// Well formed in each field, but the signature is just 64 bytes of 0x01. It satisfies the format
// check in validate() and does not hold when verified, which the forged case at the end relies on.
Json manifest_json() {
  return Json{{"url", "https://storage.kestro.example/bundles/render-1.2.0.zip"},
              {"version", "1.2.0"},
              {"target", "any"},
              {"architecture", "any"},
              {"size", 4096},
              {"sha256", std::string(64, 'a')},
              {"signature", crypto::base64_encode(std::string(64, '\x01'))},
              {"keyId", "core-app-resources-v3"},
              {"minAppVersion", "2.0.0"},
              {"maxAppVersion", "3.0.0"},
              {"scope", "render"},
              {"bundleFormat", "task-router-zip-v1"}};
}

// Records a failure without stopping the test and then returns an empty manifest, so callers never
// dereference a failed result.
ComputeTaskBundleManifest read(const Json& value) {
  auto m = ComputeTaskBundleManifest::from_json(value);
  EXPECT_TRUE(m) << m.error().text;
  return m.value_or(ComputeTaskBundleManifest{});
}

TEST(ComputeTaskBundleManifest, ReadsObjectAndArrayFormsAndRefusesOtherShapes) {
  Json object = manifest_json();
  // Members that the reader does not know are ignored, not refused.
  object["unknown"] = 1;
  ComputeTaskBundleManifest from_object = read(object);
  EXPECT_EQ(from_object.scope, "render");
  EXPECT_EQ(from_object.size, 4096u);
  EXPECT_EQ(from_object.maxAppVersion, std::optional<std::string>("3.0.0"));
  EXPECT_FALSE(from_object.document_signed);

  Json array = Json::array();
  // The array form carries no names, so position alone assigns each value. This order is part of
  // the format: swapping two strings here would still parse but fill the wrong fields.
  for (const char* name :
       {"url", "version", "target", "architecture", "size", "sha256", "signature", "keyId",
        "minAppVersion", "maxAppVersion", "scope", "bundleFormat"}) {
    array.push_back(manifest_json()[name]);
  }
  EXPECT_EQ(read(array), from_object);

  Json null_max = manifest_json();
  // An explicit null reads the same as an absent maximum: no upper bound.
  null_max["maxAppVersion"] = nullptr;
  EXPECT_EQ(read(null_max).maxAppVersion, std::nullopt);

  Json missing = manifest_json();
  missing.erase("scope");
  Json wrong_type = manifest_json();
  wrong_type["size"] = "4096";
  Json negative = manifest_json();
  // The size is unsigned, so -1 has to be refused, not wrapped round to a huge number.
  negative["size"] = -1;
  Json short_array = array;
  // Leaves 11 of the 12 values by dropping bundleFormat, the last one. A short array is an error
  // and is not filled up with defaults.
  short_array.erase(short_array.size() - 1);
  for (const Json& bad : {missing, wrong_type, negative, short_array, Json("text"), Json(3)}) {
    auto m = ComputeTaskBundleManifest::from_json(bad);
    ASSERT_FALSE(m) << bad.dump();
    EXPECT_EQ(m.error().kind, ResourceError::Kind::manifest);
  }
}

// One change to the valid manifest and the outcome it must have. The change has to keep the JSON
// types, because the record is parsed before it is validated.
struct ValidateRow {
  const char* label;
  std::function<void(Json&)> mutate;
  std::optional<ResourceError> want;  // none: passes; an empty text: any text of that kind
};

TEST(ComputeTaskBundleManifest, ValidateChecksTheFieldRulesInOrder) {
  auto m = [](const char* t) { return ResourceError::Manifest(t); };
  auto s = [](const char* t) { return ResourceError::Signature(t); };
  const std::optional<ResourceError> pass;
  // Limits are tested on both sides: 536,870,912 bytes pass and one more fails, and a maximum
  // equal to the minimum passes while 1.9.9 below 2.0.0 fails. The blank URL is an ideographic
  // space, so trimming must know more than ASCII blanks.
  const std::vector<ValidateRow> rows = {
      {"valid", [](Json&) {}, pass},
      {"blank version wins over a platform target",
       [](Json& j) {
         // Breaks two rules on purpose. The version message is expected, so blank fields are
         // looked at before the platform.
         j["version"] = "   ";
         j["target"] = "darwin";
       },
       m("version is required")},
      {"blank url", [](Json& j) { j["url"] = "\u3000"; }, m("url is required")},
      {"blank scope", [](Json& j) { j["scope"] = ""; }, m("scope is required")},
      {"capital Any", [](Json& j) { j["target"] = "Any"; },
       m("compute task bundles must be platform independent")},
      {"architecture", [](Json& j) { j["architecture"] = "x64"; },
       m("compute task bundles must be platform independent")},
      {"format", [](Json& j) { j["bundleFormat"] = "zip"; },
       m("unsupported compute task bundle format")},
      {"scope with a slash", [](Json& j) { j["scope"] = "a/b"; },
       m("compute task bundle scope contains unsafe characters")},
      {"size 0", [](Json& j) { j["size"] = 0; },
       m("compute task bundle size or sha256 is invalid")},
      {"size 512 MiB passes", [](Json& j) { j["size"] = 536'870'912; }, pass},
      {"size above 512 MiB", [](Json& j) { j["size"] = 536'870'913; },
       m("compute task bundle size or sha256 is invalid")},
      {"upper-case sha256 passes", [](Json& j) { j["sha256"] = std::string(64, 'F'); }, pass},
      {"short sha256", [](Json& j) { j["sha256"] = std::string(63, 'a'); },
       m("compute task bundle size or sha256 is invalid")},
      {"signature not Base64", [](Json& j) { j["signature"] = "@@@@"; }, s("")},
      {"signature of 63 bytes",
       [](Json& j) { j["signature"] = crypto::base64_encode(std::string(63, 'x')); },
       s("compute task bundle signature or keyId is invalid")},
      {"signature of 65 bytes",
       [](Json& j) { j["signature"] = crypto::base64_encode(std::string(65, 'x')); },
       s("compute task bundle signature or keyId is invalid")},
      {"keyId with a slash", [](Json& j) { j["keyId"] = "core/v3"; },
       s("compute task bundle signature or keyId is invalid")},
      {"plain http", [](Json& j) { j["url"] = "http://storage.kestro.example/a.zip"; },
       m("packaged resource downloads require HTTPS")},
      {"private address", [](Json& j) { j["url"] = "https://10.0.0.1/a.zip"; },
       m("resource URL cannot target a local or private address")},
      {"bad minAppVersion", [](Json& j) { j["minAppVersion"] = "2.0"; }, m("")},
      {"leading v passes", [](Json& j) { j["version"] = "v1.2.3"; }, pass},
      {"max below min", [](Json& j) { j["maxAppVersion"] = "1.9.9"; },
       m("maxAppVersion must be greater than or equal to minAppVersion")},
      {"max equal to min passes", [](Json& j) { j["maxAppVersion"] = "2.0.0"; }, pass},
  };
  for (const auto& row : rows) {
    // A fresh copy for each row keeps one row's change out of the next.
    Json j = manifest_json();
    row.mutate(j);
    ComputeTaskBundleManifest manifest = read(j);
    // Reading leaves this flag unset, and validate(true) refuses such a manifest. Without this
    // line even the valid rows would fail.
    manifest.document_signed = true;
    auto result = manifest.validate(true);
    if (!row.want) {
      EXPECT_TRUE(result) << row.label << ": " << result.error().text;
      continue;
    }
    ASSERT_FALSE(result) << row.label;
    EXPECT_EQ(result.error().kind, row.want->kind) << row.label;
    // Rows with an empty text fix only the kind of error and require that some message is present.
    if (row.want->text.empty()) {
      EXPECT_FALSE(result.error().text.empty()) << row.label;
    } else {
      EXPECT_EQ(result.error().text, row.want->text) << row.label;
    }
  }
}

TEST(ComputeTaskBundleManifest, PackagedValidationDemandsTheDocumentSignatureLast) {
  ComputeTaskBundleManifest manifest = read(manifest_json());
  // The unsigned flag matters only in packaged mode: the same manifest passes with false and is
  // refused with true.
  EXPECT_TRUE(manifest.validate(false));
  EXPECT_EQ(manifest.validate(true).error(),
            ResourceError::Signature("compute task bundle metadata was not document-signed"));
  // Every other rule is checked before the flag.
  manifest.target = "darwin";
  // The flag is still unset, so two rules are broken here and the platform error is the one
  // reported.
  EXPECT_EQ(manifest.validate(true).error().text,
            "compute task bundles must be platform independent");
}

TEST(ComputeTaskBundleManifest, AppVersionWindowIsInclusive) {
  struct Row {
    const char *app, *min;
    std::optional<std::string> max;
    const char* want;
  };
  // The first row meets both bounds exactly and passes. A pre-release sorts before its release, so
  // 2.4.0-beta.1 does not reach 2.4.0. A bound written as v2.4.0 is compared like 2.4.0 but quoted
  // in the message as written.
  const std::vector<Row> rows = {
      {"2.4.0", "2.4.0", "2.4.0", ""},
      {"2.4.0", "2.5.0", std::nullopt, "compute task bundle render requires app version >= 2.5.0"},
      {"2.4.0-beta.1", "2.4.0", std::nullopt,
       "compute task bundle render requires app version >= 2.4.0"},
      {"2.4.1", "2.0.0", "v2.4.0", "compute task bundle render requires app version <= v2.4.0"},
      {"2.4.0", "2.0.0", std::nullopt, ""},
  };
  for (const auto& row : rows) {
    ComputeTaskBundleManifest manifest = read(manifest_json());
    manifest.minAppVersion = row.min;
    manifest.maxAppVersion = row.max;
    auto result = manifest.ensure_app_compatible(row.app);
    if (std::string(row.want).empty()) {
      EXPECT_TRUE(result) << row.app << " " << result.error().text;
    } else {
      ASSERT_FALSE(result) << row.app;
      EXPECT_EQ(result.error(), ResourceError::Manifest(row.want)) << row.app;
    }
  }
  ComputeTaskBundleManifest manifest = read(manifest_json());
  // Finding the text at position 0 is a prefix test, so what follows the quoted version in the
  // message is left open.
  EXPECT_EQ(
      manifest.ensure_app_compatible("two").error().text.rfind("invalid semantic version two", 0),
      0u);
}

// Both members are removed before signing because the signed text does not include them; sign()
// then supplies real ones. The default argument is built anew for each call.
Json signed_manifest(const NodeSigner& signer, Json manifest = manifest_json()) {
  manifest.erase("signature");
  manifest.erase("keyId");
  return Json::parse(signer.sign(manifest, "core-app-resources-v3"));
}

TEST(ComputeTaskBundleManifest, SignatureCoversTheRecordWithoutSignatureAndKeyId) {
  NodeSigner signer;
  Json signed_json = signed_manifest(signer);
  ComputeTaskBundleManifest manifest = read(signed_json);
  EXPECT_TRUE(manifest.verify_signature(signer.public_key()));

  // The key id is not signed, and unknown members are not part of the signed text.
  Json relabelled = signed_json;
  // The key comes from the caller, not from a lookup by keyId, so a changed label does not disturb
  // the verification.
  relabelled["keyId"] = "another-key";
  relabelled["extra"] = "ignored";
  EXPECT_TRUE(read(relabelled).verify_signature(signer.public_key()));

  Json changed = signed_json;
  // A size changed from 4096 to 4097 is enough, since it is part of the signed text.
  changed["size"] = 4097;
  auto refused = read(changed).verify_signature(signer.public_key());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ResourceError::Kind::signature);

  NodeSigner other;
  EXPECT_FALSE(manifest.verify_signature(other.public_key()));
  // A key of the wrong length gives an ordinary signature error, the same kind as a signature that
  // does not match.
  EXPECT_EQ(manifest.verify_signature(std::string(31, 'k')).error().kind,
            ResourceError::Kind::signature);
}

Json schema2_document(const NodeSigner& signer, const std::vector<Json>& bundles) {
  // Starts as an array so that no bundles gives [] and reaches the count check. A default Json
  // would stay null and be refused as not being an array.
  Json list = Json::array();
  for (const auto& b : bundles) list.push_back(b);
  Json document{{"schemaVersion", 2},
                {"id", "ar_2024-05-01_bundles"},
                {"resources", {{"computeTaskBundles", list}}}};
  return Json::parse(signer.sign(document));
}

TEST(ComputeTaskBundleManifests, ReadsSignedListsAndRefusesBadOnes) {
  NodeSigner signer;
  // The same signer is used for the records and for the document around them, because one public
  // key verifies both.
  Json render = signed_manifest(signer);
  Json other_json = manifest_json();
  other_json["scope"] = "export";
  Json exporter = Json{{"manifest", signed_manifest(signer, other_json)}};

  auto list = legacy_manifest::compute_task_bundle_manifests(
      schema2_document(signer, {render, exporter}), signer.public_key());
  ASSERT_TRUE(list) << list.error().text;
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].scope, "render");
  EXPECT_EQ((*list)[1].scope, "export");
  // Set by the document reader, in contrast to from_json, which leaves it false.
  EXPECT_TRUE((*list)[1].document_signed);

  auto text_of = [&](const Json& document) {
    auto r = legacy_manifest::compute_task_bundle_manifests(document, signer.public_key());
    return r ? std::string("ok") : r.error().text;
  };
  EXPECT_EQ(text_of(schema2_document(signer, {render, render})),
            "duplicate compute task bundle scope render");
  EXPECT_EQ(text_of(schema2_document(signer, {})), "computeTaskBundles must contain 1-128 entries");
  // The 129 entries also repeat one scope, so the expected text shows that the count is checked
  // before duplicates.
  EXPECT_EQ(text_of(schema2_document(signer, std::vector<Json>(129, render))),
            "computeTaskBundles must contain 1-128 entries");
  EXPECT_EQ(text_of(schema2_document(signer, std::vector<Json>(1, render))), "ok");

  Json v3 = schema2_document(signer, {render});
  // Changed after signing, so the document's signature no longer fits either. The version message
  // is expected, so the schema is checked before the signature.
  v3["schemaVersion"] = 3;
  EXPECT_EQ(text_of(v3), "unsupported app-resource-v2 schemaVersion");
  Json tampered = schema2_document(signer, {render});
  tampered["resources"]["computeTaskBundles"][0]["size"] = 1;
  auto refused = legacy_manifest::compute_task_bundle_manifests(tampered, signer.public_key());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ResourceError::Kind::signature);
  // This document and the next are properly signed despite their faulty content, so the error
  // comes from the content and not from the signature.
  Json not_array = Json::parse(signer.sign(
      Json{{"schemaVersion", 2}, {"id", "ar_x"}, {"resources", {{"computeTaskBundles", 1}}}}));
  EXPECT_EQ(text_of(not_array), "computeTaskBundles must be an array");
  Json none = Json::parse(
      signer.sign(Json{{"schemaVersion", 2}, {"id", "ar_x"}, {"resources", Json::object()}}));
  EXPECT_EQ(text_of(none), "app-resource-v2 has no computeTaskBundles");

  // A manifest whose own signature does not hold fails even inside a signed document.
  Json forged = manifest_json();
  // Keeps the placeholder signature of the base record, while the document around it is signed
  // correctly. The outer signature therefore does not vouch for the entries: each record has to
  // verify by itself.
  forged["scope"] = "forged";
  auto forged_list = legacy_manifest::compute_task_bundle_manifests(
      schema2_document(signer, {forged}), signer.public_key());
  ASSERT_FALSE(forged_list);
  EXPECT_EQ(forged_list.error().kind, ResourceError::Kind::signature);
}

}  // namespace
}  // namespace vessa::resources
