#pragma once

#include <string>

namespace vessa::test {

// The source tree and the build folder the tests were built from. They are compiled into one unit
// of the test helpers (paths.cpp) and read through these calls, so every other unit of the tests
// is the same whichever folder the tree is built in, and the compiler cache of a build in one
// folder serves a clone in another.
const std::string& source_dir();
const std::string& binary_dir();

}  // namespace vessa::test
