// The plain program on a page given by URI: `gtk_memory_plain <uri>` (plain_webkit.hpp).
#include <cstdio>
#include <optional>

#include "plain_webkit.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: gtk_memory_plain <uri>\n");
    return 2;
  }
  return vessa::bench::run_plain_webkit(argc, argv, argv[1], std::nullopt);
}
