/*
 * Downloads one resource over the network into a file, which appears under its final name only
 * when complete. The URL is checked first, then the response's status and declared length, and
 * only then are the folder and a temporary sibling created. The body is copied with a running
 * count, synced to disk and moved over the destination by replace_file. After the temporary file
 * exists, failures go through abandon, which deletes it.
 */
#include "resource_io/native_download.hpp"

#include <cerrno>
#include <chrono>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "filesystem/replace_file.hpp"
#include "filesystem/temporary_file.hpp"
#include "resource_io/url_policy.hpp"

namespace vessa::resource_io {

std::filesystem::path native_temporary_path(const std::filesystem::path& destination,
                                            std::string_view uuid_hex) {
  std::string name = destination.filename().string();
  // Only the temporary name falls back to "resource"; the destination keeps its own. For
  // a/model.bin and the hex 12ab the result is a/.model.bin.12ab.part, in the destination's
  // folder.
  if (name.empty() || !base::utf8::is_valid(name)) name = "resource";
  return destination.parent_path() / fmt::format(".{}.{}.part", name, uuid_hex);
}

Status download_native_resource(std::string_view url, const std::filesystem::path& destination) {
  // Read once, so the first URL and the redirects are judged by the same answer.
  bool packaged = packaged_runtime();
  auto parsed = validate_download_url(url, packaged);
  if (!parsed) return fail(parsed.error());
  net::ClientOptions options;
  options.connect_timeout = std::chrono::seconds(5);
  options.total_timeout = std::chrono::seconds(300);
  options.redirects = download_redirect_policy(packaged, "too many resource download redirects");
  options.connect_check = validate_download_address;
  net::Client client(options);
  auto response = client.get(parsed->href());
  if (!response) return fail(fmt::format("resource download failed: {}", response.error().message));
  if (response->status() < 200 || response->status() > 299)
    return fail(fmt::format("resource download failed: {}", response->status_line()));
  // An early exit before anything is written. A response may declare no length, so the copy loop
  // counts the real bytes as well.
  if (auto declared = response->content_length()) {
    if (*declared > kMaxNativeResourceBytes)
      return fail("resource download exceeds the 512 MiB limit");
    if (*declared == 0) return fail("resource download returned an empty body");
  }
  // The file-system root and a bare name without a folder both have no parent to write into.
  if (!destination.has_parent_path() || destination.parent_path() == destination ||
      !destination.has_filename())
    return fail("native resource destination has no parent");
  std::error_code ec;
  std::filesystem::create_directories(destination.parent_path(), ec);
  if (ec) return fail(base::os_error(ec.value()));

  auto uuid = base::Uuid::generate();
  if (!uuid) return fail(uuid.error());
  std::string hex;
  for (char c : uuid->to_string())
    if (c != '-') hex.push_back(c);
  std::filesystem::path temporary = native_temporary_path(destination, hex);
  // O_EXCL makes the open fail if the name is taken, so abandon never deletes a file that this
  // call did not create.
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(base::os_error(errno));
  auto abandon = [&](std::string text) -> Status {
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    return fail(std::move(text));
  };

  std::vector<char> buffer(65536);
  std::uint64_t copied = 0;
  for (;;) {
    // Asks for up to one byte more than the limit, to tell a body of exactly 512 MiB from a longer
    // one. With 536,870,912 bytes copied, room is 1: if the stream ends there the file is
    // accepted, and if a byte arrives the count is over the limit, room becomes 0 and the download
    // is refused below.
    std::uint64_t room = kMaxNativeResourceBytes + 1 - copied;
    std::size_t ask = room < buffer.size() ? static_cast<std::size_t>(room) : buffer.size();
    if (ask == 0) break;
    auto n = response->read(buffer.data(), ask);
    if (!n) return abandon(fmt::format("resource download stream failed: {}", n.error().message));
    if (*n == 0) break;
    if (auto wrote = filesystem::write_all(fd, std::string_view(buffer.data(), *n)); !wrote)
      return abandon(fmt::format("resource download stream failed: {}", wrote.error()));
    copied += *n;
  }
  if (copied > kMaxNativeResourceBytes)
    return abandon("resource download exceeds the 512 MiB limit");
  if (copied == 0) return abandon("resource download returned an empty body");
  // The data must be on disk before the rename; otherwise a crash could leave the final name on an
  // incomplete file.
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return abandon(base::os_error(errno));
  }
  ::close(fd);
  // Tells abandon that the descriptor is closed. A second close could hit a number that another
  // thread has been given since.
  fd = -1;
  if (auto replaced = filesystem::replace_file(temporary, destination); !replaced)
    return abandon(replaced.error());
  return ok();
}

}  // namespace vessa::resource_io
