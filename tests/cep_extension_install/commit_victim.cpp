// Stages version "2" of the manager extension below the root in argv[1] and commits it, killing
// itself with SIGKILL once argv[2] renames of the commit have happened, just before its next
// rename or removal: the moment a crash would hit.
#include <csignal>
#include <cstdio>
#include <string>

#include "cep_extension_install/coordinator/coordinator.hpp"
#include "cep_fixture.hpp"

namespace cei = vessa::cep_extension_install;

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::filesystem::path root = argv[1];
  const int renames_before_kill = std::stoi(argv[2]);
  int renames = 0;
  bool committing = false;
  auto kill_when_due = [&] {
    if (committing && renames == renames_before_kill) std::raise(SIGKILL);
  };
  auto ops = cei::system_file_ops();
  auto real = ops;
  ops.rename = [&](const std::filesystem::path& from, const std::filesystem::path& to) {
    kill_when_due();
    int error = real.rename(from, to);
    if (error == 0) ++renames;
    return error;
  };
  ops.remove_entry = [&](const std::filesystem::path& path, bool is_directory) {
    kill_when_due();
    return real.remove_entry(path, is_directory);
  };
  cei::CepExtensionInstallCoordinator coordinator(root, ops);
  auto begun = coordinator.begin(vessa::test::cep::kManager);
  if (!begun) {
    std::fprintf(stderr, "%s\n", begun.error().c_str());
    return 1;
  }
  vessa::test::cep::write_extension(begun->staging_path, "2");
  committing = true;
  auto committed = coordinator.commit(begun->transaction_id);
  std::fprintf(stderr, "commit ended without the kill: %s\n",
               committed ? "result" : committed.error().c_str());
  return 3;
}
