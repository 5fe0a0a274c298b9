/*
 * Sends HTTP requests through libcurl and hands back a response whose body is read on demand. A
 * client builds one transfer for a request; begin checks the request, runs it hop by hop and
 * judges each redirect itself, and returns once the final head is in. After that, reads drive the
 * same transfer: libcurl's callbacks fill a buffer, the reader drains it, and the transfer pauses
 * when the buffer is full. Cancellation is a flag seen by the callbacks and the pump loop.
 * Process-wide settings are copied under a lock at the start of each hop.
 */
#include "net/net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/os_error.hpp"
#include "base/strings.hpp"
#include "url/url.hpp"

namespace vessa::net {
namespace {

using Clock = std::chrono::steady_clock;

// Body bytes held ahead of the reader before the transfer is paused.
constexpr std::size_t kHighWater = std::size_t{512} * 1024;

// A function-local static is built on first use, and C++ makes that initialisation thread-safe, so
// settings work even when another static object asks for them during start-up.
std::mutex& settings_lock() {
  static std::mutex m;
  return m;
}
// The reference may be used only while settings_lock is held; settings and set_settings are the
// two functions that do so.
Settings& current_settings() {
  static Settings s;
  return s;
}

// curl_global_init has to run before other libcurl calls; call_once makes concurrent first
// transfers wait until it has finished.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Maps a libcurl code to the caller's error kind. It is the last resort of failure, which first
// tests for causes the code alone cannot show, such as a cancellation or a refused head. Codes not
// listed become transport.
ErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return ErrorKind::invalid_request;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return ErrorKind::connect;
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return ErrorKind::tls;
    case CURLE_PARTIAL_FILE:
      return ErrorKind::truncated;
    default:
      return ErrorKind::transport;
  }
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// Returns a copy, so the caller can use it without the lock while another thread replaces the
// settings.
Settings settings() {
  std::lock_guard g(settings_lock());
  return current_settings();
}
void set_settings(Settings s) {
  std::lock_guard g(settings_lock());
  current_settings() = std::move(s);
}
// Saves the current settings before replacing them. The settings are global, so the replacement is
// seen by all threads, and nested scopes must end in reverse order for the right values to come
// back.
ScopedSettings::ScopedSettings(Settings replacement) : saved_(settings()) {
  set_settings(std::move(replacement));
}
ScopedSettings::~ScopedSettings() {
  set_settings(saved_);
}

// Gives the code with its reason phrase, as in "404 Not Found". A code missing from the table
// comes back as the bare number, so 599 gives "599".
std::string status_text(int code) {
  const char* reason = nullptr;
  switch (code) {
    case 100:
      reason = "Continue";
      break;
    case 101:
      reason = "Switching Protocols";
      break;
    case 200:
      reason = "OK";
      break;
    case 201:
      reason = "Created";
      break;
    case 202:
      reason = "Accepted";
      break;
    case 203:
      reason = "Non Authoritative Information";
      break;
    case 204:
      reason = "No Content";
      break;
    case 205:
      reason = "Reset Content";
      break;
    case 206:
      reason = "Partial Content";
      break;
    case 300:
      reason = "Multiple Choices";
      break;
    case 301:
      reason = "Moved Permanently";
      break;
    case 302:
      reason = "Found";
      break;
    case 303:
      reason = "See Other";
      break;
    case 304:
      reason = "Not Modified";
      break;
    case 307:
      reason = "Temporary Redirect";
      break;
    case 308:
      reason = "Permanent Redirect";
      break;
    case 400:
      reason = "Bad Request";
      break;
    case 401:
      reason = "Unauthorized";
      break;
    case 402:
      reason = "Payment Required";
      break;
    case 403:
      reason = "Forbidden";
      break;
    case 404:
      reason = "Not Found";
      break;
    case 405:
      reason = "Method Not Allowed";
      break;
    case 406:
      reason = "Not Acceptable";
      break;
    case 408:
      reason = "Request Timeout";
      break;
    case 409:
      reason = "Conflict";
      break;
    case 410:
      reason = "Gone";
      break;
    case 411:
      reason = "Length Required";
      break;
    case 412:
      reason = "Precondition Failed";
      break;
    case 413:
      reason = "Payload Too Large";
      break;
    case 414:
      reason = "URI Too Long";
      break;
    case 415:
      reason = "Unsupported Media Type";
      break;
    case 416:
      reason = "Range Not Satisfiable";
      break;
    case 418:
      reason = "I'm a teapot";
      break;
    case 422:
      reason = "Unprocessable Entity";
      break;
    case 425:
      reason = "Too Early";
      break;
    case 426:
      reason = "Upgrade Required";
      break;
    case 428:
      reason = "Precondition Required";
      break;
    case 429:
      reason = "Too Many Requests";
      break;
    case 431:
      reason = "Request Header Fields Too Large";
      break;
    case 451:
      reason = "Unavailable For Legal Reasons";
      break;
    case 500:
      reason = "Internal Server Error";
      break;
    case 501:
      reason = "Not Implemented";
      break;
    case 502:
      reason = "Bad Gateway";
      break;
    case 503:
      reason = "Service Unavailable";
      break;
    case 504:
      reason = "Gateway Timeout";
      break;
    case 505:
      reason = "HTTP Version Not Supported";
      break;
    case 507:
      reason = "Insufficient Storage";
      break;
    case 508:
      reason = "Loop Detected";
      break;
    case 511:
      reason = "Network Authentication Required";
      break;
    default:
      break;
  }
  return reason ? fmt::format("{} {}", code, reason) : std::to_string(code);
}

// One request chain on its own curl easy and multi handles.
class Transfer {
 public:
  // Either handle may be null when libcurl cannot allocate it; begin tests both before using them.
  Transfer() {
    global_init();
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
  }
  // The easy handle is taken off the multi handle before either is cleaned up, the order libcurl
  // requires. The members are destroyed after this body, so the lists and the request body outlive
  // the handle that points at them.
  ~Transfer() {
    detach();
    if (easy_) curl_easy_cleanup(easy_);
    if (multi_) curl_multi_cleanup(multi_);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  NetResult<void> begin(const ClientOptions& options, const Request& request);
  NetResult<std::size_t> read(char* buffer, std::size_t size);
  NetResult<std::size_t> read_some(char* buffer, std::size_t size);
  // May be called while another thread drives the transfer: the flag is atomic, and libcurl allows
  // curl_multi_wakeup from any thread. The wakeup cuts short the poll in pump_until, which would
  // otherwise sleep for up to a second before the flag is seen.
  void cancel() {
    cancelled_.store(true);
    curl_multi_wakeup(multi_);
  }

  const ResponseHead& head() const { return head_; }
  // The URL of the latest hop, so after redirects it is the final address and not the requested
  // one.
  std::string url;

 private:
  // Runs one request without following redirects and returns when its head is complete; the body
  // may still be arriving.
  NetResult<void> start_hop(const ClientOptions& options, Method method, const std::string& url,
                            const std::vector<Header>& extra, const std::string& body);
  // Drives the transfer until `ready` holds or it ends.
  NetResult<void> pump_until(const std::function<bool()>& ready);
  Error failure(CURLcode code) const;
  // Does nothing when the handle is not attached, so it can be repeated. Removing the handle also
  // abandons a transfer still in progress.
  void detach() {
    if (attached_) {
      curl_multi_remove_handle(multi_, easy_);
      attached_ = false;
    }
  }

  // The callbacks are static because libcurl takes plain function pointers; each gets the Transfer
  // back through its user-data pointer. The Transfer must therefore keep its address while a
  // transfer runs.
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
  static curl_socket_t on_open_socket(void* self, curlsocktype purpose, curl_sockaddr* address);
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);

  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  bool attached_ = false;
  // Reset for each hop, so it describes the latest response alone.
  ResponseHead head_;
  // Set when libcurl reports the transfer done; until then result_ says nothing about the outcome.
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
  // Set when on_body refuses data because the buffer is full; read_some clears it and resumes the
  // transfer.
  bool paused_ = false;
  // The unread body bytes are those from pending_at_ to the end of pending_. With 100 bytes held
  // and pending_at_ at 30, 70 are still to be handed out.
  std::string pending_;
  std::size_t pending_at_ = 0;
  std::atomic<bool> cancelled_{false};
  // libcurl keeps pointers to these lists and does not copy them, so they must live as long as the
  // transfer that uses them.
  std::unique_ptr<curl_slist, SlistDeleter> header_list_;
  std::unique_ptr<curl_slist, SlistDeleter> resolve_list_;
  std::unique_ptr<curl_slist, SlistDeleter> connect_to_list_;
  // The request body under the transfer's own ownership, because CURLOPT_POSTFIELDS does not copy
  // the data.
  std::string body_;
  char error_buffer_[CURL_ERROR_SIZE] = {};
  // Set once in begin and shared by the hops and the body reads, so redirects do not extend the
  // total time.
  std::optional<Clock::time_point> deadline_;
  // The hop's connection rule, the addresses host mappings name for the hop (exempt from it, as
  // "address:port") and the rule's last refusal.
  std::function<Status(const std::string&, const std::string&)> connect_check_;
  std::vector<std::string> mapped_addresses_;
  std::optional<std::string> refusal_;
};

// Returning a count other than the one offered makes libcurl abort with a write error; failure
// then takes the real reason from head_.
std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t count, void* self_ptr) {
  auto* self = static_cast<Transfer*>(self_ptr);
  // A refused head ends the transfer here, before the body is read or decoded.
  return self->head_.feed(std::string_view(data, size * count)) ? size * count : 0;
}

std::size_t Transfer::on_body(char* data, std::size_t size, std::size_t count, void* self_ptr) {
  auto* self = static_cast<Transfer*>(self_ptr);
  if (self->cancelled_.load()) return 0;  // ends the transfer with a write error
  std::size_t n = size * count;
  // The limit is tested before appending, so the buffer can pass it by one delivery: with 524287
  // bytes unread the next piece is still taken whole, with 524288 it is refused. libcurl keeps
  // refused data and delivers it again after the transfer resumes, so nothing is lost and nothing
  // may be appended here.
  if (self->pending_.size() - self->pending_at_ >= kHighWater) {
    self->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (self->pending_at_ > 0 && self->pending_at_ == self->pending_.size()) {
    self->pending_.clear();
    self->pending_at_ = 0;
  }
  self->pending_.append(data, n);
  return n;
}

namespace {

// The numeric text of a socket address with its port, "127.0.0.1" and 443, or none for a family
// other than IPv4 and IPv6.
std::optional<std::pair<std::string, int>> numeric_address(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    sockaddr_in v4{};
    // Copied into a structure of the right type instead of casting the pointer, which avoids
    // alignment and aliasing trouble.
    std::memcpy(&v4, address, sizeof v4);
    if (!inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text)) return std::nullopt;
    // The port is stored in network byte order; ntohs turns it into the host's.
    return std::pair<std::string, int>(text, ntohs(v4.sin_port));
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 v6{};
    std::memcpy(&v6, address, sizeof v6);
    if (!inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text)) return std::nullopt;
    return std::pair<std::string, int>(text, ntohs(v6.sin6_port));
  }
  return std::nullopt;
}

// A mapping's address in the form `numeric_address` gives, when it is an address at all (and not
// a name the resolver answers for).
std::optional<std::string> canonical_address(std::string text) {
  // Removes the brackets of an IPv6 literal, which inet_pton does not accept: "[::1]" becomes
  // "::1".
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
    text = text.substr(1, text.size() - 2);
  char out[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  // Parsing and printing again gives one spelling per address, so plain string comparison works.
  // For IPv6, "0:0:0:0:0:0:0:1" comes out as "::1".
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1 && inet_ntop(AF_INET, &v4, out, sizeof out))
    return std::string(out);
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1 && inet_ntop(AF_INET6, &v6, out, sizeof out))
    return std::string(out);
  return std::nullopt;
}

}  // namespace

// libcurl calls this for each socket it is about to open, after the host name has been resolved,
// so the rule judges the real address and not only the name. It is installed only when
// connect_check_ is set, which is why that is called without a test. Returning CURL_SOCKET_BAD
// makes the attempt fail.
curl_socket_t Transfer::on_open_socket(void* self_ptr, curlsocktype purpose,
                                       curl_sockaddr* address) {
  auto* self = static_cast<Transfer*>(self_ptr);
  if (purpose == CURLSOCKTYPE_IPCXN) {
    auto numeric = numeric_address(&address->addr);
    if (!numeric) {
      // The reason is kept aside because libcurl itself reports just a failed connection; failure
      // puts this text into the error.
      self->refusal_ = "the connection's address is neither IPv4 nor IPv6";
      return CURL_SOCKET_BAD;
    }
    const auto& mapped = self->mapped_addresses_;
    if (std::find(mapped.begin(), mapped.end(),
                  fmt::format("{}:{}", numeric->first, numeric->second)) == mapped.end()) {
      if (auto verdict = self->connect_check_(self->url, numeric->first); !verdict) {
        self->refusal_ = verdict.error();
        return CURL_SOCKET_BAD;
      }
    }
  }
#ifdef SOCK_CLOEXEC
  // Setting close-on-exec as the socket is created leaves no moment in which a program started by
  // another thread could inherit it.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
#else
  // Without SOCK_CLOEXEC the flag needs a second call after the socket exists.
  curl_socket_t fd = ::socket(address->family, address->socktype, address->protocol);
  if (fd != CURL_SOCKET_BAD) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#endif
}

// Turns a libcurl code into the error shown to the caller, testing the most specific causes first.
// The order matters: cancelling and refusing a head both surface as a write error, so the code by
// itself would name neither.
Error Transfer::failure(CURLcode code) const {
  if (cancelled_.load()) return {ErrorKind::cancelled, "the transfer was cancelled", {}};
  auto text = [&](std::string_view detail) {
    return fmt::format("request to {} failed: {}", url, detail);
  };
  // The refusal text also goes into the error's third field, without the "request to ... failed"
  // wrapping.
  if (refusal_ && code == CURLE_COULDNT_CONNECT)
    return {ErrorKind::connect, text(*refusal_), *refusal_};
  // A head the parser rejected explains the failure better than the write error it caused.
  switch (head_.failure()) {
    case ResponseHead::Failure::none:
      break;
    case ResponseHead::Failure::too_large:
      return {ErrorKind::too_large, text(head_.failure_text()), {}};
    default:
      return {ErrorKind::protocol, text(head_.failure_text()), {}};
  }
  // The buffer holds libcurl's detailed message when there is one; it can be empty, and then the
  // general text for the code is used.
  std::string detail = error_buffer_[0] ? std::string(error_buffer_) : curl_easy_strerror(code);
  // curl refuses a single header line over its own limit as if memory had run out.
  if (code == CURLE_OUT_OF_MEMORY && !head_.complete())
    return {
        ErrorKind::too_large,
        text(fmt::format("the response head is larger than {} bytes", ResponseHead::kMaxHeadBytes)),
        {}};
  // Once the head is in, a connection that closes or resets early has cut the body short.
  if (head_.complete() && (code == CURLE_RECV_ERROR || code == CURLE_PARTIAL_FILE))
    return {ErrorKind::truncated, text(fmt::format("the body was cut short: {}", detail)), {}};
  return {kind_of(code), text(detail), {}};
}

NetResult<void> Transfer::start_hop(const ClientOptions& options, Method method,
                                    const std::string& hop_url, const std::vector<Header>& extra,
                                    const std::string& body) {
  // The handle must leave the multi handle before it is reset and configured for another hop.
  detach();
  // Puts every option back to its default, so nothing set for an earlier hop, such as a POST body
  // or header list, carries over. It also drops the old list pointers, which makes freeing the
  // lists below possible.
  curl_easy_reset(easy_);
  head_ = ResponseHead();
  finished_ = paused_ = false;
  result_ = CURLE_OK;
  pending_.clear();
  pending_at_ = 0;
  // Emptied so that failure cannot report a message left by the previous hop.
  error_buffer_[0] = '\0';
  url = hop_url;

  // One copy serves the whole hop; a change made meanwhile takes effect from the next hop on.
  auto s = settings();
  CURL* e = easy_;
  curl_easy_setopt(e, CURLOPT_URL, hop_url.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer_);
  // Keeps libcurl from using signals for timeouts, which is needed when transfers run on several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // System and environment proxies never apply.
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  // Redirects stay off in libcurl because begin judges and follows them itself.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // This names the lowest version accepted, so TLS 1.3 can still be negotiated.
  curl_easy_setopt(e, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 requires the certificate to match the host name in the URL.
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (s.extra_ca_file) {
    // The extra CA joins the system store rather than replacing it.
    curl_easy_setopt(e, CURLOPT_CAINFO, s.extra_ca_file->c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, "/etc/ssl/certs");
  }
  resolve_list_.reset();
  connect_to_list_.reset();
  for (const auto& m : s.host_mappings) {
    if (m.target_port) {
      std::string entry = fmt::format("{}:{}:{}:{}", m.host, m.port, m.address, *m.target_port);
      // curl_slist_append returns the head of the extended list, so ownership is released to it
      // and taken back; a plain get would let reset free the list still in use.
      connect_to_list_.reset(curl_slist_append(connect_to_list_.release(), entry.c_str()));
    } else {
      std::string entry = fmt::format("{}:{}:{}", m.host, m.port, m.address);
      resolve_list_.reset(curl_slist_append(resolve_list_.release(), entry.c_str()));
    }
  }
  if (resolve_list_) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve_list_.get());
  if (connect_to_list_) curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_to_list_.get());
  connect_check_ = options.connect_check;
  mapped_addresses_.clear();
  refusal_.reset();
  if (connect_check_) {
    // If the URL does not parse, the exempt list stays empty and the rule applies to every
    // address.
    if (auto hop = url::Url::parse(hop_url)) {
      auto port = hop->port_or_default();
      for (const auto& m : s.host_mappings) {
        // Only mappings for this hop's own host and port count, so a mapping meant for another
        // host gives no exemption here.
        if (!port || m.port != *port || !base::ascii_iequals(m.host, hop->hostname())) continue;
        // A mapping to a name has no fixed address to compare with, so it adds no exemption and
        // the resolved address is judged.
        if (auto address = canonical_address(m.address))
          mapped_addresses_.push_back(
              fmt::format("{}:{}", *address, m.target_port.value_or(m.port)));
      }
    }
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Transfer::on_open_socket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
  }
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 64L * 1024);
  // Kept at 1 or more because libcurl reads 0 as its own default timeout, not as no time at all.
  auto connect_timeout = options.connect_timeout.value_or(kDefaultConnectTimeout);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::max<long long>(1, connect_timeout.count())));
  // Both low-speed values are raised to at least 1, since a 0 in either would switch off the stall
  // check.
  curl_easy_setopt(
      e, CURLOPT_LOW_SPEED_LIMIT,
      static_cast<long>(std::max<std::uint32_t>(1, options.low_speed.bytes_per_second)));
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(std::max<long long>(1, options.low_speed.window.count())));
  if (deadline_) {
    // libcurl counts its timeout per transfer, so each hop gets what is left: with 30 seconds in
    // total and 12 used, it is given 18000 ms. The limit goes on counting while the body is read.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now());
    // Less than a millisecond rounds down to 0, which libcurl would take as no limit, so it ends
    // here as a timeout.
    if (left.count() <= 0)
      return tl::unexpected(Error{
          ErrorKind::timeout, fmt::format("request to {} failed: operation timed out", url), {}});
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  }
  header_list_.reset();
  for (const auto& h : extra) {
    // libcurl takes "Name;" as a header with an empty value, whereas "Name:" would remove the
    // header.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    header_list_.reset(curl_slist_append(header_list_.release(), line.c_str()));
  }
  // An empty Expect removes the "Expect: 100-continue" libcurl may add to a POST, which can delay
  // the body while it waits for an answer.
  if (method == Method::post)
    header_list_.reset(curl_slist_append(header_list_.release(), "Expect:"));
  if (header_list_) curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list_.get());
  switch (method) {
    case Method::get:
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
      break;
    case Method::head:
      // Makes the request a HEAD and keeps libcurl from waiting for a body.
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
      break;
    case Method::post:
      // Copied before its pointer is handed over, because begin may clear its own body while
      // following a redirect.
      body_ = body;
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body_.data());
      // The explicit size lets the body contain NUL bytes; without it libcurl would measure the
      // data with strlen.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
      break;
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  if (curl_multi_add_handle(multi_, e) != CURLM_OK)
    return tl::unexpected(Error{ErrorKind::transport, "could not start the transfer", {}});
  // Set only after a successful add, so detach never removes a handle that was not added.
  attached_ = true;
  return pump_until([this] { return head_.complete(); });
}

// Alternates between letting libcurl work and waiting for activity, on the caller's own thread; no
// bytes move unless someone is in here. Success means that the condition holds or that the
// transfer ended without an error, so callers must still check which it was.
NetResult<void> Transfer::pump_until(const std::function<bool()>& ready) {
  while (!ready() && !finished_) {
    // The code passed is a placeholder: with the flag set, failure reports the cancellation
    // whatever the code.
    if (cancelled_.load()) return tl::unexpected(failure(CURLE_WRITE_ERROR));
    int running = 0;
    if (curl_multi_perform(multi_, &running) != CURLM_OK)
      return tl::unexpected(Error{ErrorKind::transport, "the transfer failed", {}});
    // The second argument receives the number of messages left, so running is reused here as a
    // throwaway.
    while (CURLMsg* msg = curl_multi_info_read(multi_, &running)) {
      if (msg->msg == CURLMSG_DONE) {
        finished_ = true;
        result_ = msg->data.result;
      }
    }
    // Tested again before waiting; otherwise a condition met by this round's work could cost up to
    // a second of sleep.
    if (ready() || finished_) break;
    // Returns early on socket activity, on libcurl's own timers or on the wakeup from cancel; 1000
    // ms is just the upper bound.
    curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
  }
  // Bytes that arrived before a failure are still handed out; the failure follows them.
  if (finished_ && result_ != CURLE_OK && !ready()) return tl::unexpected(failure(result_));
  // A transfer can end without an error and still bring no full head; this keeps callers from
  // seeing an empty response as a success.
  if (!ready() && finished_ && !head_.complete())
    return tl::unexpected(
        Error{ErrorKind::transport, fmt::format("request to {} failed: no response", url), {}});
  return {};
}

namespace {

// A request header name is a token; a value holds no CR, LF or NUL. Anything else could end the
// line early and put a header of the server's choosing (or a second request) on the wire.
bool is_token_char(char c) {
  // Written as plain ranges because isalnum depends on the locale and could admit other bytes.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::optional<std::string> header_refusal(const Header& h) {
  if (h.name.empty() || !std::all_of(h.name.begin(), h.name.end(), is_token_char))
    return std::string("a request header name must be a non-empty token");
  // The length 3 is needed: without it the view would stop at the NUL and that byte would never be
  // searched for.
  if (h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    return fmt::format("request header `{}` holds a CR, LF or NUL", h.name);
  return std::nullopt;
}

constexpr const char* kReadsDifferently = "the URL reads differently to the HTTP client";

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// What decides where a request goes: scheme, host, port and whether a user name or password
// rides along.
struct Authority {
  std::string scheme, host, port;
  bool credentials = false;
  // Scheme and host compare without regard to ASCII case. Ports compare as text, which works
  // because both sides fill in the scheme's default.
  bool operator==(const Authority& other) const {
    return base::ascii_iequals(scheme, other.scheme) && base::ascii_iequals(host, other.host) &&
           port == other.port && credentials == other.credentials;
  }
};

Authority authority_of(const url::Url& u) {
  auto port = u.port_or_default();
  return {u.scheme(), u.hostname(), port ? std::to_string(*port) : std::string(),
          u.has_credentials()};
}

// How libcurl itself reads `text`, resolved against `base` when one is given the way it
// resolves a Location; none when it cannot read it at all.
std::optional<Authority> curl_reading(const std::string& text, const std::string* base) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return std::nullopt;
  // The base has to be set first; libcurl then resolves a relative text set on the same handle
  // against it.
  if (base && curl_url_set(u.get(), CURLUPART_URL, base->c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  // A Location header may carry spaces and unencoded bytes, so those are tolerated here. The
  // request URL is read without that leniency.
  unsigned flags = base ? CURLU_URLENCODE | CURLU_ALLOW_SPACE : 0;
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), flags) != CURLUE_OK) return std::nullopt;
  Authority a;
  // Copies one part out and frees libcurl's string; a part that is absent leaves the target empty
  // and returns an error code.
  auto part = [&](CURLUPart which, std::string& into, unsigned get_flags) {
    char* value = nullptr;
    CURLUcode rc = curl_url_get(u.get(), which, &value, get_flags);
    if (value) into = value;
    curl_free(value);
    return rc;
  };
  if (part(CURLUPART_SCHEME, a.scheme, 0) != CURLUE_OK ||
      part(CURLUPART_HOST, a.host, CURLU_PUNYCODE) != CURLUE_OK ||
      part(CURLUPART_PORT, a.port, CURLU_DEFAULT_PORT) != CURLUE_OK)
    return std::nullopt;
  std::string user, password;
  // The return codes are ignored because a URL without a user or password is normal and simply
  // leaves the strings empty.
  part(CURLUPART_USER, user, 0);
  part(CURLUPART_PASSWORD, password, 0);
  a.credentials = !user.empty() || !password.empty();
  return a;
}

// libcurl only ever sees a URL that it reads exactly as the URL standard does: a text the two
// read differently (a backslash, a stray "@", an encoded host) could be judged for one host and
// sent to another.
bool curl_reads_alike(const url::Url& parsed, const std::string& text, const std::string* base) {
  // If libcurl cannot read the text at all, the answer is false, so the URL is refused.
  auto curl = curl_reading(text, base);
  return curl && *curl == authority_of(parsed);
}

// Names the headers that begin drops when a redirect leaves the origin they were meant for.
bool is_credential_header(const Header& h) {
  return base::ascii_iequals(h.name, "Authorization") || base::ascii_iequals(h.name, "Cookie") ||
         base::ascii_iequals(h.name, "Proxy-Authorization");
}

}  // namespace

// Checks everything that can be judged without the network, then loops: start a hop, look at its
// head, and either return or move on to the target of the redirect. On success the final head is
// complete and the body is left for the read calls.
NetResult<void> Transfer::begin(const ClientOptions& options, const Request& request) {
  // The clock starts before validation and the first connection, so the total covers the whole
  // chain.
  if (options.total_timeout) deadline_ = Clock::now() + *options.total_timeout;
  if (!easy_ || !multi_)
    return tl::unexpected(Error{ErrorKind::transport, "the HTTP client could not be built", {}});
  // Checked up front because the redirect branch calls the callback without testing it.
  if (options.redirects.mode == RedirectPolicy::Mode::manual && !options.redirects.decide)
    return tl::unexpected(Error{
        ErrorKind::invalid_request, "a manual redirect policy needs a decision callback", {}});
  for (const auto& h : request.headers)
    if (auto refusal = header_refusal(h))
      return tl::unexpected(Error{ErrorKind::invalid_request, *refusal, {}});
  auto first = url::Url::parse(request.url);
  std::string problem;
  if (!first) {
    problem = "invalid URL: " + first.error();
  } else if (first->scheme_view() != "http" && first->scheme_view() != "https") {
    problem = fmt::format("the scheme `{}` is not supported", first->scheme_view());
  } else if (!curl_reads_alike(*first, first->href(), nullptr)) {
    problem = kReadsDifferently;
  }
  if (!problem.empty())
    return tl::unexpected(Error{ErrorKind::invalid_request,
                                fmt::format("request to {} failed: {}", request.url, problem),
                                {}});
  Method method = request.method;
  std::string body = request.body;
  url::Url target = std::move(*first);
  std::vector<Header> headers = request.headers;
  // The URLs requested so far, the current one included; the decision callback gets it together
  // with the proposed target.
  std::vector<std::string> chain;
  std::size_t followed = 0;
  for (;;) {
    // What libcurl is handed is always the serialisation judged here, never a text as written.
    chain.push_back(target.href());
    if (auto r = start_hop(options, method, target.href(), headers, body); !r) return r;
    int status = head_.status();
    bool is_redirect =
        status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    // The first Location header counts and later ones are ignored.
    std::string location;
    for (const auto& h : head_.headers()) {
      if (base::ascii_iequals(h.name, "Location")) {
        location = h.value;
        break;
      }
    }
    // A redirect without a Location, or under a policy that follows none, is returned as an
    // ordinary response with its status and body.
    if (!is_redirect || location.empty() || options.redirects.mode == RedirectPolicy::Mode::none)
      return {};
    auto next = target.join(location);
    // Detaching ends the hop at once, so the body of a refused redirect is not fetched. The
    // message shows the resolved target when there is one and the raw Location otherwise.
    auto refuse = [&](std::string cause) -> NetResult<void> {
      detach();
      return tl::unexpected(Error{
          ErrorKind::redirect,
          fmt::format("redirect to {} refused: {}", next ? next->href() : location, cause), cause});
    };
    // With a maximum of 5, five redirects are followed and the sixth is refused, because followed
    // is then 5. In manual mode no count is applied here; the callback can use the length of the
    // chain.
    if (options.redirects.mode == RedirectPolicy::Mode::follow &&
        followed >= options.redirects.max_redirects)
      return refuse(
          fmt::format("too many redirects (at most {} followed)", options.redirects.max_redirects));
    if (!next) return refuse("the target is not a valid URL");
    // The Location as libcurl would read it must name the place the URL standard reads, and so
    // must the serialisation that is followed; otherwise the hop is judged for one host and
    // could reach another.
    if (!curl_reads_alike(*next, location, &target.href()) ||
        !curl_reads_alike(*next, next->href(), nullptr))
      return refuse(kReadsDifferently);
    if (options.redirects.mode == RedirectPolicy::Mode::manual) {
      // Asked only after the target has parsed and both readings agree, so the callback judges the
      // same address the next hop will use.
      if (auto verdict = options.redirects.decide(next->href(), chain); !verdict)
        return refuse(verdict.error());
    }
    // A chain that reached https stays on it: the next hop would carry the request, its
    // headers and the answer in clear.
    if (target.scheme_view() == "https" && next->scheme_view() != "https")
      return refuse("a redirect from https to http is not followed");
    // Removed from the working copy for good: if a chain goes from one origin to another and back,
    // the later hops still go without these headers.
    if (target.origin() != next->origin()) std::erase_if(headers, is_credential_header);
    ++followed;
    // As browsers do: 303 always, and 301/302 after a POST, continue with GET.
    if ((status == 303 && method != Method::head) ||
        ((status == 301 || status == 302) && method == Method::post)) {
      // A 307 or 308 does not come here, so it repeats the method and body unchanged; a HEAD stays
      // a HEAD even after a 303.
      method = Method::get;
      body.clear();
    }
    target = std::move(*next);
  }
}

// Repeats read_some until the buffer is full or the body ends, so a count below size means the
// end. If a later round fails, the error is returned in place of the count.
NetResult<std::size_t> Transfer::read(char* buffer, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    auto n = read_some(buffer + filled, size - filled);
    if (!n) return n;
    if (*n == 0) break;
    filled += *n;
  }
  return filled;
}

// Returns as soon as some bytes are there, up to size. A result of 0 means the end of the body, or
// that size was 0.
NetResult<std::size_t> Transfer::read_some(char* buffer, std::size_t size) {
  for (;;) {
    std::size_t avail = pending_.size() - pending_at_;
    // Buffered bytes come before the check for a finished transfer, so data received ahead of an
    // error reaches the caller first. A size of 0 returns at once without touching the network.
    if (avail > 0 || size == 0) {
      std::size_t n = std::min(avail, size);
      std::memcpy(buffer, pending_.data() + pending_at_, n);
      pending_at_ += n;
      return n;
    }
    if (finished_) {
      if (result_ != CURLE_OK) return tl::unexpected(failure(result_));
      return std::size_t{0};
    }
    // Everything held has been read at this point, so the buffer can start over without moving any
    // bytes.
    pending_.clear();
    pending_at_ = 0;
    if (paused_) {
      // Cleared before resuming, because curl_easy_pause may call on_body straight away and that
      // call may set the flag again.
      paused_ = false;
      curl_easy_pause(easy_, CURLPAUSE_CONT);
    }
    // This can also succeed because the transfer ended; the next turn of the loop then hands out
    // any bytes or reports the end.
    auto r = pump_until([this] { return pending_.size() > pending_at_; });
    if (!r) return tl::unexpected(r.error());
  }
}

Response::Response(std::unique_ptr<Transfer> t) : transfer_(std::move(t)) {}
// A move passes on the pointer alone. The Transfer stays where it is, which matters because
// libcurl's callbacks hold its address.
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
// Defined here, where Transfer is a complete type, as destroying the unique_ptr requires.
Response::~Response() = default;

int Response::status() const {
  return transfer_->head().status();
}
std::string Response::status_line() const {
  return status_text(transfer_->head().status());
}
const std::string& Response::url() const {
  return transfer_->url;
}
const std::vector<Header>& Response::headers() const {
  return transfer_->head().headers();
}

// The name is matched without regard to ASCII case, and the first of several equal headers wins.
std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& h : transfer_->head().headers())
    if (base::ascii_iequals(h.name, name)) return h.value;
  return std::nullopt;
}

std::optional<std::uint64_t> Response::content_length() const {
  return transfer_->head().content_length();
}

NetResult<std::size_t> Response::read(char* buffer, std::size_t size) {
  return transfer_->read(buffer, size);
}

NetResult<std::size_t> Response::read_some(char* buffer, std::size_t size) {
  return transfer_->read_some(buffer, size);
}

// Stops at the limit without an error and leaves the rest unread. With a limit of 100000 the first
// read asks for 65536 bytes and the second for 34464.
NetResult<std::string> Response::read_at_most(std::size_t limit) {
  std::string out;
  char buf[64 * 1024];
  while (out.size() < limit) {
    auto n = read(buf, std::min(sizeof buf, limit - out.size()));
    if (!n) return tl::unexpected(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

NetResult<std::string> Response::read_to_end(std::size_t cap) {
  auto too_large = [&] {
    return tl::unexpected(Error{
        ErrorKind::too_large, fmt::format("response body of {} exceeds {} bytes", url(), cap), {}});
  };
  // A declared length over the cap is refused before any of the body is read; a missing length
  // leaves the decision to the count below.
  if (auto declared = content_length(); declared && *declared > cap) return too_large();
  // One byte more than allowed is requested, so a body of exactly cap bytes can be told from a
  // longer one: with a cap of 1000, a result of 1001 means too large. At SIZE_MAX the addition
  // would wrap to 0, so it is skipped.
  auto body = read_at_most(cap == SIZE_MAX ? cap : cap + 1);
  if (!body) return body;
  if (body->size() > cap) return too_large();
  return body;
}

// Writes the body to the descriptor chunk by chunk and returns the total. The descriptor is not
// closed here, and what was written before a failure stays written.
NetResult<std::uint64_t> Response::stream_to(int fd, const StreamOptions& options) {
  // A read of 0 bytes is the end of the body, so a zero chunk would end every body at once.
  if (options.chunk_size == 0)
    return tl::unexpected(
        Error{ErrorKind::invalid_request, "the chunk size of a stream must be at least 1", {}});
  std::string buf(options.chunk_size, '\0');
  std::uint64_t written = 0;
  for (;;) {
    std::size_t want = buf.size();
    if (options.max_bytes) {
      // One byte past the maximum shows a body that is over it; the sum saturates at the top.
      std::uint64_t left = *options.max_bytes - written;
      // With a maximum of 100 and chunks of 64, the first read asks for 64; then 36 are left, so
      // the second asks for 37. Getting all 37 makes 101 and proves the body too long.
      std::uint64_t allowance = left == UINT64_MAX ? left : left + 1;
      if (allowance < want) want = static_cast<std::size_t>(allowance);
    }
    auto n = read(buf.data(), want);
    if (!n) return tl::unexpected(n.error());
    if (*n == 0) return written;
    // Tested before the write, so the descriptor never receives more than the maximum.
    if (options.max_bytes && written + *n > *options.max_bytes)
      return tl::unexpected(
          Error{ErrorKind::too_large,
                fmt::format("response body of {} exceeds {} bytes", url(), *options.max_bytes),
                {}});
    std::size_t done = 0;
    while (done < *n) {
      // write may take only part of the data, so the loop continues from done until the chunk is
      // out.
      ssize_t w = ::write(fd, buf.data() + done, *n - done);
      if (w < 0) {
        // A signal interrupted the call before anything was written, so the same range is tried
        // again.
        if (errno == EINTR) continue;
        return tl::unexpected(Error{ErrorKind::io, base::os_error(errno), {}});
      }
      done += static_cast<std::size_t>(w);
    }
    written += *n;
    // Called after the chunk is written, with the total so far; returning false stops the
    // transfer, but that chunk is already in the output.
    if (options.on_chunk && !options.on_chunk(std::string_view(buf.data(), *n), written)) {
      cancel();
      return tl::unexpected(Error{ErrorKind::cancelled, "the transfer was cancelled", {}});
    }
  }
}

void Response::cancel() {
  transfer_->cancel();
}

Client::Client(ClientOptions options) : options_(std::move(options)) {}

// A Response is made only once begin has succeeded, so its head is always complete. On failure the
// Transfer is destroyed here, which releases its handles.
NetResult<Response> Client::send(const Request& request) const {
  auto t = std::make_unique<Transfer>();
  if (auto r = t->begin(options_, request); !r) return tl::unexpected(r.error());
  return Response(std::move(t));
}

NetResult<Response> Client::get(const std::string& url, std::vector<Header> headers) const {
  Request r;
  r.url = url;
  r.headers = std::move(headers);
  return send(r);
}

}  // namespace vessa::net
