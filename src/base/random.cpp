/*
 * Fills memory from a replaceable kernel call in one loop; the integer and hex forms draw through
 * that loop and hand its error text on unchanged.
 */
#include "base/random.hpp"

#include <cerrno>
#include <vector>

#include <sys/random.h>

#include "base/os_error.hpp"
#include "base/strings.hpp"

namespace vessa::base {

namespace detail {
// The system call, replaceable by the tests of this file so a failing source can be shown.
ssize_t (*random_source)(void*, std::size_t, unsigned) = ::getrandom;
}  // namespace detail

Status secure_random_bytes(void* out, std::size_t size) {
  auto* cursor = static_cast<unsigned char*>(out);
  while (size > 0) {
    ssize_t got = detail::random_source(cursor, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    // Zero bytes is no progress and would loop forever; only a negative return sets errno, so EIO
    // is named here.
    if (got == 0) return fail(os_error(EIO));
    // A call may give fewer bytes than asked: of 32 wanted, 20 given leave 12 for the next round.
    cursor += got;
    size -= static_cast<std::size_t>(got);
  }
  return ok();
}

Result<std::uint64_t> secure_random_u64() {
  std::uint64_t value = 0;
  if (auto status = secure_random_bytes(&value, sizeof value); !status) return fail(status.error());
  return value;
}

Result<std::string> secure_random_hex(std::size_t bytes) {
  std::vector<unsigned char> buffer(bytes);
  if (auto status = secure_random_bytes(buffer.data(), buffer.size()); !status) {
    return fail(status.error());
  }
  return to_hex(buffer.data(), buffer.size());
}

}  // namespace vessa::base
