// Stages version "2" of the After Effects install for the home and user-data directory in the
// environment (the world below argv[1]) and activates it, killing itself with SIGKILL once
// argv[2] renames of the activation have happened, just before its next rename: the moment a
// crash would hit.
#include <csignal>
#include <cstdio>
#include <string>

#include "aeft_fixture.hpp"

namespace aeft = vessa::test::aeft;

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const aeft::AeftWorld world(argv[1]);
  const int renames_before_kill = std::stoi(argv[2]);
  int renames = 0;
  auto ops = aeft::tx::system_leaf_file_ops();
  const auto real = ops;
  ops.rename = [&](const std::filesystem::path& from, const std::filesystem::path& to) {
    if (renames == renames_before_kill) std::raise(SIGKILL);
    int error = real.rename(from, to);
    if (error == 0) ++renames;
    return error;
  };
  aeft::tx::AeftInstall install(aeft::file_manifest(), ops);
  if (auto staged = install.stage(world.archives_of("2")); !staged) {
    std::fprintf(stderr, "%s\n", staged.error().c_str());
    return 1;
  }
  auto activated = install.activate();
  std::fprintf(stderr, "activation ended without the kill: %s\n",
               activated ? "success" : activated.error().c_str());
  return 3;
}
