#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

// The user's two release channels, each stable or beta: the one this shell takes its own updates
// from and the one the App Resources request carries. Both live in release-channel.json in the
// user-data directory; setup reads the file once into SELECTED_USER_CHANNELS, which every reader
// in the process uses and which never changes while the process runs.
namespace vessa::release_channels {

enum class UserReleaseChannel { stable, beta };

// "stable", "beta".
std::string_view to_wire(UserReleaseChannel channel);

struct UserChannels {
  UserReleaseChannel release_channel = UserReleaseChannel::stable;
  UserReleaseChannel app_resource_channel = UserReleaseChannel::stable;
  bool operator==(const UserChannels&) const = default;
};

inline constexpr std::string_view kFileName = "release-channel.json";
// A larger file is not read at all (stable for both): setup reads it on the event-loop thread.
inline constexpr std::size_t kMaxFileBytes = 65'536;

// A cell filled at most once and never cleared; readers never wait.
class SelectedUserChannels {
 public:
  [[nodiscard]] std::optional<UserChannels> get() const;
  // False when the cell was already filled (the first value stays).
  bool set(UserChannels channels);

 private:
  std::atomic<int> state_{0};  // 0 empty, 1 being filled, 2 filled
  UserChannels value_;
};

// NOLINTNEXTLINE(readability-identifier-naming): the process-wide value by its system name.
extern SelectedUserChannels SELECTED_USER_CHANNELS;

// The selected channels, or stable for both while the cell is empty.
UserChannels selected_or_default();

// Never fails: a file that is missing, not a regular file, above 64 KiB, not JSON or not an
// object reads as stable for both; each key is beta only when it holds exactly "beta". The file
// is opened without blocking, so a FIFO in its place cannot hang the reader.
UserChannels read_user_channels_at(const std::filesystem::path& path);

// Reads release-channel.json in `user_data_directory` and fills the cell when it is empty.
void initialize_user_channels(const std::filesystem::path& user_data_directory);

// The channels the file holds now, in the initialised user-data directory (its error passes).
Result<UserChannels> configured_user_channels();

// Writes {"release-channel":..,"app-resource-channel":..} compactly to a fresh temporary sibling
// and replaces the file with it. Texts: the user-data directory's, "release-channel path has no
// parent directory", "failed to create release-channel directory {}: {}", "release-channel path
// has no valid file name", "failed to create temporary release-channel file {}: {}", "failed to
// serialize release-channel file: {}", "failed to write temporary release-channel file {}: {}",
// and replace_file's. A failure leaves the old file in place and no temporary file behind.
Status persist_user_channels(UserChannels channels);
// The same at an explicit destination.
Status persist_user_channels_at(const std::filesystem::path& destination, UserChannels channels);

// The page's form: {"releaseChannel", "appResourceChannel"}.
nlohmann::ordered_json to_json(UserChannels channels);
// Reads the page's form: an object with both keys (others ignored), or the array of the two
// words in order. `text` is the value as the page wrote it, in which a key written twice is
// refused. Texts are the usual record reader's ("missing field `releaseChannel`", "duplicate
// field `{}`", "unknown variant `{}`, expected `stable` or `beta`", "invalid length {}, expected
// struct UserChannels with 2 elements", "invalid length {}, expected fewer elements in array",
// "invalid type: {}, expected struct UserChannels").
Result<UserChannels> read_command_channels(const nlohmann::json& value,
                                           std::optional<std::string_view> text = std::nullopt);

}  // namespace vessa::release_channels
