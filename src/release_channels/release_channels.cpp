/*
 * Loads, saves and converts the user's two channel choices, one for releases and one for app
 * resources. Reading the file is lenient and falls back to defaults, while reading command input
 * is strict and names what is wrong. One process-wide selection is set once from the file by
 * `initialize_user_channels` and then stays fixed. Saving only replaces the file, so
 * `configured_user_channels` sees a new choice at once while `selected_or_default` keeps the
 * earlier one for the life of the process.
 */
#include "release_channels/release_channels.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/json_text.hpp"
#include "base/os_error.hpp"
#include "base/uuid.hpp"
#include "filesystem/replace_file.hpp"
#include "runtime_paths/runtime_paths.hpp"

namespace vessa::release_channels {
namespace json = base::json;
namespace {

// A missing key, a non-string or any word but the exact "beta" means stable, so "Beta" is stable
// too.
UserReleaseChannel file_channel(const json::Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it != object.end() && it->is_string() && it->get_ref<const std::string&>() == "beta")
    return UserReleaseChannel::beta;
  return UserReleaseChannel::stable;
}

// The whole file when it is a regular file of at most the cap; nothing otherwise.
std::optional<std::string> read_small_regular_file(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from hanging when the path is a FIFO with no writer; the
  // regular-file test below then turns it away.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Checks the open descriptor, not the path, so the file examined is the one read even if the
  // path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes)
    return std::nullopt;
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // A file that grew while being read counts as too large.
    if (out.size() > kMaxFileBytes) return std::nullopt;
  }
  return out;
}

// Drops the four hyphens, leaving 32 hex digits. Returns an empty string when no id can be
// generated; the temporary name then merely lacks its unique part, and O_EXCL still refuses a name
// already in use.
std::string simple_uuid() {
  auto id = base::Uuid::generate();
  if (!id) return {};
  std::string text = id->to_string();
  std::erase(text, '-');
  return text;
}

// Strict counterpart of `file_channel`: "Beta" is an error here, not stable.
Result<UserReleaseChannel> command_channel(const json::Json& value) {
  if (!value.is_string()) return fail(json::invalid_type(value, "`stable` or `beta`"));
  const auto& word = value.get_ref<const std::string&>();
  if (word == "stable") return UserReleaseChannel::stable;
  if (word == "beta") return UserReleaseChannel::beta;
  return fail(fmt::format("unknown variant `{}`, expected `stable` or `beta`", word));
}

}  // namespace

SelectedUserChannels SELECTED_USER_CHANNELS;

std::string_view to_wire(UserReleaseChannel channel) {
  return channel == UserReleaseChannel::beta ? "beta" : "stable";
}

// `state_` is 0 when unset, 1 while `set` is writing and 2 once published. The acquire load pairs
// with the release store in `set`, so a reader that sees 2 also sees the finished `value_`; a
// reader that sees 1 gets nothing instead of waiting.
std::optional<UserChannels> SelectedUserChannels::get() const {
  if (state_.load(std::memory_order_acquire) != 2) return std::nullopt;
  return value_;
}

bool SelectedUserChannels::set(UserChannels channels) {
  int expected = 0;
  // Only one caller can move 0 to 1, so `value_` has a single writer. Later or competing calls
  // return false and change nothing.
  if (!state_.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) return false;
  value_ = channels;
  state_.store(2, std::memory_order_release);
  return true;
}

UserChannels selected_or_default() {
  return SELECTED_USER_CHANNELS.get().value_or(UserChannels{});
}

UserChannels read_user_channels_at(const std::filesystem::path& path) {
  auto bytes = read_small_regular_file(path);
  // An unreadable, oversized or malformed file gives the defaults without an error, so callers
  // can't tell it from a missing one.
  if (!bytes) return {};
  json::ParseOptions options;
  options.refuse_duplicate_keys = false;  // the last one wins, as in any JSON object reader
  auto value = json::parse_strict(*bytes, options);
  if (!value || !value->is_object()) return {};
  return UserChannels{file_channel(*value, "release-channel"),
                      file_channel(*value, "app-resource-channel")};
}

// The result of `set` is dropped: on a second call the file is read again but the first selection
// stands.
void initialize_user_channels(const std::filesystem::path& user_data_directory) {
  (void)SELECTED_USER_CHANNELS.set(read_user_channels_at(user_data_directory / kFileName));
}

Result<UserChannels> configured_user_channels() {
  auto dir = runtime_paths::initialized_user_data_directory();
  if (!dir) return fail(dir.error());
  return read_user_channels_at(*dir / kFileName);
}

Status persist_user_channels(UserChannels channels) {
  auto dir = runtime_paths::initialized_user_data_directory();
  if (!dir) return fail(dir.error());
  return persist_user_channels_at(*dir / kFileName, channels);
}

// Writes a temporary file beside the destination and swaps it in only once every byte is written,
// so a failed write leaves the old file untouched. Missing parent directories are created first.
Status persist_user_channels_at(const std::filesystem::path& destination, UserChannels channels) {
  std::filesystem::path parent = destination.parent_path();
  if (parent.empty()) return fail("release-channel path has no parent directory");
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec)
    return fail(fmt::format("failed to create release-channel directory {}: {}", parent.string(),
                            base::os_error(ec.value())));
  std::string name = destination.filename().string();
  if (name.empty() || !destination.has_filename())
    return fail("release-channel path has no valid file name");
  // Placed in the destination's own directory so that the replacement stays within one directory.
  std::filesystem::path temporary = parent / fmt::format(".{}.{}.tmp", name, simple_uuid());
  // O_EXCL makes the open fail if the name exists, so no other file is overwritten and no symbolic
  // link followed. The mode 0666 is narrowed by the process umask.
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0)
    return fail(fmt::format("failed to create temporary release-channel file {}: {}",
                            temporary.string(), base::os_error(errno)));
  // Both words come from `to_wire`, so nothing needs escaping. The doubled braces print as single
  // ones, as in {"release-channel":"beta","app-resource-channel":"stable"}.
  std::string body =
      fmt::format(R"({{"release-channel":"{}","app-resource-channel":"{}"}})",
                  to_wire(channels.release_channel), to_wire(channels.app_resource_channel));
  Status outcome = ok();
  std::size_t done = 0;
  // A write may take fewer bytes than asked, so the loop resumes at `done`; an interrupted call is
  // retried.
  while (done < body.size()) {
    ssize_t n = ::write(fd, body.data() + done, body.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      outcome = fail(fmt::format("failed to write temporary release-channel file {}: {}",
                                 temporary.string(), base::os_error(errno)));
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (outcome) outcome = filesystem::replace_file(temporary, destination);
  // Reached after a failed write or a failed replacement. A removal error is ignored so that the
  // caller gets the original one.
  if (!outcome) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
  }
  return outcome;
}

// These camelCase keys are the ones `read_command_channels` accepts; the file uses hyphenated
// ones.
nlohmann::ordered_json to_json(UserChannels channels) {
  nlohmann::ordered_json out;
  out["releaseChannel"] = to_wire(channels.release_channel);
  out["appResourceChannel"] = to_wire(channels.app_resource_channel);
  return out;
}

Result<UserChannels> read_command_channels(const nlohmann::json& value,
                                           std::optional<std::string_view> text) {
  if (value.is_array()) {
    if (value.size() < 2)
      return fail(fmt::format("invalid length {}, expected struct UserChannels with 2 elements",
                              value.size()));
    // Elements are checked before surplus length: ["beta","x","stable"] reports the unknown
    // variant `x`, while ["beta","stable","x"] reports length 3.
    auto release = command_channel(value[0]);
    if (!release) return fail(release.error());
    auto resources = command_channel(value[1]);
    if (!resources) return fail(resources.error());
    if (value.size() > 2)
      return fail(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    return UserChannels{*release, *resources};
  }
  if (!value.is_object()) return fail(json::invalid_type(value, "struct UserChannels"));
  // A parsed object holds each key once, so a repeat can be seen only in the original text.
  // Without `text`, or when counting fails, the check finds no duplicate.
  if (text) {
    for (std::string_view key : {"releaseChannel", "appResourceChannel"})
      if (json::count_member(*text, key).value_or(0) > 1)
        return fail(fmt::format("duplicate field `{}`", key));
  }
  UserChannels out;
  // Fields are taken in this fixed order, so an empty object reports `releaseChannel` as missing.
  // Other keys are ignored.
  for (auto [key, into] :
       {std::pair<std::string_view, UserReleaseChannel*>{"releaseChannel", &out.release_channel},
        {"appResourceChannel", &out.app_resource_channel}}) {
    auto it = value.find(key);
    if (it == value.end()) return fail(fmt::format("missing field `{}`", key));
    auto channel = command_channel(*it);
    if (!channel) return fail(channel.error());
    *into = *channel;
  }
  return out;
}

}  // namespace vessa::release_channels
