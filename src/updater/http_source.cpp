/*
 * Fetches the update feed and its package from the Core API over HTTP. A feed fetch validates the
 * response, gives the asset a fresh local file name and stores a receipt that ties this name to
 * the server's file name and release identifier. A download needs that receipt, so the feed must
 * be fetched first, and the asset passed in must be the one it returned. The receipt is shared
 * state behind a mutex, which is not held during network calls. The package is streamed to disk
 * while it is hashed, and a failure removes the partial file.
 */
#include "updater/http_source.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/os_error.hpp"
#include "base/strings.hpp"
#include "base/uuid.hpp"
#include "crypto/crypto.hpp"
#include "observability/event_log.hpp"
#include "updater/feed.hpp"
#include "updater/validation.hpp"

namespace vessa::updater {
namespace uf = update_framework;
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Six attempts have five waits between them, so the schedule must provide at least five entries.
constexpr int kMaxAttempts = 6;
constexpr std::size_t kChunk = 65'536;

uf::Error plain(std::string text) {
  return uf::Error::plain(std::move(text));
}

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Works on bytes, with anything outside the unreserved set percent-encoded. A slash inside a
// segment thus stays inside it: "a b/c" becomes "a%20b%2Fc".
std::string encode_segment(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// application/x-www-form-urlencoded, as a form writes its pairs.
std::string form_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    // Not the same set as in encode_segment: here "*" stays and "~" becomes "%7E", and a space
    // turns into "+" instead of "%20". The two are not interchangeable.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The separator is chosen anew for each pair, so the first one opens the query and the rest extend
// it: pairs a=1 and b=2 give "?a=1&b=2". A URL that already has a query is extended.
void append_query(std::string& url, const std::vector<std::pair<std::string, std::string>>& pairs) {
  for (const auto& [k, v] : pairs) {
    url += url.find('?') == std::string::npos ? '?' : '&';
    url += form_encode(k) + "=" + form_encode(v);
  }
}

// Every URL in a client's text with its user info and query left out: a pre-signed package
// target must not reach the updater's info, the log or error reports.
std::string without_credentials_and_query(std::string text) {
  std::size_t at = 0;
  for (;;) {
    std::size_t start = text.find("://", at);
    if (start == std::string::npos) return text;
    // Walks back over letters to the start of the scheme, so text directly before it, such as an
    // opening parenthesis, stays in place.
    std::size_t begin = start;
    while (begin > 0 && std::isalpha(static_cast<unsigned char>(text[begin - 1]))) --begin;
    std::size_t end = text.find_first_of(" \t\"'", start);
    if (end == std::string::npos) end = text.size();
    auto parsed = url::Url::parse(std::string_view(text).substr(begin, end - begin));
    std::string replacement = parsed
                                  ? parsed->href_without_credentials_and_query()
                                  : std::string(std::string_view(text).substr(begin, end - begin));
    text.replace(begin, end - begin, replacement);
    // Continues behind the replacement, which still contains "://" and would otherwise be found
    // again without end.
    at = begin + replacement.size();
  }
}

// The client's text for a failed request with the URL left out.
std::string without_url(const net::Error& error, const std::string& url) {
  std::string text = error.message;
  // The client's usual opening is replaced as a whole to keep the sentence readable; in any other
  // text each occurrence of the URL is cut out. The URL must not be empty, or the search below
  // would never stop matching.
  std::string prefix = "request to " + url + " failed: ";
  if (text.rfind(prefix, 0) == 0) return "request failed: " + text.substr(prefix.size());
  for (std::size_t at; (at = text.find(url)) != std::string::npos;) text.erase(at, url.size());
  return text;
}

// Expects a status from 400 to 599, as both callers check. The URL is added only on request, and
// the package path then strips its user info and query.
std::string status_error(const net::Response& response, bool with_url) {
  std::string kind = response.status() >= 500 ? "server" : "client";
  std::string text = fmt::format("HTTP status {} error ({})", kind, response.status_line());
  if (with_url) text += fmt::format(" for url ({})", response.url());
  return text;
}

// Splits off whole seconds and truncates the rest to milliseconds: 1.5 s gives 1000 + 500. The
// duration must not be negative, because the parts are cast to unsigned.
std::uint64_t whole_ms(std::chrono::nanoseconds d) {
  auto s = std::chrono::duration_cast<seconds>(d);
  return static_cast<std::uint64_t>(s.count()) * 1000 +
         static_cast<std::uint64_t>((d - s).count() / 1'000'000);
}

bool is_json_content_type(const std::optional<std::string>& value) {
  if (!value) return false;
  if (!std::all_of(value->begin(), value->end(),
                   [](char c) { return c == '\t' || (c >= 32 && c <= 126); }))
    return false;
  std::string_view media = *value;
  // Drops parameters: "application/json; charset=utf-8" passes, while "application/problem+json"
  // does not. Without a semicolon, find returns npos and the whole value is kept.
  media = media.substr(0, media.find(';'));
  return base::ascii_iequals(base::trim(media), "application/json");
}

// The usual 36-character form without its four dashes, which leaves 32 hex digits for the local
// file name.
std::string simple_uuid() {
  auto id = base::Uuid::generate();
  std::string text = id ? id->to_string() : std::string();
  std::erase(text, '-');
  return text;
}

// Judges each redirect target of a package request. It must be https with a host and carry neither
// user info nor a fragment; a query is allowed, since pre-signed targets need one.
Status package_redirect(const std::string& target, const std::vector<std::string>& chain) {
  if (chain.size() > 2) return fail("too many Velopack package redirects");
  auto url = url::Url::parse(target);
  if (!url || url->scheme_view() != "https" || !url->has_host() || !url->username().empty() ||
      !url->password().empty() || url->fragment_view())
    return fail("unsafe Velopack package redirect");
  return ok();
}

}  // namespace

NetworkWaitSchedule startup_network_wait_schedule() {
  // The waits add up to 11.5 s, on top of the time the attempts themselves take.
  return {milliseconds(500), seconds(1), seconds(2), seconds(4), seconds(4)};
}

// Decides whether fetch_feed may try again. Errors after a connection was made are not retried.
bool is_connection_failure(const net::Error& error) {
  if (error.kind == net::ErrorKind::connect) return true;
  // A time-out counts only when the connection was never made (curl names the phase).
  return error.kind == net::ErrorKind::timeout &&
         (error.message.find("Connection timed out") != std::string::npos ||
          error.message.find("Failed to connect") != std::string::npos ||
          error.message.find("Resolving timed out") != std::string::npos);
}

Result<std::shared_ptr<CoreHttpSource>> CoreHttpSource::with_timeouts_for_runtime(
    url::Url origin, std::string app_key, std::string feed, std::string user_channel,
    FeedRuntime runtime) {
  std::shared_ptr<CoreHttpSource> source(new CoreHttpSource());
  source->origin_ = std::move(origin);
  source->app_key_ = std::move(app_key);
  source->feed_ = std::move(feed);
  source->user_channel_ = std::move(user_channel);
  source->runtime_ = runtime;
  source->sleep_ = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
  net::ClientOptions feed_options;
  feed_options.total_timeout = seconds(15);
  feed_options.connect_timeout = seconds(5);
  feed_options.redirects = net::RedirectPolicy::none();
  // Copied after the total time-out and redirect policy are set, so the waiting client shares both
  // and differs only in giving up on a connection after 1.5 s instead of 5 s.
  net::ClientOptions wait_options = feed_options;
  wait_options.connect_timeout = milliseconds(1500);
  net::ClientOptions package_options;
  // Far longer than for the feed, because the limit covers the whole package transfer.
  package_options.total_timeout = seconds(600);
  package_options.connect_timeout = seconds(5);
  package_options.redirects = net::RedirectPolicy::manual(package_redirect);
  source->feed_client_ = std::make_shared<net::Client>(feed_options);
  source->wait_client_ = std::make_shared<net::Client>(wait_options);
  source->package_client_ = std::make_shared<net::Client>(package_options);
  return source;
}

// Joins the origin, without any path it had, and the encoded segments. With no segments the result
// is the root path.
Result<url::Url> CoreHttpSource::core_url(const std::vector<std::string>& segments) const {
  if (origin_.has_opaque_path()) return fail("Kestro Core API origin cannot contain path segments");
  std::string text = origin_.origin();
  for (const auto& s : segments) text += "/" + encode_segment(s);
  if (segments.empty()) text += "/";
  return url::Url::parse(text);
}

// Makes a single request when no schedule is set; otherwise it retries connection failures with
// waits in between. Any HTTP response ends the loop, error statuses included, and get_release_feed
// judges those.
net::NetResult<net::Response> CoreHttpSource::fetch_feed(const std::string& url) const {
  if (!schedule_) return feed_client_->get(url);
  auto started = std::chrono::steady_clock::now();
  auto elapsed = [&] { return whole_ms(std::chrono::steady_clock::now() - started); };
  for (int attempt = 1;; ++attempt) {
    // Attempts 1 to 5 use the short connect time-out; the sixth gets the full 5 s, so a slow but
    // working network still has one patient try.
    const net::Client& client = attempt < kMaxAttempts ? *wait_client_ : *feed_client_;
    auto response = client.get(url);
    if (response) {
      if (attempt >= 2)
        observability::log_event(
            "INFO", "vessa", "updater.feed_network_ready",
            {{"attempts", attempt}, {"maxAttempts", kMaxAttempts}, {"elapsedMs", elapsed()}});
      return response;
    }
    // The server was reached or the fault is of another kind, so waiting for the network would not
    // help.
    if (!is_connection_failure(response.error())) {
      if (attempt >= 2)
        observability::log_event("WARN", "vessa", "updater.feed_network_wait_stopped",
                                 {{"attempts", attempt},
                                  {"maxAttempts", kMaxAttempts},
                                  {"elapsedMs", elapsed()},
                                  {"connectFailure", false}});
      return response;
    }
    // Must return before the schedule is read, which has no wait for a sixth failure.
    if (attempt == kMaxAttempts) {
      observability::log_event("WARN", "vessa", "updater.feed_network_wait_exhausted",
                               {{"attempts", kMaxAttempts},
                                {"maxAttempts", kMaxAttempts},
                                {"elapsedMs", elapsed()},
                                {"connectFailure", true}});
      return response;
    }
    // Attempt 1 reads entry 0 and attempt 5 reads entry 4.
    auto delay = (*schedule_)[static_cast<std::size_t>(attempt - 1)];
    observability::log_event("WARN", "vessa", "updater.feed_network_wait",
                             {{"failedAttempt", attempt},
                              {"nextAttempt", attempt + 1},
                              {"maxAttempts", kMaxAttempts},
                              {"delayMs", whole_ms(delay)},
                              {"elapsedMs", elapsed()}});
    sleep_(delay);
  }
}

uf::FrameworkResult<uf::Feed> CoreHttpSource::get_release_feed(const std::string& channel,
                                                               const uf::InstalledApp& app,
                                                               const std::string& staging_id) {
  auto technical = technical_channel(runtime_, feed_);
  if (!technical) return uf::failure(plain(technical.error()));
  // The requested channel must be the one derived from this source's own feed: an Electron source
  // for win-x64 accepts only "win".
  if (channel != *technical)
    return uf::failure(plain(fmt::format("unsupported Velopack package channel: {}", channel)));
  std::vector<std::string> segments;
  std::vector<std::pair<std::string, std::string>> query;
  // The runtimes address their feeds differently: one puts the user channel and feed name in the
  // query, the other in the path with a file named after the package channel.
  if (runtime_ == FeedRuntime::Vessa) {
    segments = {"v3", "updater", "velopack", app_key_, "vessa", "feed"};
    query = {{"channel", user_channel_}, {"feed", feed_}};
  } else {
    segments = {"v2",       "updater",     "velopack", app_key_,
                "electron", user_channel_, feed_,      fmt::format("releases.{}.json", channel)};
  }
  auto base = core_url(segments);
  if (!base) return uf::failure(plain(base.error()));
  std::string url = base->href();
  query.emplace_back("localVersion", app.version.to_string());
  query.emplace_back("id", app.id);
  query.emplace_back("stagingId", staging_id);
  append_query(url, query);
  {
    // The old receipt is dropped before the request. If anything below fails, none is left and a
    // download is refused instead of using data from an earlier feed.
    std::lock_guard lock(receipt_->mutex);
    if (receipt_->poisoned) return uf::failure(plain("Velopack feed receipt state poisoned"));
    receipt_->receipt.reset();
  }
  auto response = fetch_feed(url);
  if (!response)
    return uf::failure(
        plain(fmt::format("Velopack feed request failed: {}", without_url(response.error(), url))));
  if (response->status() >= 400 && response->status() <= 599)
    return uf::failure(
        plain(fmt::format("Velopack feed response failed: {}", status_error(*response, false))));
  auto release_id = feed::release_id_from_headers(response->headers());
  if (!release_id) return uf::failure(release_id.error());
  if (!is_json_content_type(response->header("Content-Type")))
    return uf::failure(plain("Velopack feed response must be application/json"));
  auto too_large = [] {
    return uf::failure(
        plain(fmt::format("Velopack feed exceeds the {}-byte limit", kMaxFeedBytes)));
  };
  // An early refusal by the declared length. That length may be absent, so the read below is
  // bounded as well.
  if (auto declared = response->content_length(); declared && *declared > kMaxFeedBytes)
    return too_large();
  // The extra byte tells a body of exactly the limit, which passes, from one that runs over it.
  auto body = response->read_at_most(kMaxFeedBytes + 1);
  if (!body) return uf::failure(uf::Error::io_error(without_url(body.error(), url)));
  if (body->size() > kMaxFeedBytes) return too_large();
  auto parsed = feed::parse_velopack_feed(*body);
  if (!parsed) return uf::failure(parsed.error());
  // Present for certain, as the parser accepts only feeds with one asset.
  uf::Asset& asset = parsed->assets.front();
  // The server's file name is kept here for the download URL, while the asset takes the generated
  // local name. That new name is also what download_release_entry later matches.
  CoreFeedReceipt receipt{*release_id, asset.file_name,
                          fmt::format("Kestro-{}-full.nupkg", simple_uuid())};
  asset.file_name = receipt.local_file_name;
  // Stored last, so a receipt exists only for a feed that passed every check. If two fetches
  // overlap, the later store wins and the other feed's asset no longer matches.
  std::lock_guard lock(receipt_->mutex);
  if (receipt_->poisoned) return uf::failure(plain("Velopack feed receipt state poisoned"));
  receipt_->receipt = std::move(receipt);
  return parsed;
}

uf::FrameworkResult<void> CoreHttpSource::download_release_entry(
    const uf::Asset& asset, const std::filesystem::path& local_file,
    std::optional<uf::ProgressSender> progress) {
  // The sender goes when this call returns, whatever the outcome.
  auto sender = std::move(progress);
  // Until the file is opened, a failure must leave whatever already lies at that path alone;
  // afterwards it removes the partial package.
  bool opened = false;
  auto fail_with = [&](uf::Error error) -> uf::FrameworkResult<void> {
    if (opened) {
      std::error_code ignored;
      std::filesystem::remove(local_file, ignored);
    }
    return uf::failure(std::move(error));
  };
  // Validated again because the asset comes back from the caller. The result also names the
  // checksum that the finished file is compared with.
  auto checksum = validation::validate_velopack_asset(asset);
  if (!checksum) return fail_with(checksum.error());
  CoreFeedReceipt receipt;
  {
    // The receipt is copied so that the lock is released before the long transfer.
    std::lock_guard lock(receipt_->mutex);
    if (receipt_->poisoned) return fail_with(plain("Velopack feed receipt state poisoned"));
    if (!receipt_->receipt)
      return fail_with(plain("Velopack package request has no validated feed receipt"));
    receipt = *receipt_->receipt;
  }
  // Fails for an asset from an earlier feed, since each fetch generates a new local name.
  if (asset.file_name != receipt.local_file_name)
    return fail_with(plain("Velopack package does not belong to the validated feed receipt"));
  std::vector<std::string> segments;
  if (runtime_ == FeedRuntime::Vessa) {
    segments = {"v3",       "updater",          "velopack", app_key_, "vessa",
                "releases", receipt.release_id, feed_,      "assets", receipt.server_file_name};
  } else {
    segments = {"v2",       "updater",     "velopack", app_key_,
                "electron", user_channel_, feed_,      receipt.server_file_name};
  }
  auto url = core_url(segments);
  if (!url) return fail_with(plain(url.error()));
  auto response = package_client_->get(url->href());
  if (!response)
    return fail_with(plain(fmt::format("Velopack package request failed: {}",
                                       without_credentials_and_query(response.error().message))));
  if (response->status() >= 400 && response->status() <= 599)
    return fail_with(
        plain(fmt::format("Velopack package response failed: {}",
                          without_credentials_and_query(status_error(*response, true)))));
  auto too_large = [&] {
    return fail_with(plain(
        fmt::format("Velopack package exceeds the {}-byte limit", validation::kMaxPackageBytes)));
  };
  auto declared = response->content_length();
  // Without a declared length the download still runs; the size is then checked only against the
  // bytes that arrive, and no progress is sent before the final 100.
  if (declared) {
    if (*declared > validation::kMaxPackageBytes) return too_large();
    if (*declared != asset.size)
      return fail_with(
          plain(fmt::format("Velopack package response size does not match the release feed for {}",
                            asset.file_name)));
  }
  // A symbolic link as the last path component makes the open fail, and an existing regular file
  // is emptied.
  int fd = ::open(local_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return fail_with(uf::Error::io_error(base::os_error(errno)));
  opened = true;
  // Closes the descriptor on every way out. On a failure the file is unlinked while still open,
  // which POSIX allows.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  crypto::Digest digest(*checksum == validation::Checksum::sha256 ? crypto::DigestAlgorithm::sha256
                                                                  : crypto::DigestAlgorithm::sha1);
  std::string buffer(kChunk, '\0');
  std::uint64_t total = 0;
  std::int16_t last_sent = 0;
  // For a stated size of 100,000 and full reads, the requests are 65,536, then 34,464, then 1, and
  // that last read returns 0 at a proper end.
  for (;;) {
    // Never more than the feed states: the rest of it, then one byte to learn whether the body
    // runs on. The stated size is within the cap, so the cap holds with it.
    std::size_t want =
        total < asset.size
            ? static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), asset.size - total))
            : 1;
    auto n = response->read_some(buffer.data(), want);
    if (!n) return fail_with(uf::Error::io_error(without_credentials_and_query(n.error().message)));
    // The body has ended, perhaps too early; the size check after the loop catches that.
    if (*n == 0) break;
    total += *n;
    // Checked before writing, so the file never grows past the stated size.
    if (total > asset.size)
      return fail_with(plain(fmt::format(
          "Velopack package size does not match the release feed for {}", asset.file_name)));
    // A write may take only part of the buffer or be interrupted by a signal, so it goes on from
    // what was accepted.
    for (std::size_t done = 0; done < *n;) {
      ssize_t w = ::write(fd, buffer.data() + done, *n - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail_with(uf::Error::io_error(base::os_error(errno)));
      }
      done += static_cast<std::size_t>(w);
    }
    digest.update(buffer.data(), *n);
    if (sender && declared) {
      // With 250 bytes declared and 125 read this gives 50. The divisor is at least 1 to avoid
      // dividing by zero.
      auto percent = static_cast<std::int16_t>(
          std::min<std::uint64_t>(100, total * 100 / std::max<std::uint64_t>(*declared, 1)));
      // Sends only rising values, so many small reads within one percent cause a single message,
      // and 0 is never sent.
      if (percent > last_sent) {
        (void)sender->send(percent);  // a receiver that has gone wants no more values
        last_sent = percent;
      }
    }
  }
  // Success must not be reported before the data has been flushed to the disk; an interrupted call
  // is repeated.
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return fail_with(uf::Error::io_error(base::os_error(errno)));
  }
  // Only a short body can fail here, as an overlong one was refused inside the loop.
  if (total != asset.size)
    return fail_with(plain(fmt::format(
        "Velopack package size does not match the release feed for {}", asset.file_name)));
  std::string expected = *checksum == validation::Checksum::sha256 ? asset.sha256 : asset.sha1;
  std::string actual = digest.finish_hex();
  // Case is ignored because the feed may spell its hex digits in capitals.
  if (!base::ascii_iequals(actual, expected))
    return fail_with(plain(fmt::format(
        "Velopack package checksum does not match the release feed for {}", asset.file_name)));
  if (sender) (void)sender->send(100);  // the final 100, also after an earlier one
  return {};
}

}  // namespace vessa::updater
