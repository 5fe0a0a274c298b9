/*
 * Works out where services put their sockets and data, and builds the environment they start with.
 * Socket paths come from the temp directory, or from a short hashed directory under /tmp when the
 * name would be too long. service_base_environment gives the starting copy, the two configure
 * functions overwrite entries in it, and check_environment_limits belongs after them, or it would
 * miss the values they set.
 */
#include "services/runtime.hpp"

#include <bit>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "runtime_paths/runtime_paths.hpp"

namespace vessa::services::runtime {
namespace {

namespace fs = std::filesystem;

// The longer of the two socket names, 10 bytes against 7 for "compute", so a directory that fits
// this one fits both.
constexpr std::string_view kLengthProbeSocket = "hostServer";
// A macOS socket address holds 104 path bytes, the closing NUL included.
constexpr std::size_t kMaxSocketPath = 103;

// A shell variable as text: unset or not UTF-8 counts as absent.
std::optional<std::string> text_variable(std::string_view name) {
  auto value = base::env::get(name);
  if (value && !base::utf8::is_valid(*value)) return std::nullopt;
  return value;
}

std::string app_id() {
  return text_variable("APP_ID").value_or("io.kestro");
}

struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ULL;
  std::uint64_t v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL;
  std::uint64_t v3 = 0x7465646279746573ULL;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  // One message word costs one round, the 1 in SipHash-1-3. The word goes into v3 before the round
  // and into v0 after it.
  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

}  // namespace

std::uint64_t siphash13(std::string_view bytes) {
  SipState s;
  const std::size_t words = bytes.size() / 8;
  for (std::size_t w = 0; w < words; ++w) {
    std::uint64_t m = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      // Built by shifts, lowest byte first, so the result does not depend on the machine's byte
      // order.
      m |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[w * 8 + i])) << (8 * i);
    }
    s.compress(m);
  }
  // The last word holds the length in its top byte and the 0 to 7 leftover bytes below: "abc"
  // gives 0x0300000000636261. It is compressed even when nothing is left over.
  std::uint64_t last = static_cast<std::uint64_t>(bytes.size() & 0xFF) << 56;
  for (std::size_t i = words * 8; i < bytes.size(); ++i) {
    last |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i]))
            << (8 * (i - words * 8));
  }
  s.compress(last);
  s.v2 ^= 0xFF;
  for (int i = 0; i < 3; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// Hashes the path's components, not its spelling: "/tmp//x/" and "/tmp/./x" give the same value.
// Separators and a "." after a separator are dropped; a leading "." and ".." are kept.
std::uint64_t path_hash(std::string_view path) {
  std::string stream;
  std::uint64_t count = 0;
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view run = path.substr(i, end - i);
    bool after_separator = i > 0 && path[i - 1] == '/';
    if (!(run == "." && after_separator)) {
      stream.append(run);
      // Records where components end. "/ab/c" and "/a/bc" both append "abc", but their counts end
      // as 0x6000000000000000 and 0x9000000000000000, so the hashed streams differ.
      count = std::rotr(count + run.size(), 2);
    }
    i = end;
  }
  for (int b = 0; b < 8; ++b) stream.push_back(static_cast<char>((count >> (8 * b)) & 0xFF));
  return siphash13(stream);
}

fs::path service_temp_directory() {
  fs::path t = runtime_paths::temp_directory();
  std::string probe = fmt::format("{}.{}.sock", app_id(), kLengthProbeSocket);
  // With the default id the probe is "io.kestro.hostServer.sock", 25 bytes; with the slash, a
  // directory of up to 77 bytes fits.
  if ((t / probe).native().size() <= kMaxSocketPath) return t;
  // The name depends on the temp directory alone, so repeated calls agree on it. With the default
  // id the full probe path is 54 bytes.
  return fs::path("/tmp") / fmt::format("kestro-{:016x}", path_hash(t.native()));
}

std::string service_socket_name(ServiceKind kind) {
  fs::path path = service_temp_directory() / fmt::format("{}.{}.sock", app_id(), socket_name(kind));
  std::string text = path.native();
  if (base::utf8::is_valid(text)) return text;
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length;
    char32_t cp = base::utf8::decode_at(text, i, &length);
    // A length of 1 marks an undecodable byte. A real U+FFFD in the path takes three bytes and is
    // copied by the other branch.
    if (cp == base::utf8::kReplacement && length == 1) {
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(text, i, length);
    }
    i += length;
  }
  return out;
}

fs::path service_user_data_directory() {
  // Used as it stands, with no UTF-8 test, unlike the values read through text_variable.
  if (auto dir = base::env::get("KESTRO_USER_DATA_DIR")) return fs::path(*dir);
  return runtime_paths::system_temp_directory() / "Kestro";
}

void configure_service_runtime_environment(base::env::Snapshot& environment,
                                           const fs::path& user_data_directory) {
  environment["USER_DATA_PATH"] = user_data_directory.native();
  environment["RESOURCES_PATH"] = (user_data_directory / "resources").native();
}

void configure_service_identity_environment(base::env::Snapshot& environment,
                                            const fs::path& socket_directory) {
  environment.insert_or_assign("KESTRO_PARENT_LIFETIME_STDIN", std::string("1"));
  // The same id goes into the socket file names, so a service is told the one its socket path was
  // built with.
  environment["APP_ID"] = app_id();
  environment["APP_NAME"] = text_variable("APP_NAME").value_or("Kestro");
  environment["CURRENT_ENV"] = text_variable("CURRENT_ENV").value_or("staging");
  environment["TEMP_FOLDER_PATH"] = socket_directory.native();
  environment["LOG_FOLDER_PATH"] = runtime_paths::log_directory().native();
  // Present even when the shell has none: the services read an empty session as "none".
  std::string session;
  if (auto value = text_variable("KESTRO_SESSION_ID")) session = std::move(*value);
  environment["KESTRO_SESSION_ID"] = std::move(session);
}

base::env::Snapshot service_base_environment() {
  base::env::Snapshot environment = base::env::snapshot();
  // Taken out of the copy so that a service does not inherit it.
  environment.erase("KESTRO_MIGRATION_TOKEN");
  return environment;
}

Status check_environment_limits(const base::env::Snapshot& environment) {
  for (const auto& [name, value] : environment) {
    // Counts the "=" and the closing NUL: PATH=/bin is 4 + 1 + 4 + 1 = 10 bytes. A string of
    // exactly the limit passes. The error gives the name and size but not the value.
    std::size_t size = name.size() + 1 + value.size() + 1;
    if (size > kMaxEnvironmentString) {
      return fail(fmt::format(
          "environment variable {} is {} bytes, over the system limit of {} bytes per variable",
          name, size, kMaxEnvironmentString));
    }
  }
  return ok();
}

}  // namespace vessa::services::runtime
