// Keeps storing ever newer versions of one item in <directory>/storage.json until it is killed.
//   storage_writer <directory>

#include <cstdio>
#include <filesystem>
#include <string>

#include "preload/storage.hpp"

// Loads the stored item through StorageState, takes its counter n, or 0 when the value is no
// object, then stores n + 1, n + 2 and so on without end. It returns only on bad arguments or a
// failed load or store.
int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::filesystem::path directory = argv[1];
  vessa::preload::storage::StorageState state(
      [directory]() -> vessa::Result<std::filesystem::path> { return directory; });
  auto current = state.storage_value("w", "v");
  if (!current) return 1;
  unsigned n = current->is_object() ? (*current)["n"].get<unsigned>() : 0;
  for (;;) {
    ++n;
    // The filler runs from 1000 to 1096 characters, so successive versions differ in length.
    nlohmann::json value = {{"n", n}, {"filler", std::string(1000 + n % 97, 'x')}};
    auto stored = state.storage_command("setStorage", nlohmann::json::array({"w", "v", value}));
    if (!stored) {
      std::fprintf(stderr, "%s\n", stored.error().c_str());
      return 1;
    }
  }
}
