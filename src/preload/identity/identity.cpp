/*
 * Builds the encrypted identity in one pass: check the API address, fetch and parse the public
 * key, collect the serial number and machine id, then encrypt them as JSON. The machine is asked
 * for its facts only once a usable key is in hand. The machine id is the one value kept between
 * calls, and its lock is held for the whole lookup so that threads starting together settle on the
 * same id. Failures travel back as texts in the Result, and exceptions from the JSON library are
 * turned into such texts.
 */
#include "preload/identity/identity.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/env.hpp"
#include "base/os_error.hpp"
#include "base/strings.hpp"
#include "base/sync.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "crypto/crypto.hpp"
#include "filesystem/replace_file.hpp"
#include "filesystem/temporary_file.hpp"
#include "net/net.hpp"
#include "runtime_paths/runtime_paths.hpp"
#include "system_tools/system_tools.hpp"
#include "url/url.hpp"

namespace vessa::preload::identity {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxKeyResponse = 65536;
constexpr std::string_view kSerialUnavailable =
    "macOS platform serial number is unavailable for computer identity";

// COMPUTER_ID
base::Poisonable<std::optional<std::string>>& computer_id_cache() {
  static base::Poisonable<std::optional<std::string>> cache;
  return cache;
}

// A failed start, a bad exit status, a timeout and output that is not UTF-8 all give nothing,
// without telling them apart. persistent_machine_uuid then moves on to its next source, and
// computer_name answers its single fixed text.
std::optional<std::string> run_ioreg(std::vector<std::string> args) {
  system_tools::RunOptions options;
  options.time_limit = std::chrono::seconds(10);
  auto run = system_tools::run(system_tools::Tool::ioreg, std::move(args), options);
  if (!run || !run->status.success() || run->timed_out) return std::nullopt;
  if (!base::utf8::is_valid(run->output.bytes)) return std::nullopt;
  return run->output.bytes;
}

Result<fs::path> user_data() {
  auto dir = runtime_paths::initialized_user_data_directory();
  if (!dir) return fail(fmt::format("Vessa setup invariant violated: {}", dir.error()));
  return *dir;
}

// A missing or unreadable file and content that is not a UUID are treated alike: the caller goes
// on to write a new id in its place. Surrounding white space is dropped, so a file ending in a
// line break is still accepted.
std::optional<std::string> stored_id(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string content = text.str();
  if (!base::utf8::is_valid(content)) return std::nullopt;
  std::string trimmed(base::strings::trim(content));
  if (!base::Uuid::parse(trimmed)) return std::nullopt;
  return trimmed;
}

// The final name is touched only after the whole text has been written under the temporary one, so
// a failed write leaves "computer-id" as it was. The temporary name is fixed; within the process,
// the cache lock held by persistent_machine_uuid keeps two writers from sharing it.
Result<std::string> write_new_id() {
  auto id = base::Uuid::generate();
  if (!id) return fail(id.error());
  std::string text = id->to_string();
  auto dir = user_data();
  if (!dir) return fail(dir.error());
  std::error_code error;
  fs::create_directories(*dir, error);
  if (error) return fail(base::os_error(error.value()));
  fs::path temporary = *dir / "computer-id.tmp";
  // O_TRUNC clears what an interrupted run left behind, and O_NOFOLLOW makes the open fail if the
  // temporary name is a link. A newly created file is readable by its owner alone.
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(base::os_error(errno));
  // The result is looked at only after the close, so a failed write does not leak the descriptor.
  Status written = filesystem::write_all(fd, text);
  ::close(fd);
  if (!written) return fail(written.error());
  if (auto replaced = filesystem::replace_file(temporary, *dir / "computer-id"); !replaced) {
    return fail(replaced.error());
  }
  return text;
}

// By the kind of host the URL parser found: a domain such as "127.example.net" begins like a
// loopback address and resolves wherever its owner likes.
bool is_loopback_host(const url::Url& url) {
  const std::string host = url.hostname();
  switch (url.host_kind()) {
    case url::HostKind::domain:
      return host == "localhost";
    case url::HostKind::ipv4:
      return host.rfind("127.", 0) == 0;
    case url::HostKind::ipv6:
      return host == "[::1]";
    default:
      return false;
  }
}

using IdentitySource = std::function<Result<std::string>()>;

// Read on the blocking pool while a test may set it, hence the lock.
base::Poisonable<IdentitySource>& identity_source_for_testing() {
  static base::Poisonable<IdentitySource> source;
  return source;
}

}  // namespace

void set_encrypted_computer_id_for_testing(std::function<Result<std::string>()> source) {
  *identity_source_for_testing().lock_ignoring_poison() = std::move(source);
}

// Only the memory copy goes. A "computer-id" file on disk stays and can be found again by the next
// lookup.
void reset_machine_id_cache_for_testing() {
  auto cache = computer_id_cache().lock_ignoring_poison();
  cache->reset();
}

Result<std::string> persistent_machine_uuid() {
  // The override is looked up before the cache and is not stored in it, so changing the variable
  // takes effect on the next call. Trimming serves the blank test alone; the value is returned as
  // set.
  if (auto override_id = base::env::get("KESTRO_COMPUTER_ID");
      override_id && base::utf8::is_valid(*override_id) &&
      !base::strings::trim(*override_id).empty()) {
    return *override_id;
  }
  // Held until return. Released earlier, two first callers could each generate an id and answer
  // differently.
  auto cache = computer_id_cache().lock("computer id lock poisoned");
  if (!cache) return fail(cache.error());
  if (**cache) return ***cache;
  if (auto output = run_ioreg({"-rd1", "-c", "IOPlatformExpertDevice"})) {
    // At least one character is needed between the quotes, so an empty UUID counts as no match and
    // the stored file is tried next.
    static const std::regex pattern("\"IOPlatformUUID\"\\s*=\\s*\"([^\"]+)\"");
    std::smatch match;
    if (std::regex_search(*output, match, pattern)) {
      **cache = match[1].str();
      return ***cache;
    }
  }
  // The cache is filled only on success, so after a failure here the next call starts the lookup
  // again.
  auto dir = user_data();
  if (!dir) return fail(dir.error());
  if (auto stored = stored_id(*dir / "computer-id")) {
    **cache = *stored;
    return *stored;
  }
  auto fresh = write_new_id();
  if (!fresh) return fail(fresh.error());
  **cache = *fresh;
  return *fresh;
}

// Collects the quoted value of each line-like `"property" = "value"` match and joins them with
// line breaks: values A and B give "A\nB". A result that is blank after trimming is reported as
// nothing.
std::optional<std::string> parse_ioreg_string_property(std::string_view output,
                                                       std::string_view property) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  // Puts a backslash before each special character, so a property named a.b matches that dot and
  // not just any character.
  std::string escaped = std::regex_replace(std::string(property), special, R"(\$&)");
  std::regex pattern(fmt::format("\"{}\"\\s*=\\s*\"([^\"]*)\"", escaped));
  std::string joined;
  bool first = true;
  // The iterator and its matches point into this copy, so it has to outlive the loop.
  std::string text(output);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern);
       it != std::sregex_iterator(); ++it) {
    if (!first) joined += '\n';
    joined += (*it)[1].str();
    first = false;
  }
  std::string trimmed(base::strings::trim(joined));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Not cached: each call runs ioreg again.
Result<std::string> computer_name() {
  auto output = run_ioreg({"-d2", "-c", "IOPlatformExpertDevice"});
  if (!output) return fail(std::string(kSerialUnavailable));
  auto serial = parse_ioreg_string_property(*output, "IOPlatformSerialNumber");
  if (!serial) return fail(std::string(kSerialUnavailable));
  return *serial;
}

// Takes the two ways a key may be written on one line. Text that opens with a quote must be a JSON
// string and is decoded by the JSON parser; in other text, each backslash followed by n becomes a
// line break and any other backslash stays.
Result<std::string> normalize_public_key_pem(std::string_view key) {
  std::string trimmed(base::strings::trim(key));
  if (!trimmed.empty() && trimmed.front() == '"') {
    try {
      auto value = nlohmann::json::parse(trimmed);
      if (!value.is_string()) return fail(std::string("public key is not one JSON string literal"));
      return value.get<std::string>();
    } catch (const nlohmann::json::exception& error) {
      return fail(std::string(error.what()));
    }
  }
  std::string out;
  out.reserve(trimmed.size());
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    if (trimmed[i] == '\\' && i + 1 < trimmed.size() && trimmed[i + 1] == 'n') {
      out += '\n';
      // Steps over the n as well, so the two characters become one.
      ++i;
    } else {
      out += trimmed[i];
    }
  }
  return out;
}

Result<std::string> encrypted_computer_id_for_api(std::string_view api_base_url, bool https_only) {
  auto base = url::Url::parse(api_base_url);
  if (!base) return fail(std::string("computer identity API URL is invalid"));
  std::string scheme = base->scheme();
  // Only the exact text "true" counts as packaged; an unset variable does not.
  bool packaged = base::env::get("VESSA_PACKAGED") == std::optional<std::string>("true");
  bool scheme_ok = scheme == "https" ||
                   (scheme == "http" && !https_only && !packaged && is_loopback_host(*base));
  // The base may carry a scheme, host, port and path. Credentials, a query or a fragment are
  // refused before any request is made.
  if (!scheme_ok || !base->has_host() || base->hostname().empty() || !base->username().empty() ||
      !base->password().empty() || base->query_view() || base->fragment_view()) {
    return fail(std::string("computer identity API URL is not trusted"));
  }
  std::string path = base->pathname();
  while (!path.empty() && path.back() == '/') path.pop_back();
  // The endpoint is the base with its path replaced. Resolving the path as a reference instead
  // would read a path that begins with "//" as another host.
  url::Url endpoint = *base;
  // Trailing slashes are already gone, so "/api/" becomes "/api/v1/auth/computer/public-key" and
  // "/" becomes "/v1/auth/computer/public-key".
  endpoint.set_pathname(fmt::format("{}/v1/auth/computer/public-key", path));

  net::ClientOptions options;
  options.connect_timeout = std::chrono::seconds(3);
  options.total_timeout = std::chrono::seconds(5);
  // A followed redirect could fetch the key from a host that did not pass the checks above.
  options.redirects = net::RedirectPolicy::none();
  net::Client client(options);
  auto response = client.get(endpoint.href());
  if (!response || response->status() >= 400) {
    return fail(std::string("failed to fetch computer public key"));
  }
  if (auto length = response->content_length(); length && *length > kMaxKeyResponse) {
    return fail(std::string("computer public key response is too large"));
  }
  // One byte over the limit is asked for, so a body of exactly 65536 bytes passes and a longer one
  // shows itself even when no length was declared.
  auto body = response->read_at_most(kMaxKeyResponse + 1);
  if (!body) return fail(std::string("failed to read computer public key response"));
  if (body->size() > kMaxKeyResponse) {
    return fail(std::string("computer public key response is too large"));
  }
  // With exceptions switched off, bad JSON comes back as a discarded value.
  auto parsed = nlohmann::json::parse(*body, nullptr, false);
  if (parsed.is_discarded()) return fail(std::string("invalid computer public key response"));
  if (!parsed.is_object() || !parsed.contains("key") || !parsed["key"].is_string()) {
    return fail(std::string("computer public key response has no key"));
  }
  auto pem = normalize_public_key_pem(parsed["key"].get<std::string>());
  if (!pem) return fail(pem.error());
  // Only the SubjectPublicKeyInfo form: the PEM reader would also take a bare PKCS#1 key.
  if (pem->find("-----BEGIN PUBLIC KEY-----") == std::string::npos) {
    return fail(std::string("invalid computer public key: not a SubjectPublicKeyInfo PEM block"));
  }
  auto key = crypto::RsaPublicKey::from_pem(*pem);
  if (!key) return fail(fmt::format("invalid computer public key: {}", key.error()));

  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return fail(std::string("system clock is set before 1970"));
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  auto name = computer_name();
  if (!name) return fail(name.error());
  auto uuid = persistent_machine_uuid();
  if (!uuid) return fail(uuid.error());
  nlohmann::json payload = {{"_date", millis}, {"_name", *name}, {"_uuid", *uuid}};
  std::string compact;
  try {
    // dump throws when a string is not valid UTF-8.
    compact = payload.dump();
  } catch (const nlohmann::json::exception& error) {
    return fail(std::string(error.what()));
  }
  // OAEP with SHA-256 takes up 66 bytes of the key size, so a 2048-bit key has room for 256 - 66 =
  // 190 bytes of JSON.
  auto ciphertext = key->oaep_sha256_encrypt(compact);
  if (!ciphertext)
    return fail(fmt::format("failed to encrypt computer identity: {}", ciphertext.error()));
  return crypto::base64_encode(*ciphertext);
}

Result<std::string> encrypted_computer_id() {
  // The source is copied out and the lock released before the call, so a slow source does not hold
  // up a test that sets another.
  if (IdentitySource source = *identity_source_for_testing().lock_ignoring_poison()) {
    return source();
  }
  auto api = base::env::get("API_URL");
  if (!api || !base::utf8::is_valid(*api)) {
    return fail(std::string("API_URL is not configured for computer identity"));
  }
  return encrypted_computer_id_for_api(*api, true);
}

}  // namespace vessa::preload::identity
