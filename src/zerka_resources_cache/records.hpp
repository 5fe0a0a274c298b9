#pragma once

// The page's request and response records. Each reads from a JSON object carrying exactly its
// fields, or from an array of exactly its values in field order; the errors are the record
// reader's texts ("missing field `epoch`", "invalid type: string \"x\", expected struct
// CacheRequest", ...), which the command channel wraps in its invalid-argument text.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace vessa::zerka_resources_cache {

using Json = nlohmann::json;

struct DocumentReadyRequest {
  std::string document_token;
};

struct DocumentLease {
  std::string document_token;
  std::uint64_t epoch = 0;
  std::string ready_capability;
};

struct Capability {
  std::string capability;
  std::uint64_t epoch = 0;
};

struct BindRequest {
  std::string capability;
  std::uint64_t epoch = 0;
  std::string subject_identity;
};

struct CacheRequest {
  std::string capability;
  std::uint64_t epoch = 0;
  std::string app_resource_id;
};

Result<DocumentReadyRequest> read_document_ready_request(const Json& value);
Result<DocumentLease> read_document_lease(const Json& value);
Result<Capability> read_capability(const Json& value);
Result<BindRequest> read_bind_request(const Json& value);
Result<CacheRequest> read_cache_request(const Json& value);

// {"documentToken", "epoch", "readyCapability"} and {"capability", "epoch"}: the sorted keys of
// the compact writer are also the field order.
Json to_json(const DocumentLease& lease);
Json to_json(const Capability& capability);

}  // namespace vessa::zerka_resources_cache
