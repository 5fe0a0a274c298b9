#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/net.hpp"
#include "update_framework/manager.hpp"
#include "updater/feed_runtime.hpp"
#include "url/url.hpp"

// The update framework's feed source for the maker's Core API: every URL, client, time-out,
// redirect rule, size cap and response check of the feed and package traffic, the network wait
// of the start-up check, and the receipt that ties a download to the feed it was offered in.
namespace vessa::updater {

struct CoreFeedReceipt {
  std::string release_id;
  std::string server_file_name;
  std::string local_file_name;
};

struct ReceiptCell {
  std::mutex mutex;
  bool poisoned = false;
  std::optional<CoreFeedReceipt> receipt;
};

using NetworkWaitSchedule = std::array<std::chrono::nanoseconds, 5>;
// 0.5 s, 1 s, 2 s, 4 s, 4 s: the start-up check's waits while the network is not yet reachable.
NetworkWaitSchedule startup_network_wait_schedule();

inline constexpr std::uint64_t kMaxFeedBytes = 2'097'152;

class CoreHttpSource : public update_framework::UpdateSource {
 public:
  // Error: "failed to configure Velopack HTTP client: {}".
  static Result<std::shared_ptr<CoreHttpSource>> with_timeouts_for_runtime(url::Url origin,
                                                                           std::string app_key,
                                                                           std::string feed,
                                                                           std::string user_channel,
                                                                           FeedRuntime runtime);

  void set_network_wait_schedule(NetworkWaitSchedule schedule) { schedule_ = schedule; }
  // How the network wait sleeps (tests record the waits instead).
  void set_sleep(std::function<void(std::chrono::nanoseconds)> sleep) { sleep_ = std::move(sleep); }

  const std::shared_ptr<ReceiptCell>& receipt() const { return receipt_; }

  update_framework::FrameworkResult<update_framework::Feed> get_release_feed(
      const std::string& channel, const update_framework::InstalledApp& app,
      const std::string& staging_id) override;
  update_framework::FrameworkResult<void> download_release_entry(
      const update_framework::Asset& asset, const std::filesystem::path& local_file,
      std::optional<update_framework::ProgressSender> progress) override;

  // The origin with its path replaced by `segments`, each percent-encoded as one segment.
  Result<url::Url> core_url(const std::vector<std::string>& segments) const;

 private:
  CoreHttpSource() = default;
  net::NetResult<net::Response> fetch_feed(const std::string& url) const;

  url::Url origin_;
  std::string app_key_;
  std::string feed_;
  std::string user_channel_;
  FeedRuntime runtime_ = FeedRuntime::Vessa;
  std::optional<NetworkWaitSchedule> schedule_;
  std::function<void(std::chrono::nanoseconds)> sleep_;
  std::shared_ptr<net::Client> feed_client_, wait_client_, package_client_;
  std::shared_ptr<ReceiptCell> receipt_ = std::make_shared<ReceiptCell>();
};

// Whether the client failed to reach the server at all: a refused or failed connection, or a
// connect time-out.
bool is_connection_failure(const net::Error& error);

}  // namespace vessa::updater
