#include "zerka_resources_cache/storage.hpp"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/json.hpp"
#include "base/os_error.hpp"
#include "zerka_resources_cache/validation.hpp"

namespace vessa::zerka_resources_cache::storage {
namespace {

using Bytes = Result<std::optional<std::string>>;

Bytes miss() {
  return std::optional<std::string>();
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

bool acceptable(const struct stat& st) {
  return S_ISREG(st.st_mode) &&
         static_cast<std::uint64_t>(st.st_size) <= validation::kMaxEnvelopeBytes;
}

}  // namespace

Bytes read_envelope_bytes(const std::filesystem::path& path) {
  struct stat seen {};
  if (::lstat(path.c_str(), &seen) != 0) {
    if (errno == ENOENT) return miss();
    return fail(base::os_error(errno));
  }
  if (!acceptable(seen)) return miss();

  // O_NONBLOCK: a FIFO put in place after the first look must not hang the read. O_NOATIME: a
  // read should not dirty the inode (put reads its temporary file back between two flushes); it
  // is refused for another user's file, which is then opened without it.
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  Descriptor fd(::open(path.c_str(), kFlags | O_NOATIME));
  if (fd.get() < 0 && errno == EPERM) fd.reset(::open(path.c_str(), kFlags));
  if (fd.get() < 0) {
    // The name vanished or became a link since the first look.
    if (errno == ENOENT || errno == ELOOP) return miss();
    return fail(base::os_error(errno));
  }
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return fail(base::os_error(errno));
  if (!acceptable(opened)) return miss();

  // One read of at most the cap plus one byte; a file that grew past the cap is a miss.
  const auto limit = static_cast<std::size_t>(validation::kMaxEnvelopeBytes) + 1;
  std::string bytes(std::min<std::size_t>(static_cast<std::size_t>(opened.st_size) + 1, limit),
                    '\0');
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) {
      if (bytes.size() >= limit) return miss();
      bytes.resize(std::min(bytes.size() * 2, limit));
    }
    ssize_t got = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(base::os_error(errno));
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return std::optional<std::string>(std::move(bytes));
}

std::optional<nlohmann::json> parse_envelope(std::string_view bytes,
                                             const authorization::AuthorizedContext& context) {
  auto parsed = base::json::parse_strict(bytes);
  if (!parsed || !validation::validate_envelope(*parsed, context)) return std::nullopt;
  return std::move(*parsed);
}

Result<std::optional<nlohmann::json>> read_envelope(
    const std::filesystem::path& path, const authorization::AuthorizedContext& context) {
  auto bytes = read_envelope_bytes(path);
  if (!bytes) return fail(bytes.error());
  if (!*bytes) return std::optional<nlohmann::json>();
  return parse_envelope(**bytes, context);
}

}  // namespace vessa::zerka_resources_cache::storage
