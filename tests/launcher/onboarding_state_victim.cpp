// Writes onboarding.json in <dir> over and over, each document holding its sequence number and
// padding, until it is killed. The crash test checks that a kill never leaves a torn file.
#include <cstdio>
#include <string>

#include "base/env.hpp"
#include "launcher/state.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  vessa::base::env::set("KESTRO_USER_DATA_DIR", argv[1]);
  for (long n = 1;; ++n) {
    vessa::launcher::StateDocument document = vessa::launcher::read_state();
    document["sequence"] = n;
    document["padding"] = std::string(static_cast<std::size_t>(4096 + n % 4096), 'x');
    if (!vessa::launcher::write_state(document)) return 1;
    if (!vessa::launcher::mark_startup_announcement_seen()) return 1;
  }
}
