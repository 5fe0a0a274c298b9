/*
 * Turns JSON into one fixed byte form, checks Ed25519 signatures and SHA-256 digests over that
 * form, ranks semantic versions and holds the active V3 document. Signing text and digests go
 * through the same recursive writer, so any change in number, string or key output changes both. A
 * document passes verification in the activation module before it replaces the active one. That
 * state sits behind a lock that can be poisoned, after which the normal accessors give an error or
 * nothing until the test reset clears it.
 */
#include "resources/signature.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/sync.hpp"
#include "crypto/crypto.hpp"
#include "resources/activation.hpp"
#include "resources/v3_schema.hpp"

namespace vessa::resources::signature {
namespace {

// Strict check used before strings and keys are written, because write_string copies bytes of 0x80
// and above unchanged.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    char32_t cp;
    if ((b & 0xE0) == 0xC0) {
      len = 2;
      cp = b & 0x1Fu;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3;
      cp = b & 0x0Fu;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4;
      cp = b & 0x07u;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3Fu);
    }
    // Refuses code points spelled with more bytes than needed, values past U+10FFFF and
    // surrogates. The bytes C0 AF, for instance, decode to 0x2F, which is below 0x80 and so may
    // not take two bytes.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

// Copies unescaped stretches in one go: run marks the first byte not yet copied. For a"b the quote
// flushes "a", its escape is added, and the final append writes "b".
void write_string(std::string_view s, std::string& out) {
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The unsigned cast matters: with a signed char, bytes of 0x80 and above would be negative and
    // be taken for control characters.
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    base::json::append_escape(out, c);
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

template <typename Int>
void write_integer(Int value, std::string& out) {
  // The longest 64-bit values need 20 characters, sign included, so the conversion cannot run out
  // of room and its error code is not read.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, static_cast<std::size_t>(end - buf));
}

// Top-level members left out of the signed text; the signature cannot cover itself. Changing this
// list changes the text of documents that carry the affected member, and their existing signatures
// then stop matching.
const char* kSignedMembers[] = {"signature", "keyId",       "signatureAlgorithm", "createdAt",
                                "updatedAt", "publishedAt", "revokedAt"};

// ---- semantic version parsing ----

Result<std::uint64_t> numeric_part(std::string_view part, std::string_view what) {
  if (part.empty()) return fail(fmt::format("empty {}", what));
  for (char c : part) {
    if (c < '0' || c > '9') return fail(fmt::format("unexpected character in {}", what));
  }
  // A single "0" is a valid number; "01" is not.
  if (part.size() > 1 && part.front() == '0') {
    return fail(fmt::format("invalid leading zero in {}", what));
  }
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // The characters are known to be digits by now, so a failure means overflow:
  // 18446744073709551615 passes and the next number does not.
  if (ec != std::errc() || ptr != part.data() + part.size()) {
    return fail(fmt::format("value of {} exceeds u64::MAX", what));
  }
  return value;
}

bool identifier_chars(std::string_view id) {
  for (char c : id) {
    bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// True for an empty string as well; parse_semver refuses empty identifiers before asking.
bool all_digits(std::string_view id) {
  for (char c : id) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Keeps empty parts, so n separators give n + 1 parts and empty text gives one empty part. The
// callers rely on this to notice doubled or trailing dots. The parts are views into the given
// text.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    auto at = text.find(sep, start);
    out.push_back(text.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

Result<SemanticVersion> parse_semver(std::string_view text) {
  if (text.empty()) return fail("empty string, expected a semver version");
  SemanticVersion v;
  // Build metadata is cut off first because it may contain dashes, which would otherwise look like
  // the start of a pre-release. "1.2.3-rc.1+b-7" gives build "b-7", pre-release "rc" and "1", and
  // numbers "1.2.3".
  auto plus = text.find('+');
  std::string_view core = text.substr(0, plus);
  if (plus != std::string_view::npos) {
    auto build = text.substr(plus + 1);
    for (auto id : split(build, '.')) {
      if (id.empty()) return fail("empty identifier segment in build metadata");
      if (!identifier_chars(id)) return fail("unexpected character in build metadata");
    }
    v.build = std::string(build);
  }
  auto dash = core.find('-');
  std::string_view numbers = core.substr(0, dash);
  if (dash != std::string_view::npos) {
    for (auto id : split(core.substr(dash + 1), '.')) {
      if (id.empty()) return fail("empty identifier segment in pre-release identifier");
      if (!identifier_chars(id)) return fail("unexpected character in pre-release identifier");
      // Leading zeros are refused in numeric pre-release identifiers but allowed in build
      // metadata. compare_identifier depends on this when it ranks numbers by their length.
      if (all_digits(id) && id.size() > 1 && id.front() == '0') {
        return fail("invalid leading zero in pre-release identifier");
      }
      v.pre_release.emplace_back(id);
    }
  }
  auto parts = split(numbers, '.');
  if (parts.size() != 3) {
    return fail(parts.size() < 3 ? "unexpected end of input while parsing version number"
                                 : "unexpected character after patch version number");
  }
  const char* names[] = {"major version number", "minor version number", "patch version number"};
  std::uint64_t* slots[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto n = numeric_part(parts[static_cast<std::size_t>(i)], names[i]);
    if (!n) return fail(n.error());
    *slots[i] = *n;
  }
  return v;
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  bool an = all_digits(a), bn = all_digits(b);
  if (an && bn) {
    // Without leading zeros the longer number is the larger, and equal lengths compare correctly
    // as text. So "9" ranks below "10", and numbers too long for 64 bits need no conversion.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  // A numeric identifier ranks below one with letters or dashes, as semantic versioning requires.
  if (an) return std::strong_ordering::less;
  if (bn) return std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

// ---- the active document ----

using Record = std::optional<ActiveCoreV3Document>;
// The one shared record of the active document; an empty optional means none is active. Access
// goes through the lock, which reports kPoisoned after an exception left while a guard was held.
base::Poisonable<Record>& active_state() {
  static base::Poisonable<Record> state;
  return state;
}
constexpr std::string_view kPoisoned = "Core V3 active state is poisoned";

}  // namespace

// ---- canonical JSON ----

Json canonicalize(const Json& value) {
  // Objects of the JSON model are maps ordered by key bytes at every depth, so the copy is
  // already canonical.
  return value;
}

// Writes the shortest digits that read back as the same number, always with a sign of being a
// float: 1 becomes "1.0" and negative zero "-0.0". The value must be finite, which write_canonical
// checks before calling.
std::string format_double(double value) {
  std::string out;
  if (std::signbit(value)) out.push_back('-');
  double magnitude = std::fabs(value);
  if (magnitude == 0.0) {
    out.append("0.0");
    return out;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  auto e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits.push_back(c);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int exponent = 0;
  auto exp_text = sci.substr(e_at + 1);
  // from_chars accepts a minus sign but not a plus, so the plus has to go first.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  const int n = static_cast<int>(digits.size());
  // Plain notation covers exponents -5 to 15, scientific the rest: 1e15 is written as
  // 1000000000000000.0, 1e16 as 1e+16, and 1e-6 stays 1e-6 with no padding zero in the exponent.
  if (exponent >= -5 && exponent <= 15) {
    if (exponent < 0) {
      out.append("0.");
      // For 0.00012 the digits are "12" and the exponent is -4, so three zeros follow the point.
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out.append(digits);
    } else if (exponent >= n - 1) {
      out.append(digits);
      out.append(static_cast<std::size_t>(exponent) + 1 - static_cast<std::size_t>(n), '0');
      out.append(".0");
    } else {
      // The point falls inside the digits: 1234.5 has digits "12345" and exponent 3, so four
      // digits go before it and "5" after it.
      out.append(digits, 0, static_cast<std::size_t>(exponent) + 1);
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(exponent) + 1);
    }
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    write_integer(exponent < 0 ? -exponent : exponent, out);
  }
  return out;
}

// Appends to out as it recurses, so after an error out holds a partial text that must be dropped,
// as canonical_compact_text does. The stored number type decides the form: an integer 1 gives "1",
// a float 1 gives "1.0".
ResourceStatus write_canonical(const Json& value, std::string& out) {
  switch (value.type()) {
    case Json::value_t::null:
      out.append("null");
      return {};
    case Json::value_t::boolean:
      out.append(value.get<bool>() ? "true" : "false");
      return {};
    case Json::value_t::number_unsigned:
      write_integer(value.get<std::uint64_t>(), out);
      return {};
    case Json::value_t::number_integer:
      write_integer(value.get<std::int64_t>(), out);
      return {};
    case Json::value_t::number_float: {
      double d = value.get<double>();
      if (!std::isfinite(d)) return manifest_error("JSON cannot represent a non-finite number");
      out.append(format_double(d));
      return {};
    }
    case Json::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      if (!valid_utf8(s)) return manifest_error("JSON string is not valid UTF-8");
      write_string(s, out);
      return {};
    }
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.push_back(',');
        first = false;
        if (auto s = write_canonical(element, out); !s) return s;
      }
      out.push_back(']');
      return {};
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      // Members are not sorted here; the order comes from the JSON library's key-ordered map. An
      // insertion-ordered JSON type would change digests and signing texts.
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        if (!valid_utf8(it.key())) return manifest_error("JSON key is not valid UTF-8");
        write_string(it.key(), out);
        out.push_back(':');
        if (auto s = write_canonical(it.value(), out); !s) return s;
      }
      out.push_back('}');
      return {};
    }
    // These two kinds have no JSON text and end in the error below.
    case Json::value_t::binary:
    case Json::value_t::discarded:
      break;
  }
  return manifest_error("JSON value cannot be written");
}

ResourceResult<std::string> canonical_compact_text(const Json& value) {
  std::string out;
  if (auto s = write_canonical(value, out); !s) return tl::unexpected(s.error());
  return out;
}

// Validates first, so an invalid document gets no digest. Unlike signed_document_text this covers
// the whole document, including any signature and timestamp members.
ResourceResult<std::string> app_resource_v3_document_digest(const Json& document) {
  if (auto id = v3_schema::validate_app_resource_v3_manifest(document); !id) {
    return tl::unexpected(id.error());
  }
  auto text = canonical_compact_text(canonicalize(document));
  if (!text) return tl::unexpected(text.error());
  return crypto::sha256_hex(*text);
}

// The words are matched exactly, case included, and the two channels are checked independently, so
// a stable release may select beta resources.
ResourceStatus validate_app_resource_selection(std::string_view runtime,
                                               std::string_view release_channel,
                                               std::string_view app_resource_channel) {
  if (runtime != "vessa" && runtime != "electron") {
    return manifest_error("App Resources runtime must be electron or vessa");
  }
  if (release_channel != "stable" && release_channel != "beta") {
    return manifest_error("App Resources release channel must be stable or beta");
  }
  if (app_resource_channel != "stable" && app_resource_channel != "beta") {
    return manifest_error("App Resources channel must be stable or beta");
  }
  return {};
}

// ---- signed documents ----

ResourceResult<std::string> resource_public_key_for_document(const Json& document) {
  if (document.is_object()) {
    // Schema 3 documents get the key without a keyId; other schemas must name the trusted one.
    auto schema = document.find("schemaVersion");
    if (schema != document.end() && is_unsigned_equal(*schema, 3)) {
      return settings().signing_public_key;
    }
  }
  auto key_id = document.is_object() ? document.find("keyId") : document.end();
  if (!document.is_object() || key_id == document.end() || !key_id->is_string()) {
    return signature_error("signed resource has no keyId");
  }
  if (key_id->get_ref<const std::string&>() != kTrustedKeyId) {
    return signature_error("packaged Vessa only trusts Core App Resources V3");
  }
  return settings().signing_public_key;
}

ResourceResult<std::string> signed_document_text(const Json& document) {
  // Works on a copy because the caller still needs the signature. The document must be an object,
  // since erasing by key throws on other JSON types; erasing an absent member does nothing.
  Json copy = document;
  for (const char* name : kSignedMembers) copy.erase(name);
  return canonical_compact_text(canonicalize(copy));
}

// Rebuilds the signing text from the parsed document, so white space and member order in the
// received text do not affect the result. The length checks give wrong-sized signatures and keys
// their own messages before any cryptography runs.
ResourceStatus verify_signed_document(const Json& document, std::string_view public_key) {
  if (!document.is_object()) return manifest_error("signed resource must be an object");
  auto sig = document.find("signature");
  if (sig == document.end() || !sig->is_string()) {
    return signature_error("signed resource has no signature");
  }
  auto bytes = crypto::base64_decode(sig->get_ref<const std::string&>());
  if (!bytes) return signature_error(bytes.error());
  if (bytes->size() != 64) {
    return signature_error(
        fmt::format("Ed25519 signature must be 64 bytes, got {} bytes", bytes->size()));
  }
  auto text = signed_document_text(document);
  if (!text) return tl::unexpected(text.error());
  if (public_key.size() != 32) {
    return signature_error(
        fmt::format("Ed25519 public key must be 32 bytes, got {} bytes", public_key.size()));
  }
  auto verified = crypto::ed25519_verify(public_key, *text, *bytes);
  // Two separate failures: the check could not be carried out, or it ran and the signature did not
  // match.
  if (!verified) return signature_error(verified.error());
  if (!*verified) return signature_error("Ed25519 signature verification failed");
  return {};
}

// ---- semantic versions ----

std::strong_ordering SemanticVersion::operator<=>(const SemanticVersion& other) const {
  if (auto c = major <=> other.major; c != 0) return c;
  if (auto c = minor <=> other.minor; c != 0) return c;
  if (auto c = patch <=> other.patch; c != 0) return c;
  // At least one list is empty here, so equal sizes mean that both are releases.
  if (pre_release.empty() || other.pre_release.empty()) {
    // A release ranks above any of its pre-releases.
    return other.pre_release.size() == pre_release.size()
               ? std::strong_ordering::equal
               : (pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less);
  }
  std::size_t common = std::min(pre_release.size(), other.pre_release.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (auto c = compare_identifier(pre_release[i], other.pre_release[i]); c != 0) return c;
  }
  // With all shared identifiers equal the longer list ranks higher: 1.0.0-alpha is below
  // 1.0.0-alpha.1. Build metadata takes no part in the ordering.
  return pre_release.size() <=> other.pre_release.size();
}

ResourceResult<SemanticVersion> parse_version(std::string_view text) {
  // Drops every leading "v", unlike the Node.js version rules, which drop one. The error message
  // quotes the text as it was given.
  std::string_view rest = text;
  while (!rest.empty() && rest.front() == 'v') rest.remove_prefix(1);
  auto parsed = parse_semver(rest);
  if (!parsed) {
    return manifest_error(fmt::format("invalid semantic version {}: {}", text, parsed.error()));
  }
  return *parsed;
}

// ---- the active document ----

std::string_view resolution_source_text(AppResourceResolutionSource source) {
  return source == AppResourceResolutionSource::AssignedKey ? "assigned-key" : "official";
}

ResourceStatus activate_core_v3_document(const Json& document, AppResourceResolutionSource source) {
  // Verification comes before the lock, so a refused document leaves the active one in place and
  // other threads do not wait on the check.
  if (auto id = activation::verify_app_resource_document_with(document, true); !id) {
    return tl::unexpected(id.error());
  }
  // The copy is made before locking, which leaves just a move to do while the lock is held.
  ActiveCoreV3Document record{document, source};
  auto guard = active_state().lock(kPoisoned);
  if (!guard) return io_error(guard.error());
  **guard = std::move(record);
  return {};
}

// Returns a copy, so later activations do not alter what the caller holds. An empty optional means
// no document is active; an error means the state is poisoned.
ResourceResult<std::optional<ActiveCoreV3Document>> active_core_v3_document() {
  auto guard = active_state().lock(kPoisoned);
  if (!guard) return io_error(guard.error());
  return **guard;
}

std::optional<AppResourceResolutionSource> current_app_resource_resolution_source() {
  auto guard = active_state().lock(kPoisoned);
  // Poisoned and inactive both answer nothing, so callers that must tell them apart need
  // active_core_v3_document().
  if (!guard || !guard->get()) return std::nullopt;
  return guard->get()->source;
}

bool prefer_active_core_native_resources() {
  return true;
}

// Fails on a poisoned state and does not repair it.
ResourceStatus clear_active_core_v3_document() {
  auto guard = active_state().lock(kPoisoned);
  if (!guard) return io_error(guard.error());
  guard->get().reset();
  return {};
}

// Afterwards activating, reading and clearing the document return the poisoned error until
// reset_active_state_for_testing() runs.
void poison_active_state_for_testing() {
  try {
    // The guard is never read: holding it while the exception leaves is what poisons the state.
    // NOLINTNEXTLINE(clang-analyzer-deadcode.DeadStores)
    auto guard = active_state().lock_ignoring_poison();
    throw std::runtime_error("poison");
  } catch (const std::runtime_error&) {
  }
}

void reset_active_state_for_testing() {
  // Both steps are needed: this lets normal locking succeed again, and the reset below drops a
  // document that was still active.
  active_state().clear_poison();
  auto guard = active_state().lock_ignoring_poison();
  guard->reset();
}

}  // namespace vessa::resources::signature
