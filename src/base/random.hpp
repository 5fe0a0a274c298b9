#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/types.h>

#include "base/result.hpp"

namespace vessa::base {

// Fills `size` bytes from the kernel's secure random source (getrandom). An interrupted call is
// repeated; any other failure of the source ends the call with the system error text, so a broken
// source is reported instead of retried forever.
Status secure_random_bytes(void* out, std::size_t size);

// A 64-bit value from the same source.
Result<std::uint64_t> secure_random_u64();

// `bytes` random bytes spelled as lower-case hex (twice as many characters), for secrets and
// unique names.
Result<std::string> secure_random_hex(std::size_t bytes);

namespace detail {
// The system call behind the functions above; only tests replace it, to show a failing source.
extern ssize_t (*random_source)(void* buffer, std::size_t size, unsigned flags);
}  // namespace detail

}  // namespace vessa::base
