/*
 * Builds payloads from the inside out: a payload holds two manifests and a manifest holds two
 * resolved items. Ids that recur at several levels come from the same arguments, so they agree
 * with each other. Each call returns a fresh value that a test may then change or enlarge.
 */
#pragma once

// Valid payloads for the cache tests and their helper programs.

#include <string>

#include <nlohmann/json.hpp>

namespace vessa::zerka_resources_cache::test {

using Json = nlohmann::json;

inline constexpr const char* kAppResourceId = "ar_2026-12-15";
inline constexpr const char* kIdentity = "user-42@example.com";
inline constexpr const char* kToken = "6f9619ff-8b86-d011-b42d-00c04fc964ff";

inline Json resolved_item(const std::string& zerka_id, const std::string& slot_tail) {
  // A tail may hold a colon itself: "z1" with "sfx:click" gives "zerka:z1:sfx:click".
  return Json{{"id", "zerka:" + zerka_id + ":" + slot_tail},
              {"url", "https://cdn.kestro.example/" + zerka_id + "/" + slot_tail},
              {"version", "1.4.2"},
              {"metadata", Json::object()},
              {"provenance", "official"}};
}

inline Json manifest(const std::string& zerka_id,
                     const std::string& app_resource_id = kAppResourceId) {
  return Json{{"schemaVersion", 2},
              {"zerkaId", zerka_id},
              {"appResourceId", app_resource_id},
              {"resolutionId", "res-" + zerka_id},
              {"zerkaResourceId", "zr-" + zerka_id},
              {"resolvedAt", "2026-12-15T09:30:00.125Z"},
              {"resources", Json::array({resolved_item(zerka_id, "front"),
                                         resolved_item(zerka_id, "sfx:click")})}};
}

// A payload of two Zerkas; `tag` goes into a metadata member so payloads can be told apart.
inline Json payload(const std::string& tag = "v1",
                    const std::string& app_resource_id = kAppResourceId) {
  Json first = manifest("z1", app_resource_id);
  // Just the front item of z1 gets the tag. Tests that replace this metadata lose the tag with it.
  first["resources"][0]["metadata"] = Json{{"tag", tag}};
  return Json{
      {"schemaVersion", 2},
      {"appResourceId", app_resource_id},
      {"resources",
       Json::array({Json{{"zerkaId", "z1"}, {"resource", first}},
                    Json{{"zerkaId", "z2"}, {"resource", manifest("z2", app_resource_id)}}})}};
}

}  // namespace vessa::zerka_resources_cache::test
