/*
 * Turns the page's JSON arguments into typed records and lease answers back into JSON. Each reader
 * describes its record as a small field table and passes it to one shared routine, which returns
 * the values in table order. The reader then picks them out by index, so the table, the indexes
 * and the struct's member order have to change together. Only shape and type are checked here;
 * what the texts may contain is left to the runtime.
 */
#include "zerka_resources_cache/records.hpp"

#include <array>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "base/json.hpp"

namespace vessa::zerka_resources_cache {
namespace {

namespace bj = base::json;

// The kind decides which alternative of Value a slot holds, and so which take function may be used
// on it.
enum class Kind { text, u64 };

struct Field {
  std::string_view name;
  Kind kind;
};

using Value = std::variant<std::string, std::uint64_t>;

// Reads one element of the array form. Positions have no names, so the error is passed on without
// adding the field's name.
Result<Value> read_value(const Json& value, Kind kind) {
  if (kind == Kind::text) {
    auto text = bj::read_as<std::string>(value);
    if (!text) return fail(text.error());
    return Value(std::move(*text));
  }
  auto number = bj::read_as<std::uint64_t>(value);
  if (!number) return fail(number.error());
  return Value(*number);
}

// Reads the fields of one record, in field order, from either accepted form.
template <std::size_t N>
Result<std::array<Value, N>> read_record(const Json& value, std::string_view record,
                                         const std::array<Field, N>& fields) {
  // Slots start as empty strings, and each is overwritten before the array is returned.
  std::array<Value, N> out;
  const std::string expected = fmt::format("struct {}", record);
  if (value.is_array()) {
    // Too short and too long have different texts. Two elements for CacheRequest give "invalid
    // length 2, expected struct CacheRequest with 3 elements"; four give "invalid length 4,
    // expected fewer elements in array". Past both checks, indexing up to N stays in range.
    if (value.size() < N) {
      return fail(fmt::format("invalid length {}, expected {} with {} elements", value.size(),
                              expected, N));
    }
    if (value.size() > N) {
      return fail(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    }
    for (std::size_t i = 0; i < N; ++i) {
      auto read = read_value(value[i], fields[i].kind);
      if (!read) return fail(read.error());
      out[i] = std::move(*read);
    }
    return out;
  }
  // Everything that is not an array comes here, scalars and null included, so the reader's status
  // has to be checked before any field is asked for.
  bj::RecordReader reader(value, expected);
  if (auto status = reader.status(); !status) return fail(status.error());
  std::vector<std::string> known;
  known.reserve(N);
  for (const auto& field : fields) known.emplace_back(field.name);
  // Runs before the required fields are read, so an object with both an extra and a missing field
  // is refused for the extra one.
  if (auto status = reader.refuse_unknown(known); !status) return fail(status.error());
  // With several bad fields, the first in table order decides the error.
  for (std::size_t i = 0; i < N; ++i) {
    if (fields[i].kind == Kind::text) {
      auto text = reader.required<std::string>(fields[i].name);
      if (!text) return fail(text.error());
      out[i] = std::move(*text);
    } else {
      auto number = reader.required<std::uint64_t>(fields[i].name);
      if (!number) return fail(number.error());
      out[i] = *number;
    }
  }
  return out;
}

// Moves the text out, so each slot may be taken once. std::get throws if the slot holds the other
// kind, which happens only when an index and the field table disagree.
std::string take_text(Value& value) {
  return std::move(std::get<std::string>(value));
}
std::uint64_t take_u64(const Value& value) {
  return std::get<std::uint64_t>(value);
}

}  // namespace

Result<DocumentReadyRequest> read_document_ready_request(const Json& value) {
  // Even a single field goes through the table, so ["abc"] and {"documentToken":"abc"} read alike.
  static constexpr std::array<Field, 1> kFields{{{"documentToken", Kind::text}}};
  auto values = read_record(value, "DocumentReadyRequest", kFields);
  if (!values) return fail(values.error());
  return DocumentReadyRequest{take_text((*values)[0])};
}

Result<DocumentLease> read_document_lease(const Json& value) {
  // The names match those to_json writes, so the page can send the lease it was given straight
  // back to claim it.
  static constexpr std::array<Field, 3> kFields{
      {{"documentToken", Kind::text}, {"epoch", Kind::u64}, {"readyCapability", Kind::text}}};
  auto values = read_record(value, "DocumentLease", kFields);
  if (!values) return fail(values.error());
  return DocumentLease{take_text((*values)[0]), take_u64((*values)[1]), take_text((*values)[2])};
}

Result<Capability> read_capability(const Json& value) {
  // Also matches its to_json, which lets a claimed capability be returned as it is to revoke it.
  static constexpr std::array<Field, 2> kFields{{{"capability", Kind::text}, {"epoch", Kind::u64}}};
  auto values = read_record(value, "Capability", kFields);
  if (!values) return fail(values.error());
  return Capability{take_text((*values)[0]), take_u64((*values)[1])};
}

Result<BindRequest> read_bind_request(const Json& value) {
  // Index 1 is the number here; taking it as text would throw, so the order of the calls below
  // follows this table.
  static constexpr std::array<Field, 3> kFields{
      {{"capability", Kind::text}, {"epoch", Kind::u64}, {"subjectIdentity", Kind::text}}};
  auto values = read_record(value, "BindRequest", kFields);
  if (!values) return fail(values.error());
  return BindRequest{take_text((*values)[0]), take_u64((*values)[1]), take_text((*values)[2])};
}

Result<CacheRequest> read_cache_request(const Json& value) {
  // The id is accepted as any text at this point; its prefix and length are checked when the
  // runtime authorises the request.
  static constexpr std::array<Field, 3> kFields{
      {{"capability", Kind::text}, {"epoch", Kind::u64}, {"appResourceId", Kind::text}}};
  auto values = read_record(value, "CacheRequest", kFields);
  if (!values) return fail(values.error());
  return CacheRequest{take_text((*values)[0]), take_u64((*values)[1]), take_text((*values)[2])};
}

// A braced list whose elements are all pairs starting with a string becomes a JSON object, not an
// array.
Json to_json(const DocumentLease& lease) {
  return Json{{"documentToken", lease.document_token},
              {"epoch", lease.epoch},
              {"readyCapability", lease.ready_capability}};
}

Json to_json(const Capability& capability) {
  return Json{{"capability", capability.capability}, {"epoch", capability.epoch}};
}

}  // namespace vessa::zerka_resources_cache
