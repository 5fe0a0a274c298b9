// Keeps replacing one file with ever newer versions until it is killed.
//   replace_file_victim <destination> <first version>

#include <cstdio>
#include <string>

#include "filesystem/temporary_file.hpp"
#include "filesystem/victim_content.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::string destination = argv[1];
  unsigned n = static_cast<unsigned>(std::stoul(argv[2]));
  for (;; ++n) {
    auto status = vessa::filesystem::write_file_durably(destination, victim_version(n));
    if (!status) {
      std::fprintf(stderr, "%s\n", status.error().c_str());
      return 1;
    }
  }
}
