// kestro-adobe-repair: what the privileged repair's script runs as root in each folder its guard
// checked (see adobe/repair_walk.hpp).
#include <cstdio>

#include "adobe/repair_walk.hpp"

int main(int argc, char** argv) {
  namespace repair = vessa::adobe::macos_repair;
  auto request = repair::parse_repair_arguments(argc, argv);
  if (!request) {
    std::fprintf(stderr, "%s\n", request.error().c_str());
    return 2;
  }
  if (auto repaired = repair::repair_working_folder(*request); !repaired) {
    std::fprintf(stderr, "%s\n", repaired.error().c_str());
    return 1;
  }
  return 0;
}
