/*
 * Turns two compile-time path macros into strings that live until the process exits.
 */
#include "support/paths.hpp"

namespace vessa::test {

const std::string& source_dir() {
  static const std::string dir = VESSA_SOURCE_DIR;
  return dir;
}

const std::string& binary_dir() {
  static const std::string dir = VESSA_BINARY_DIR;
  return dir;
}

}  // namespace vessa::test
