// Extracts the archive argv[1] into the folder argv[2], killing itself with SIGKILL just before
// promotion step argv[3] (0 is the first rename, exchange or removal of the promotion): the moment
// a crash would hit. With argv[4] "renames" the file system is made to refuse the exchange, so
// the promotion takes the two renames through the backup name.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>

#include "resource_io/extract.hpp"

namespace fs = std::filesystem;
namespace rio = vessa::resource_io;

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const int kill_before = std::stoi(argv[3]);
  const bool exchange = std::string(argv[4]) == "exchange";
  int steps = 0;
  auto step = [&] {
    if (steps++ == kill_before) std::raise(SIGKILL);
  };
  const auto& real = rio::system_promote_ops();
  rio::PromoteOps ops{
      [&](const fs::path& a, const fs::path& b) {
        if (!exchange) return EINVAL;
        step();
        return real.exchange(a, b);
      },
      [&](const fs::path& from, const fs::path& to) {
        step();
        return real.rename(from, to);
      },
      [&](const fs::path& path, std::error_code& ec) {
        step();
        real.remove_tree(path, ec);
      },
  };
  auto extracted = rio::extract_archive(argv[1], argv[2], rio::ExtractOptions{nullptr, &ops});
  std::fprintf(stderr, "extraction ended without the kill: %s\n",
               extracted ? "success" : extracted.error().c_str());
  return 3;
}
