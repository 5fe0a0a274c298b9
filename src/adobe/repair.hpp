#pragma once

// The privileged repair of the After Effects folders: one administrator prompt through
// osascript's "do shell script … with administrator privileges" that clears the immutable flags
// of the folders that lack access, removes their access lists, gives them to the user and grants
// the owner full access. Repairs run one at a time; each plans its targets under the repair lock,
// just before its prompt, so a repair that waited acts on the folders as the previous one left
// them. A target is kept only at or below the Adobe base folder and only when every folder from
// the home folder down to it is a real directory: a linked ~/Library would carry the chown
// elsewhere. The folders are the user's to rename while the prompt is open, so the script checks
// each chain again as root right before it acts and then works below the folder it checked.
//
// Texts: "Vessa Premiere Pro CEP directory repair is unavailable; use the scoped extension
// installer", "Adobe privileged repair lock is poisoned", "no eligible Adobe directory can be
// repaired", "failed to start the macOS Adobe repair prompt: {}", or osascript's trimmed standard
// error when it exits with another status than 0 (among them the script's own "Adobe folder
// changed before the repair: {}").

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adobe/paths.hpp"
#include "base/result.hpp"

namespace vessa::adobe::macos_repair {

struct MacosAdobeRepairTarget {
  std::filesystem::path path;
  bool recursive = false;

  bool operator==(const MacosAdobeRepairTarget&) const = default;
};

// Whether the user may read, write and search (`full`) or only search the path.
using AccessTest = std::function<bool(const std::filesystem::path& path, bool full)>;
bool macos_path_has_required_access(const std::filesystem::path& path, bool full);

std::vector<MacosAdobeRepairTarget> macos_privileged_repair_targets_with_access(
    const paths::AdobeDirectoryPaths& paths, const std::vector<std::string>& names, bool force,
    const AccessTest& has_access);

// One folder of a target's chain, from the home folder down to the target, with the owner it had
// when the repair was planned.
struct MacosRepairChainFolder {
  std::filesystem::path path;
  uid_t owner = 0;

  bool operator==(const MacosRepairChainFolder&) const = default;
};

// What the privileged script acts on: a target and its chain as planned.
struct MacosPlannedRepair {
  MacosAdobeRepairTarget target;
  std::vector<MacosRepairChainFolder> chain;
};

// The shell lines that run as root right before a target's commands. The prompt can stay open as
// long as the user likes, so what was planned is checked again at the moment of acting: every
// folder of `chain` must still be a real folder (no symbolic link) with its planned owner, and
// the target (the chain's last folder) becomes the working folder, which must then sit at the
// physical path the home folder's own physical path and the chain give. Otherwise the script
// stops with "Adobe folder changed before the repair: {}" (the target) on standard error.
std::vector<std::string> build_macos_privileged_repair_guard(
    const std::vector<MacosRepairChainFolder>& chain);

// The shell command line of one target, run in the working folder the guard left: the repair
// helper program (`helper`, run as root) with the user, the group, the owner the guard checked
// the working folder for (`owner`) and "tree" or "folder". It names no path below the working
// folder: it changes each folder and file through a descriptor it opened without following a
// link and checked, so a name renamed while it works cannot redirect a change
// (adobe/repair_walk.hpp).
std::vector<std::string> build_macos_privileged_repair_command(const MacosAdobeRepairTarget& target,
                                                               const std::filesystem::path& helper,
                                                               uid_t owner, uid_t user,
                                                               gid_t group);

// The osascript argument that runs each repair's guard and command lines, all joined with " && ",
// with administrator privileges. A guard expects `user` as the owner of a folder that an earlier
// repair of the script has just made the user's.
std::string privileged_script(const std::vector<MacosPlannedRepair>& repairs,
                              const std::filesystem::path& helper, uid_t user, gid_t group);

}  // namespace vessa::adobe::macos_repair

namespace vessa::adobe::privileged_repair {

Result<std::vector<std::filesystem::path>> run_privileged_repair(
    bool is_premiere, const paths::AdobeDirectoryPaths& paths,
    const std::vector<std::string>& names, bool force);
// The program the privileged script runs for each target, "kestro-adobe-repair", installed beside
// the application's executable.
inline constexpr std::string_view kRepairHelper = "kestro-adobe-repair";

// Points the repair at another helper program for its lifetime. For tests.
class ScopedRepairHelper {
 public:
  explicit ScopedRepairHelper(std::filesystem::path helper);
  ~ScopedRepairHelper();
  ScopedRepairHelper(const ScopedRepairHelper&) = delete;
  ScopedRepairHelper& operator=(const ScopedRepairHelper&) = delete;

 private:
  std::optional<std::filesystem::path> saved_;
};

// The same with another access test (the shell passes the access(2) one).
Result<std::vector<std::filesystem::path>> run_privileged_repair_with(
    const macos_repair::AccessTest& has_access, bool is_premiere,
    const paths::AdobeDirectoryPaths& paths, const std::vector<std::string>& names, bool force);

}  // namespace vessa::adobe::privileged_repair
