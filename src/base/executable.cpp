#include "base/executable.hpp"

#include <cerrno>
#include <string>

#include <unistd.h>

#include "base/os_error.hpp"

namespace vessa::base {

Result<std::filesystem::path> executable_path() {
  // The link's target has no size limit we could ask for in advance: grow until it fits.
  std::string buffer(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return fail(os_error(errno));
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return std::filesystem::path(buffer);
    }
    if (buffer.size() >= (std::size_t{1} << 20)) return fail(os_error(ENAMETOOLONG));
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace vessa::base
