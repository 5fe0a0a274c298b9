// The V3 document's validation, slot names, storage origin and artifact URLs.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "resources/activation.hpp"
#include "resources/fixture.hpp"
#include "resources/v3_schema.hpp"

namespace vessa::resources {
namespace {

using test::resources::Json;
using test::resources::slots;
using test::resources::valid_document;

class SchemaTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each TEST_F, so these settings are in place before
  // a test body starts and are dropped after it ends.
  ScopedSettings scoped{test::resources::test_settings()};
};

// Runs the activation entry point instead of calling the schema validator directly. On success the
// result carries the document's id, so both fixture documents have to hold the same appResourceId
// for the comparison to pass.
TEST_F(SchemaTest, BothLayoutsPassTheWholeDocumentCheck) {
  for (const Json& doc : {valid_document(), test::resources::bundle_document()}) {
    auto id = activation::verify_app_resource_document_with(doc, true);
    // ASSERT leaves the test at once, which keeps the next line from dereferencing a result that
    // holds an error.
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(*id, "ar_2024-05-01_12-30_abc1234");
  }
}

// One case of the validation table: an edit applied to a fresh valid document, and the exact text
// the validator must then report.
struct Row {
  const char* name;
  // Takes the document by reference so that a row can replace it whole, as "empty object" does,
  // and not only edit members.
  std::function<void(Json&)> mutate;
  std::string expected;  // carried text; empty = accepted
};

// Since the validator stops at its first failure, the rows also pin the order of the rules. An
// empty object lacks an id and resources too, yet gets the top-level message, and a bad id is
// reported ahead of a bad createdAt. Reordering the checks changes which text callers see.
TEST_F(SchemaTest, ValidationReportsTheFirstFailingRuleInOrder) {
  // One text covers both a wrong member set and a wrong schemaVersion. The version has to be
  // stored as an integer: 3.0 equals 3 in value but is held as a double, and it is refused.
  const std::string top = "App Resources V3 has an invalid top-level contract";
  const std::string id_pattern = "App Resources V3 id must match ar_YYYY-MM-DD_HH-MM_<7hex>";
  const std::string created = "App Resources V3 createdAt is invalid";
  const std::string source = "App Resources V3 source is invalid";
  // Limits are tested from both sides. "T" plus 63 digits makes 64 bytes and passes, one more
  // digit makes 65 and fails. Hex case depends on the field: the id refuses ABC1234, while
  // commitSha accepts forty capital F. The source members are optional, so an empty source object
  // passes, but a member outside the known pair does not.
  const std::vector<Row> rows = {
      {"valid", [](Json&) {}, ""},
      {"empty object", [](Json& d) { d = Json::object(); }, top},
      {"extra top-level member", [](Json& d) { d["signature"] = "x"; }, top},
      {"schemaVersion as 3.0", [](Json& d) { d["schemaVersion"] = 3.0; }, top},
      {"schemaVersion as text", [](Json& d) { d["schemaVersion"] = "3"; }, top},
      {"schemaVersion negative", [](Json& d) { d["schemaVersion"] = -3; }, top},
      {"schemaVersion missing", [](Json& d) { d.erase("schemaVersion"); }, top},
      {"schemaVersion 2", [](Json& d) { d["schemaVersion"] = 2; }, top},
      {"id missing", [](Json& d) { d.erase("appResourceId"); }, "App Resources V3 id is missing"},
      {"id a number", [](Json& d) { d["appResourceId"] = 5; }, "App Resources V3 id is missing"},
      {"id upper-case hex", [](Json& d) { d["appResourceId"] = "ar_2024-05-01_12-30_ABC1234"; },
       id_pattern},
      {"id eight hex", [](Json& d) { d["appResourceId"] = "ar_2024-05-01_12-30_abc12345"; },
       id_pattern},
      {"id trailing line break",
       [](Json& d) { d["appResourceId"] = "ar_2024-05-01_12-30_abc1234\n"; }, id_pattern},
      {"id and createdAt both bad: id wins",
       [](Json& d) {
         // Both values break their own rule, so the expected text shows which check runs first.
         // The createdAt value has a small t but no capital T.
         d["appResourceId"] = "ar_bad";
         d["createdAt"] = "no letter";
       },
       id_pattern},
      {"createdAt without T", [](Json& d) { d["createdAt"] = "2024-05-01 12:30"; }, created},
      {"createdAt 65 bytes", [](Json& d) { d["createdAt"] = "T" + std::string(64, '1'); }, created},
      {"createdAt 64 bytes", [](Json& d) { d["createdAt"] = "T" + std::string(63, '1'); }, ""},
      {"createdAt trailing space", [](Json& d) { d["createdAt"] = "2024-05-01T12:30 "; }, created},
      {"createdAt trailing no-break space",
       [](Json& d) { d["createdAt"] = "2024-05-01T12:30\u00a0"; }, created},
      {"createdAt only T", [](Json& d) { d["createdAt"] = "T"; }, ""},
      {"source empty", [](Json& d) { d["source"] = Json::object(); }, ""},
      {"source not an object", [](Json& d) { d["source"] = "x"; }, source},
      {"commitSha 5 hex", [](Json& d) { d["source"]["commitSha"] = "abcde"; }, source},
      {"commitSha 41 hex", [](Json& d) { d["source"]["commitSha"] = std::string(41, 'a'); },
       source},
      {"commitSha 40 upper hex", [](Json& d) { d["source"]["commitSha"] = std::string(40, 'F'); },
       ""},
      {"workflowRunId leading space", [](Json& d) { d["source"]["workflowRunId"] = " 1"; }, source},
      {"workflowRunId letters", [](Json& d) { d["source"]["workflowRunId"] = "run-a"; }, ""},
      {"source third member", [](Json& d) { d["source"]["branch"] = "main"; }, source},
      {"resources missing", [](Json& d) { d.erase("resources"); },
       "App Resources V3 resources are missing"},
      {"resources an array", [](Json& d) { d["resources"] = Json::array(); },
       "App Resources V3 resources are missing"},
      {"resources empty", [](Json& d) { d["resources"] = Json::object(); },
       "official App Resources V3 is missing required slot app:front"},
      {"slot with empty suffix", [](Json& d) { slots(d)["app:resource:"] = Json::object(); },
       "App Resources V3 slot app:resource: is invalid"},
      {"compute slot suffix with space",
       [](Json& d) { slots(d)["runtime:compute:a b"] = Json::object(); },
       "App Resources V3 slot runtime:compute:a b is invalid"},
      {"app:frontend", [](Json& d) { slots(d)["app:frontend"] = Json::object(); },
       "App Resources V3 slot app:frontend is invalid"},
      {"slot not an object", [](Json& d) { slots(d)["app:front"] = "https://x"; },
       "App Resources V3 slot app:front is not an object"},
      {"slot names another slot", [](Json& d) { slots(d)["app:front"]["slot"] = "app:onboarding"; },
       "App Resources V3 slot app:front has an invalid artifact"},
      {"artifact sixth member", [](Json& d) { slots(d)["app:front"]["extra"] = 1; },
       "App Resources V3 slot app:front has an invalid artifact"},
      {"artifact type file", [](Json& d) { slots(d)["app:front"]["type"] = "file"; },
       "App Resources V3 slot app:front has an invalid artifact"},
      {"artifact version blank", [](Json& d) { slots(d)["app:front"]["version"] = " "; },
       "App Resources V3 slot app:front has an invalid artifact"},
      {"artifact value padded", [](Json& d) { slots(d)["app:api"]["value"] = " https://a.b/"; },
       "App Resources V3 slot app:api has an invalid artifact"},
      {"artifact metadata array", [](Json& d) { slots(d)["app:api"]["metadata"] = Json::array(); },
       "App Resources V3 slot app:api has an invalid artifact"},
      {"first failing slot in key order",
       [](Json& d) {
         // The later key is broken first here, yet app:api is the one reported: slots are visited
         // in key order, not in the order they were edited.
         slots(d)["app:updater"]["extra"] = 1;
         slots(d)["app:api"]["extra"] = 1;
       },
       "App Resources V3 slot app:api has an invalid artifact"},
      {"required slot missing", [](Json& d) { slots(d).erase("app:resource:davinci"); },
       "official App Resources V3 is missing required slot app:resource:davinci"},
      {"first required slot in listed order",
       [](Json& d) {
         // The required slots are searched in a fixed list that is not alphabetical. With no
         // resources at all the report names app:front, although adobe:ppro is required as well
         // and sorts before it. Of the two slots erased here, adobe:ppro stands earlier in that
         // list.
         slots(d).erase("feature:api");
         slots(d).erase("adobe:ppro");
       },
       "official App Resources V3 is missing required slot adobe:ppro"},
      {"core:api as bucket", [](Json& d) { slots(d)["core:api"]["type"] = "bucket"; },
       "official App Resources V3 deployment-owned slot core:api must be a URL artifact"},
      {"storage origin as bucket",
       [](Json& d) { slots(d)["app:storage-origin"]["type"] = "bucket"; },
       "official App Resources V3 deployment-owned slot app:storage-origin must be a URL artifact"},
  };
  for (const auto& row : rows) {
    // A new document for each row keeps one row's damage from reaching the next.
    Json doc = valid_document();
    row.mutate(doc);
    auto result = v3_schema::validate_app_resource_v3_manifest(doc);
    if (row.expected.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(result) << row.name << ": " << result.error().text;
    } else {
      // A wrongly accepted document ends the whole test, because error() below needs a result that
      // failed.
      ASSERT_FALSE(result) << row.name;
      // Compares with a complete Manifest error, not just the text, so the error kind is part of
      // the expectation.
      EXPECT_EQ(result.error(), ResourceError::Manifest(row.expected)) << row.name;
    }
  }
  // A root that is no object has its own message, distinct from the top-level contract text that
  // an empty object gets.
  EXPECT_EQ(v3_schema::validate_app_resource_v3_manifest(Json::array()).error().text,
            "App Resources V3 must be an object");
}

// Two sorts of name are valid: fixed names, matched whole and by case, and prefixes followed by a
// free suffix. That is why app:frontend fails although it begins with app:front. A suffix must not
// be empty or contain white space, including the wide space U+3000, and the adobe:aeft names take
// darwin or win32 but not linux.
TEST_F(SchemaTest, SlotNames) {
  const std::pair<const char*, bool> rows[] = {
      {"app:front", true},
      {"adobe:ppro", true},
      {"app:resource:davinci", true},
      {"runtime:compute:x", true},
      {"adobe:aeft:darwin:a", true},
      {"adobe:aeft:win32:a", true},
      {"adobe:aeft:linux:a", false},
      {"app:resource:", false},
      {"app:resource: ", false},
      {"app:resource:a\u3000b", false},
      {"app:frontend", false},
      {"APP:FRONT", false},
  };
  for (const auto& [name, valid] : rows) {
    EXPECT_EQ(v3_schema::valid_app_resource_v3_slot(name), valid) << name;
  }
}

// The path rules work on the parts between slashes: no part may be empty, "." or "..". A leading
// or trailing slash leaves an empty part, so "/a" and "a/" fail like "a//b". A part that merely
// starts with a dot, such as .hidden, is allowed. Backslash, "?", "#" and control characters,
// U+0085 among them, are refused anywhere.
TEST_F(SchemaTest, BucketPaths) {
  const std::pair<const char*, bool> rows[] = {
      {"a/b.zip", true}, {"a//b", false},    {"a/./b", false},    {"a/../b", false}, {"/a", false},
      {"a/", false},     {"a\\b", false},    {"a?b", false},      {"a#b", false},    {"", false},
      {"a\x7f", false},  {"a\u0085", false}, {".hidden/x", true},
  };
  for (const auto& [path, valid] : rows) {
    // The cast reduces the result to success or failure; the error text is checked once, after the
    // loop.
    EXPECT_EQ(static_cast<bool>(v3_schema::validate_v3_bucket_path(path)), valid) << path;
  }
  EXPECT_EQ(v3_schema::validate_v3_bucket_path("a//b").error().text,
            "App Resources V3 bucket value must be a normalized relative path");
}

// An origin is scheme, host and optional port. A path, user name, query or fragment is refused,
// and the flag decides whether plain http is refused too.
TEST_F(SchemaTest, StorageOrigin) {
  const std::string clean = "App Resources V3 storage origin must be a clean HTTPS origin";
  // The third field has two meanings: the normalized address for an accepted value, or the error
  // text for a refused one.
  const std::tuple<std::string, bool, std::string> rows[] = {
      {"https://storage.kestro.example", true, "https://storage.kestro.example/"},
      {"https://storage.kestro.example:8443/", true, "https://storage.kestro.example:8443/"},
      {"https://storage.kestro.example/bucket", true, clean},
      {"https://u@storage.kestro.example", true, clean},
      {"https://storage.kestro.example/?q", true, clean},
      {"https://storage.kestro.example/#f", true, clean},
      {"http://storage.kestro.example", true, clean},
      {"http://storage.kestro.example", false, "http://storage.kestro.example/"},
  };
  for (const auto& [value, https, expected] : rows) {
    Json doc = valid_document();
    slots(doc)["app:storage-origin"]["value"] = value;
    auto origin = v3_schema::app_resource_v3_storage_origin(doc, https);
    // Tells the two meanings apart by prefix. This works as long as no expected error text begins
    // with "http".
    if (expected.starts_with("http")) {
      ASSERT_TRUE(origin) << value << ": " << origin.error().text;
      // The accepted value comes back with a closing slash even if the slot had none, which gives
      // later relative paths a root to join to.
      EXPECT_EQ(origin->href(), expected);
    } else {
      ASSERT_FALSE(origin) << value;
      EXPECT_EQ(origin.error().text, expected) << value;
    }
  }
  // An unparsable value takes another branch from a parsed but unsuitable one. The parser's own
  // reason follows the colon, so only the start of the text is compared.
  Json doc = valid_document();
  slots(doc)["app:storage-origin"]["value"] = "not a url";
  EXPECT_TRUE(v3_schema::app_resource_v3_storage_origin(doc, true).error().text.starts_with(
      "App Resources V3 storage origin is invalid: "));
  // Reuses the document with the bad value; once the slot is gone the report changes from invalid
  // to missing.
  slots(doc).erase("app:storage-origin");
  EXPECT_EQ(v3_schema::app_resource_v3_storage_origin(doc, true).error().text,
            "App Resources V3 storage origin is missing");
}

// Bucket values are joined to the storage origin, url values stand alone, and other types are
// refused. Either way the outcome is an address in normalized form.
TEST_F(SchemaTest, ArtifactUrls) {
  auto origin = url::Url::parse("https://storage.kestro.example/");
  // The rows below dereference origin, so the test cannot go on without it.
  ASSERT_TRUE(origin);
  // Shared by three separate causes in the rows: a fragment, credentials, and http while the flag
  // demands HTTPS.
  const std::string https_only =
      "App Resources V3 artifact must resolve to an HTTPS URL without credentials or fragment";
  // The value http:evil.example/x passes the path rules, since its parts are "http:evil.example"
  // and "x", but the URL parser reads http: as a scheme and moves to another host. Only comparing
  // origins after the join catches it. In the url row with port 443, the host is lowered, the
  // default port dropped and a/../b reduced to b.
  const std::tuple<const char*, const char*, bool, std::string> rows[] = {
      {"bucket", "a/b.zip", true, "https://storage.kestro.example/a/b.zip"},
      {"bucket", "a%20b/c", true, "https://storage.kestro.example/a%20b/c"},
      {"bucket", "a//b", true, "App Resources V3 bucket value must be a normalized relative path"},
      {"bucket", "http:evil.example/x", true,
       "App Resources V3 bucket value changed storage origin"},
      {"url", "HTTPS://Files.Kestro.Example:443/a/../b?x=1", true,
       "https://files.kestro.example/b?x=1"},
      {"url", "https://files.kestro.example/a#frag", true, https_only},
      {"url", "https://user:pw@files.kestro.example/a", true, https_only},
      {"url", "http://files.kestro.example/a", true, https_only},
      {"url", "http://files.kestro.example/a", false, "http://files.kestro.example/a"},
      {"file", "x", true, "App Resources V3 artifact type is invalid"},
  };
  for (const auto& [type, value, https, expected] : rows) {
    auto url = v3_schema::app_resource_v3_value_url(type, value, *origin, https);
    // The same prefix test as for origins: an expected value starting with "http" means success.
    if (expected.starts_with("http")) {
      ASSERT_TRUE(url) << value << ": " << url.error().text;
      EXPECT_EQ(*url, expected);
    } else {
      ASSERT_FALSE(url) << value;
      EXPECT_EQ(url.error().text, expected) << value;
    }
  }
  EXPECT_TRUE(v3_schema::app_resource_v3_value_url("url", "nope", *origin, true)
                  .error()
                  .text.starts_with("App Resources V3 URL is invalid: "));
  // The artifact form reads type and value out of an object first, so an absent member gets its
  // own message, different from the one for an unknown type.
  EXPECT_EQ(
      v3_schema::app_resource_v3_artifact_url(Json{{"value", "a"}}, *origin, true).error().text,
      "App Resources V3 artifact type is missing");
  EXPECT_EQ(
      v3_schema::app_resource_v3_artifact_url(Json{{"type", "url"}}, *origin, true).error().text,
      "App Resources V3 artifact value is missing");
}

TEST_F(SchemaTest, SlotUrlAndSmallHelpers) {
  Json doc = valid_document();
  EXPECT_EQ(*activation::app_resource_v3_slot_url(doc, "adobe:ppro"),
            "https://storage.kestro.example/ppro/3.1.0/manager.zxp");
  // An absent slot is named in the error; a document without any resources, as in the next check,
  // fails earlier with a general text.
  EXPECT_EQ(activation::app_resource_v3_slot_url(doc, "app:missing").error().text,
            "App Resources V3 is missing app:missing");
  EXPECT_EQ(activation::app_resource_v3_slot_url(Json::object(), "app:front").error().text,
            "App Resources V3 resources are missing");
  // The id uses win32 where the target says windows, and the architecture comes from the second
  // argument: windows-arm64 with arm64 gives node-runtime.win32.arm64.
  EXPECT_EQ(*v3_schema::node_runtime_resource_id("windows-arm64", "arm64"),
            "node-runtime.win32.arm64");
  EXPECT_EQ(v3_schema::node_runtime_resource_id("linux-x64", "x64").error().text,
            "unsupported App Resources V3 native target linux-x64");
  // A value with white space at its edge counts as missing, although the member exists. The last
  // argument only supplies the first word of the message.
  EXPECT_EQ(v3_schema::required_v3_metadata_string(Json{{"file", " a"}}, "file", "node-sidecar")
                .error()
                .text,
            "node-sidecar file is missing");
  // The key list is an upper bound, not a required set: an object lacking "a" passes, while one
  // with an unlisted key fails. Callers must check required members themselves.
  EXPECT_TRUE(v3_schema::exact_object_keys(Json::object(), {"a"}));
  EXPECT_FALSE(v3_schema::exact_object_keys(Json{{"b", 1}}, {"a"}));
  // The text field holds the bare words, and message() puts a prefix for the error kind before
  // them. Tests comparing text therefore do not see these prefixes.
  EXPECT_EQ(ResourceError::Manifest("x").message(), "invalid resource manifest: x");
  EXPECT_EQ(ResourceError::Io("x").message(), "resource I/O error: x");
  EXPECT_EQ(ResourceError::Signature("x").message(), "resource signature error: x");
  EXPECT_EQ(ResourceError::ChecksumMismatch("a", "b").message(),
            "resource checksum mismatch: expected a, got b");
}

}  // namespace
}  // namespace vessa::resources
