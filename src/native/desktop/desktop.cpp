/*
 * Holds one desktop for the whole process behind a mutex: installing replaces it, and a reader
 * gets a shared reference that outlives a later replacement, or null before the first install.
 */
#include "native/desktop/desktop.hpp"

#include <mutex>

namespace vessa::native::desktop {
namespace {

struct Installed {
  std::mutex mutex;
  std::shared_ptr<Desktop> desktop;
};

Installed& installed() {
  static Installed slot;
  return slot;
}

}  // namespace

void install_process_desktop(std::shared_ptr<Desktop> desktop) {
  auto& slot = installed();
  std::lock_guard lock(slot.mutex);
  slot.desktop = std::move(desktop);
}

std::shared_ptr<Desktop> process_desktop() {
  auto& slot = installed();
  std::lock_guard lock(slot.mutex);
  return slot.desktop;
}

}  // namespace vessa::native::desktop
