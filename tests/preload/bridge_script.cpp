// Prints the bridge script the shell would inject, for the browser tests.
//   bridge_script <mode> <packaged: 0|1> <compiled environment>

#include <cstdio>
#include <string>

#include "preload/bridge/bridge.hpp"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  std::string script = vessa::preload::bridge::assemble_preload_bridge(
      argv[1], std::string(argv[2]) == "1", std::string_view(argv[3]));
  std::fwrite(script.data(), 1, script.size(), stdout);
  return 0;
}
