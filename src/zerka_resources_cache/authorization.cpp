/*
 * Holds the lease transitions and the checks that gate cache requests. A new document moves the
 * lease to a fresh epoch, and revoking strips it of what a caller would have to match. The assert
 * functions compare a caller's epoch, capability and subject key with the lease; they only read it
 * and take no lock themselves. The remaining functions check identity text and hash it into the
 * subject key and the envelope path, so the raw identity appears in neither.
 */
#include "zerka_resources_cache/authorization.hpp"

#include <limits>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "base/env.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "crypto/crypto.hpp"
#include "zerka_resources_cache/text.hpp"

namespace vessa::zerka_resources_cache {

void Inner::begin() {
  // The wrap skips 0 because assert_authorized refuses epoch 0 outright, so a document with that
  // number could never be authorised.
  epoch = epoch == std::numeric_limits<std::uint64_t>::max() ? 1 : epoch + 1;
  capability.reset();
  claimed = false;
  pending.clear();
  subject_key.reset();
}

// Dropping the capability is enough to fail assert_authorized whatever epoch the caller sends, and
// dropping the pending entries leaves outstanding ready capabilities with nothing to match.
void Inner::revoke() {
  capability.reset();
  pending.clear();
  subject_key.reset();
}

namespace authorization {

std::string environment_word(const std::optional<std::string>& value) {
  if (!value || !base::utf8::is_valid(*value)) return "development";
  std::string_view rest = *value;
  while (!rest.empty() && text::is_white_space(text::first_code_point(rest))) {
    std::size_t length = 0;
    base::utf8::decode_at(rest, 0, &length);
    rest.remove_prefix(length);
  }
  while (!rest.empty() && text::is_white_space(text::last_code_point(rest))) {
    // Steps back over UTF-8 continuation bytes to the lead byte, so a whole character is cut. For
    // "prod" followed by E3 80 80, start goes 6, 5, 4 and four bytes remain.
    std::size_t start = rest.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(rest[start]) & 0xC0) == 0x80) --start;
    rest = rest.substr(0, start);
  }
  std::string word(rest);
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (word == "prod" || word == "production") return "production";
  if (word == "stage" || word == "staging") return "staging";
  return "development";
}

std::string runtime_environment() {
  return environment_word(base::env::get("CURRENT_ENV"));
}

Status validate_identity(std::string_view name, std::string_view value,
                         std::optional<std::string_view> prefix) {
  auto invalid = [&] { return fail(fmt::format("{} is invalid", name)); };
  if (value.empty() || value.size() > kMaxIdentityBytes) return invalid();
  if (!text::is_non_blank(value)) return invalid();
  // Works on code points, not bytes: U+0085 is refused, while the byte 85 inside an ordinary
  // character such as C3 85 is not mistaken for a control.
  for (std::size_t i = 0; i < value.size();) {
    std::size_t length = 0;
    char32_t c = base::utf8::decode_at(value, i, &length);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return invalid();
    i += length;
  }
  // A value shorter than the prefix yields a shorter piece and compares unequal: "ar" fails
  // against "ar_".
  if (prefix && value.substr(0, prefix->size()) != *prefix) return invalid();
  return ok();
}

std::string derive_subject_key(std::string_view identity, std::string_view environment) {
  crypto::Digest digest(crypto::DigestAlgorithm::sha256);
  static constexpr char kZero = '\0';
  digest.update(kDomainLabel);
  // The zero bytes mark where one part ends, so "ab" with "c" and "a" with "bc" hash differently.
  digest.update(&kZero, 1);
  digest.update(environment);
  digest.update(&kZero, 1);
  digest.update(identity);
  return crypto::base64url_encode(digest.finish(), false);
}

std::string hashed_path_segment(std::string_view name, std::string_view value) {
  crypto::Digest digest(crypto::DigestAlgorithm::sha256);
  static constexpr char kZero = '\0';
  digest.update(name);
  digest.update(&kZero, 1);
  digest.update(value);
  return "sha256-" + digest.finish_hex();
}

std::filesystem::path cache_path(const std::filesystem::path& data_root,
                                 std::string_view environment, std::string_view subject_key,
                                 std::string_view app_resource_id) {
  return data_root / "zerka-resource-cache-v3" / fmt::format("schema-{}", 3) /
         std::string(environment) / "subjects" / hashed_path_segment("subjectKey", subject_key) /
         "grouped-resources" / fmt::format("schema-{}", 2) / "app-resources" /
         hashed_path_segment("appResourceId", app_resource_id) / "envelope.json";
}

Result<std::string> random_capability() {
  std::string bytes(32, '\0');
  if (auto status = base::secure_random_bytes(bytes.data(), bytes.size()); !status) {
    return fail(status.error());
  }
  return crypto::base64url_encode(bytes, false);
}

bool tokens_equal(std::string_view presented, std::string_view held) {
  // CRYPTO_memcmp takes one length for both buffers, so the sizes must agree before it is called.
  if (presented.size() != held.size()) return false;
  return CRYPTO_memcmp(presented.data(), held.data(), held.size()) == 0;
}

Status assert_authorized(const Inner& lease, std::string_view capability, std::uint64_t epoch,
                         bool require_subject) {
  if (epoch == 0 || epoch != lease.epoch || !lease.capability ||
      !tokens_equal(capability, *lease.capability)) {
    return fail(std::string(kCapabilityInvalid));
  }
  if (require_subject && !lease.subject_key) return fail(std::string(kNoBoundSubject));
  return ok();
}

Status assert_context_authorized(const Inner& lease, const AuthorizedContext& context) {
  if (auto status = assert_authorized(lease, context.capability, context.epoch, true); !status) {
    return status;
  }
  // The dereference relies on the call above having asked for a bound subject.
  if (!tokens_equal(context.subject_key, *lease.subject_key)) {
    return fail(std::string(kSubjectChanged));
  }
  return ok();
}

}  // namespace authorization
}  // namespace vessa::zerka_resources_cache
