#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "base/result.hpp"
#include "net/response_head.hpp"

namespace vessa::net {

// Blocking HTTP(S) on libcurl. Each request builds its own transfer and drops it afterwards;
// system proxies are never used; TLS verifies peers against the system trust store (plus the
// settings' extra CA file).

enum class ErrorKind {
  invalid_request,  // unusable URL or option
  connect,          // name resolution or TCP connection
  timeout,          // connect or total time-out
  tls,              // handshake or certificate verification
  redirect,         // a redirect refused by the policy, or one too many
  truncated,        // the body ended before its declared length
  too_large,        // the body is over the caller's cap
  cancelled,        // the caller cancelled the transfer
  io,               // writing the body out failed
  protocol,         // the server broke the protocol (a transfer coding other than chunked,
                    // disagreeing lengths, a malformed status line)
  transport,        // any other transfer failure
};

struct Error {
  ErrorKind kind = ErrorKind::transport;
  std::string message;  // the client's error text
  std::string cause;    // for a refused redirect: the policy's text
};

template <typename T>
using NetResult = tl::expected<T, Error>;

// Process-wide client settings. Tests add their CA and map names to loopback here; nothing is
// read from the environment.
// A mapping sends connections for host:port to `address`; with a target port they go to
// address:target_port instead, so https://name/ (port 443) can reach a loopback server on an
// ephemeral port while the URL, the TLS name check and the request's Host stay those of the name.
struct HostMapping {
  std::string host;
  int port = 443;
  std::string address;  // e.g. "127.0.0.1"
  std::optional<int> target_port = std::nullopt;
};
struct Settings {
  std::optional<std::filesystem::path> extra_ca_file;
  std::vector<HostMapping> host_mappings;
};
Settings settings();
void set_settings(Settings settings);
class ScopedSettings {
 public:
  explicit ScopedSettings(Settings replacement);
  ~ScopedSettings();
  ScopedSettings(const ScopedSettings&) = delete;
  ScopedSettings& operator=(const ScopedSettings&) = delete;

 private:
  Settings saved_;
};

// What to do with a redirect response (301, 302, 303, 307, 308 with a Location).
struct RedirectPolicy {
  enum class Mode { none, follow, manual };
  Mode mode = Mode::follow;
  // follow: the most redirects followed in one chain; the next one fails the request.
  std::size_t max_redirects = 10;
  // manual: called for each redirect with its absolute target and the URLs requested so far
  // in this chain (the first request included). An error text refuses the hop; it becomes
  // the request error's cause. A manual policy without a callback is refused by `send`.
  std::function<Status(const std::string& target, const std::vector<std::string>& chain)> decide;

  // A redirect response is answered as it is.
  static RedirectPolicy none() { return {Mode::none, 0, {}}; }
  static RedirectPolicy follow(std::size_t max) { return {Mode::follow, max, {}}; }
  static RedirectPolicy manual(decltype(decide) fn) { return {Mode::manual, 0, std::move(fn)}; }
};

// A transfer slower than `bytes_per_second` for a whole `window` fails with a time-out; this
// also ends a wait for a server that accepted the connection and never answers. Time the reader
// leaves the transfer paused (not reading) does not count.
struct LowSpeedLimit {
  std::uint32_t bytes_per_second = 1;
  std::chrono::seconds window{30};
};

inline constexpr std::chrono::milliseconds kDefaultConnectTimeout{30'000};

// Every request is bounded by the connect time-out (name resolution, TCP and TLS) and the
// low-speed limit, whatever the caller sets; the total time-out is the caller's choice.
struct ClientOptions {
  // Unset: kDefaultConnectTimeout.
  std::optional<std::chrono::milliseconds> connect_timeout = kDefaultConnectTimeout;
  // The whole exchange: connection, request, every redirect hop and the whole body.
  std::optional<std::chrono::milliseconds> total_timeout;
  // Each hop's target must keep https when the chain started on it (a downgrade to http is
  // refused), and Authorization, Cookie and Proxy-Authorization are dropped for good from the
  // first hop that leaves the origin (scheme, host and port) of the hop before it.
  RedirectPolicy redirects = RedirectPolicy::follow(10);
  LowSpeedLimit low_speed = LowSpeedLimit{};
  // Judges the address each connection of every hop is about to be made to (its numeric text,
  // "127.0.0.1" or "::1", after the name was resolved), given the hop's URL. An error text
  // refuses the address before any packet is sent; when no address of the hop is left, the
  // request fails with `connect` and that text as its cause. Not consulted for the address that
  // a host mapping of the settings names for the hop's host and port: that is the caller's own
  // arrangement (tests reaching their loopback servers under the names of the web), whereas the
  // answer for a name, a mapping's target name included, comes from the resolver. Unset: every
  // address is taken.
  std::function<Status(const std::string& hop_url, const std::string& address)> connect_check = {};
};

enum class Method { get, head, post };

struct Request {
  Method method = Method::get;
  std::string url;
  // Names must be tokens and values hold no CR, LF or NUL; `send` refuses the request otherwise
  // (invalid_request), so no header can smuggle another line onto the wire.
  std::vector<Header> headers;
  std::string body;  // POST only
};

// Called after each piece of body written out with the piece and the bytes written so far;
// false cancels the transfer.
using ChunkCallback = std::function<bool(std::string_view chunk, std::uint64_t written)>;

struct StreamOptions {
  ChunkCallback on_chunk;
  // Fail with too_large once more than this many bytes arrived (they are not written).
  std::optional<std::uint64_t> max_bytes;
  // At least 1; 0 is refused (invalid_request).
  std::size_t chunk_size = std::size_t{64} * 1024;
};

class Transfer;

// A response whose headers have arrived; the body is read on demand.
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  int status() const;
  // The status code and its standard reason phrase, "404 Not Found".
  std::string status_line() const;
  // The URL this response came from (the last hop of a redirect chain).
  const std::string& url() const;
  // The head of the final response as it was when `send` returned; chunked trailers never
  // change it.
  const std::vector<Header>& headers() const;
  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  std::optional<std::uint64_t> content_length() const;

  // Fills `buffer` with up to `size` bytes; fewer only at the end of the body. 0 means the
  // body ended completely. A connection closed or reset before the end is `truncated`.
  NetResult<std::size_t> read(char* buffer, std::size_t size);
  // Up to `size` bytes as soon as any have arrived, so a reader sees the body as it comes; 0 only
  // at the end of the body.
  NetResult<std::size_t> read_some(char* buffer, std::size_t size);
  // Reads at most `limit` bytes (stops there; the rest of the body stays unread).
  NetResult<std::string> read_at_most(std::size_t limit);
  // The whole body; too_large when it declares or delivers more than `cap` bytes.
  NetResult<std::string> read_to_end(std::size_t cap);
  // Streams the body to a descriptor in reads of `chunk_size` bytes; answers the bytes written.
  NetResult<std::uint64_t> stream_to(int fd, const StreamOptions& options = {});

  // Ends the transfer from any thread; a blocked read returns cancelled.
  void cancel();

 private:
  friend class Client;
  explicit Response(std::unique_ptr<Transfer> t);
  std::unique_ptr<Transfer> transfer_;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});

  // Sends the request and follows redirects as the policy says; answers once the headers of
  // the final response have arrived.
  NetResult<Response> send(const Request& request) const;
  NetResult<Response> get(const std::string& url, std::vector<Header> headers = {}) const;

  const ClientOptions& options() const { return options_; }

 private:
  ClientOptions options_;
};

// "404 Not Found"; the code alone for a code without a standard phrase.
std::string status_text(int code);

}  // namespace vessa::net
