/*
 * Builds the two texts the state registry's templates use: a readable type name and the message
 * for a state that was not registered.
 */
#include "framework/state.hpp"

#include <cxxabi.h>

#include <cstdlib>

namespace vessa::framework {

std::string demangled_type_name(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : type.name();
  // The demangled name is malloc'd, so it is freed once copied.
  std::free(name);
  return out;
}

std::string state_not_managed_text(std::string_view key, std::string_view command) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using "
      "this command",
      key, command);
}

}  // namespace vessa::framework
