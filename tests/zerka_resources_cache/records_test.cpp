/*
 * Checks how JSON input becomes the cache's request and lease records, and the exact text of each
 * refusal. A record can be given as an object with named fields or as an array in field order, and
 * both must read alike. The refusals go through one helper that picks the reader by the record's
 * name, so a single table covers all five readers.
 */
#include "zerka_resources_cache/records.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace zrc = vessa::zerka_resources_cache;
using nlohmann::json;

namespace {

// Reads `input` as `record` and gives the error text, or "" with the read fields written out
// as the object form (so both forms can be compared with one expectation).
std::string read(const std::string& record, const json& input) {
  // The readers answer different result types, hence the generic parameter. A successful read
  // gives "", which matches no row, since every expected text begins with "error: ".
  auto text = [](auto result) -> std::string {
    if (!result) return "error: " + result.error();
    return "";
  };
  if (record == "DocumentReadyRequest") return text(zrc::read_document_ready_request(input));
  if (record == "DocumentLease") return text(zrc::read_document_lease(input));
  if (record == "Capability") return text(zrc::read_capability(input));
  if (record == "BindRequest") return text(zrc::read_bind_request(input));
  // Any name not matched above is read as a CacheRequest, so a misspelt record name in a row ends
  // up here.
  return text(zrc::read_cache_request(input));
}

}  // namespace

TEST(CacheRecords, ObjectAndArrayFormsReadTheSameFields) {
  auto object =
      zrc::read_cache_request(json{{"capability", "cap"}, {"epoch", 3}, {"appResourceId", "ar_1"}});
  auto array = zrc::read_cache_request(json::array({"cap", 3, "ar_1"}));
  ASSERT_TRUE(object) << object.error();
  ASSERT_TRUE(array) << array.error();
  for (const auto* request : {&*object, &*array}) {
    EXPECT_EQ(request->capability, "cap");
    EXPECT_EQ(request->epoch, 3u);
    EXPECT_EQ(request->app_resource_id, "ar_1");
  }
  // The largest 64-bit unsigned value, 2^64 - 1, must come through exactly and not by way of a
  // floating point number.
  auto lease = zrc::read_document_lease(json::array({"t", 18446744073709551615ull, "r"}));
  ASSERT_TRUE(lease) << lease.error();
  EXPECT_EQ(lease->epoch, 18446744073709551615ull);
  auto bind =
      zrc::read_bind_request(json{{"capability", "c"}, {"epoch", 0}, {"subjectIdentity", "me"}});
  ASSERT_TRUE(bind) << bind.error();
  EXPECT_EQ(bind->subject_identity, "me");
  // Comparing the dumped text fixes the member names and their order as well as the values.
  EXPECT_EQ(zrc::to_json(zrc::DocumentLease{"t", 5, "r"}).dump(),
            R"({"documentToken":"t","epoch":5,"readyCapability":"r"})");
  EXPECT_EQ(zrc::to_json(zrc::Capability{"c", 5}).dump(), R"({"capability":"c","epoch":5})");
}

// The object form names the field in front of a type error, while the array form gives the bare
// error: an epoch of -1 reads "field `epoch`: invalid value" in one and "invalid value" in the
// other.
TEST(CacheRecords, RefusalsCarryTheReadersText) {
  struct Row {
    const char* record;
    json input;
    const char* error;
  };
  // The epoch 18446744073709551616 is 2^64, one more than fits. The JSON parser turns it into a
  // floating point number, so it is refused for its type and not for its range. It is parsed from
  // text because no integer literal can hold it.
  const Row rows[] = {
      {"CacheRequest", json{{"capability", "c"}, {"epoch", 1}}, "missing field `appResourceId`"},
      {"CacheRequest", json{{"capability", "c"}, {"epoch", 1}, {"appResourceId", "a"}, {"x", 1}},
       "unknown field `x`, expected one of `capability`, `epoch`, `appResourceId`"},
      {"Capability", json{{"capability", "c"}, {"epoch", 1}, {"extra", nullptr}},
       "unknown field `extra`, expected `capability` or `epoch`"},
      {"DocumentReadyRequest", json::object(), "missing field `documentToken`"},
      {"DocumentReadyRequest", json{{"documentToken", 5}},
       "field `documentToken`: invalid type: integer `5`, expected a string"},
      {"CacheRequest", json{{"capability", "c"}, {"epoch", -1}, {"appResourceId", "a"}},
       "field `epoch`: invalid value: integer `-1`, expected u64"},
      {"CacheRequest", json{{"capability", "c"}, {"epoch", 1.5}, {"appResourceId", "a"}},
       "field `epoch`: invalid type: floating point `1.5`, expected u64"},
      {"CacheRequest", json{{"capability", "c"}, {"epoch", "1"}, {"appResourceId", "a"}},
       "field `epoch`: invalid type: string \"1\", expected u64"},
      {"CacheRequest",
       json::parse(R"({"capability":"c","epoch":18446744073709551616,)"
                   R"("appResourceId":"a"})"),
       "field `epoch`: invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {"CacheRequest", json::array({"c", 1}),
       "invalid length 2, expected struct CacheRequest with 3 elements"},
      {"BindRequest", json::array(),
       "invalid length 0, expected struct BindRequest with 3 elements"},
      {"Capability", json::array({"c", 1, "x"}),
       "invalid length 3, expected fewer elements in array"},
      {"Capability", json::array({"c", -1}), "invalid value: integer `-1`, expected u64"},
      {"DocumentLease", json::array({"t", 1, 2}), "invalid type: integer `2`, expected a string"},
      {"CacheRequest", json("text"), "invalid type: string \"text\", expected struct CacheRequest"},
      {"DocumentLease", json(nullptr), "invalid type: null, expected struct DocumentLease"},
      {"BindRequest", json(7), "invalid type: integer `7`, expected struct BindRequest"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(read(row.record, row.input), std::string("error: ") + row.error)
        << row.record << " " << row.input.dump();
  }
}
