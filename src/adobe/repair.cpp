/*
 * Finds the Adobe folders the user cannot use, turns them into a single shell line and has
 * osascript run that line as root behind one prompt. The planner lists targets parents first,
 * real_chain drops those not reached through real directories and notes the owners, and
 * privileged_script writes a guard and a helper call for each one left. The order matters: a guard
 * leaves the working folder its helper call acts on, and a repaired folder changes the owner later
 * guards expect. The repair lock is held from planning until osascript ends; the helper override
 * has a lock of its own.
 */
#include "adobe/repair.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/executable.hpp"
#include "base/strings.hpp"
#include "base/sync.hpp"
#include "base/utf8.hpp"
#include "system_tools/system_tools.hpp"

namespace vessa::adobe::macos_repair {
namespace {

namespace fs = std::filesystem;

// The components of `path` below `base`, or none when it does not lie strictly below it.
std::optional<std::vector<fs::path>> components_below(const fs::path& path, const fs::path& base) {
  // Compares whole components, so /a/bc is not below /a/b; a path that ends before the base does
  // is refused too.
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (p == path.end() || *p != *b) return std::nullopt;
  }
  std::vector<fs::path> rest(p, path.end());
  if (rest.empty()) return std::nullopt;
  return rest;
}

bool real_directory(const fs::path& path) {
  std::error_code ec;
  auto st = fs::symlink_status(path, ec);
  return !ec && fs::is_directory(st);
}

// Makes one shell word: inside single quotes the shell expands nothing, so a quote in the name has
// to close, escape and reopen them, as a'b becomes 'a'\''b'.
std::string quoted(const fs::path& path) {
  auto text = base::utf8::to_valid(path.native());
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

}  // namespace

bool macos_path_has_required_access(const fs::path& path, bool full) {
  // c_str() would end at an embedded NUL, and access(2) would then answer for a shorter path.
  if (path.native().find('\0') != std::string::npos) return false;
  return ::access(path.c_str(), full ? (R_OK | W_OK | X_OK) : X_OK) == 0;
}

std::vector<MacosAdobeRepairTarget> macos_privileged_repair_targets_with_access(
    const paths::AdobeDirectoryPaths& paths, const std::vector<std::string>& names, bool force,
    const AccessTest& has_access) {
  std::vector<fs::path> tree_roots;
  tree_roots.reserve(names.size() + 1);
  for (const auto& name : names) tree_roots.push_back(paths.extension_root / name);
  // Folders in this set must be readable, writable and searchable; the other folders on the way
  // down need search alone.
  std::set<fs::path> full(tree_roots.begin(), tree_roots.end());
  full.insert(paths.extension_root);
  // Without names the extension folder takes the part of tree root, so a repair of it is
  // recursive.
  if (tree_roots.empty()) tree_roots.push_back(paths.extension_root);
  const std::set<fs::path> roots(tree_roots.begin(), tree_roots.end());

  std::vector<fs::path> candidates;
  std::set<fs::path> seen;
  for (const auto& tree_root : tree_roots) {
    auto below = components_below(tree_root, paths.base);
    if (!below) continue;
    std::vector<fs::path> chain{paths.base};
    for (const auto& component : *below) chain.push_back(chain.back() / component);
    for (std::size_t i = 1; i < chain.size(); ++i) {
      std::error_code ec;
      (void)fs::symlink_status(chain[i], ec);  // only whether its status can be read counts
      // An entry that is missing or cannot be looked at puts its parent in the full set: if /b/x/y
      // does not exist, creating it takes write access to /b/x.
      if (ec) full.insert(chain[i - 1]);
    }
    for (auto& folder : chain) {
      // Roots share parents, so a folder is taken on its first appearance, which keeps parents
      // ahead of their children.
      if (seen.insert(folder).second) candidates.push_back(std::move(folder));
    }
  }

  std::vector<MacosAdobeRepairTarget> targets;
  for (const auto& candidate : candidates) {
    if (!real_directory(candidate)) continue;
    const bool needs_full = full.contains(candidate);
    const bool has = has_access(candidate, needs_full);
    // Force adds folders of the full set that already pass the test, but not those needing search
    // alone.
    if (!has || (force && needs_full)) targets.push_back({candidate, roots.contains(candidate)});
  }
  return targets;
}

std::vector<std::string> build_macos_privileged_repair_guard(
    const std::vector<MacosRepairChainFolder>& chain) {
  if (chain.empty()) return {"false"};
  const auto& home = chain.front().path;
  const auto& target = chain.back().path;
  std::string checks;
  // find prints nothing for a folder that fails a test, so -n fails and the && line stops; -prune
  // keeps find from descending.
  for (const auto& folder : chain) {
    // find(1) reads its start without following a link: the folder is printed only when it is a
    // real folder of that owner.
    checks += fmt::format("[ -n \"$(/usr/bin/find {} -prune -type d -user {})\" ] && ",
                          quoted(folder.path), folder.owner);
  }
  // The working folder is held from here on, whatever happens to the names; its physical path
  // proves that the names led to it without a link.
  std::string below = target.lexically_relative(home).string();
  // With the home folder /h and the target /h/a/b the suffix is '/a/b'; a target that is the home
  // folder adds none.
  std::string physical = below == "." ? std::string() : quoted(fs::path("/") / below);
  // Both sides are physical paths, so a link above the home folder does not matter while one
  // between home and target does.
  checks += fmt::format("cd -P -- {} && [ \"$(pwd -P)\" = \"$(cd -P -- {} && pwd -P)\"{} ]",
                        quoted(target), quoted(home), physical);
  auto message = fmt::format("Adobe folder changed before the repair: {}",
                             base::utf8::to_valid(target.native()));
  // Braces group without a subshell, so the cd lasts for the helper call and the exit ends the
  // whole script.
  return {fmt::format("{{ {{ {}; }} || {{ printf '%s\\n' {} >&2; exit 1; }}; }}", checks,
                      quoted(fs::path(message)))};
}

// The order user, group, owner, kind is the one parse_repair_arguments reads, for example 501 20 0
// tree for a folder root owns.
std::vector<std::string> build_macos_privileged_repair_command(const MacosAdobeRepairTarget& target,
                                                               const fs::path& helper, uid_t owner,
                                                               uid_t user, gid_t group) {
  return {fmt::format("{} {} {} {} {}", quoted(helper), user, group, owner,
                      target.recursive ? "tree" : "folder")};
}

std::string privileged_script(const std::vector<MacosPlannedRepair>& repairs,
                              const fs::path& helper, uid_t user, gid_t group) {
  std::string script;
  auto add = [&](const std::string& line) {
    if (!script.empty()) script += " && ";
    script += line;
  };
  std::vector<const MacosAdobeRepairTarget*> done;
  for (const auto& repair : repairs) {
    // A folder an earlier target of this script repaired is the user's by the time this guard
    // runs.
    auto chain = repair.chain;
    for (auto& folder : chain) {
      for (const auto* earlier : done) {
        // Relative to /b, the folder /b/x gives x and /c gives ../c; an earlier target that was
        // not recursive changed /b alone, so /b/x keeps its planned owner.
        auto below = folder.path.lexically_relative(earlier->path);
        if (below == "." || (earlier->recursive && !below.empty() && *below.begin() != ".."))
          folder.owner = user;
      }
    }
    for (const auto& line : build_macos_privileged_repair_guard(chain)) add(line);
    // Read after the loop above, so the helper is told the same owner the guard tests for.
    const uid_t owner = chain.empty() ? user : chain.back().owner;
    for (const auto& line :
         build_macos_privileged_repair_command(repair.target, helper, owner, user, group))
      add(line);
    done.push_back(&repair.target);
  }
  // The script goes into an AppleScript string literal, where backslash and double quote are
  // special; escaping comes last, once the shell quoting is complete.
  std::string escaped;
  for (char c : script) {
    if (c == '\\')
      escaped += "\\\\";
    else if (c == '"')
      escaped += "\\\"";
    else
      escaped += c;
  }
  return fmt::format("do shell script \"{}\" with administrator privileges", escaped);
}

}  // namespace vessa::adobe::macos_repair

namespace vessa::adobe::privileged_repair {
namespace {

namespace fs = std::filesystem;
using macos_repair::MacosAdobeRepairTarget;

base::Poisonable<bool>& repair_lock() {
  static auto* lock = new base::Poisonable<bool>(false);  // never destroyed
  return *lock;
}

// The helper another path was set for (tests); none: the one beside the running executable.
base::Poisonable<std::optional<fs::path>>& helper_override() {
  static auto* helper = new base::Poisonable<std::optional<fs::path>>();  // never destroyed
  return *helper;
}

Result<fs::path> repair_helper() {
  if (auto set = *helper_override().lock_ignoring_poison()) return *set;
  auto executable = base::executable_path();
  if (!executable) return fail(executable.error());
  return executable->parent_path() / std::string(kRepairHelper);
}

// Every folder from the home folder (three above the base) down to `target` with its owner, or
// none when one of them is not a real directory.
std::optional<std::vector<macos_repair::MacosRepairChainFolder>> real_chain(
    const paths::AdobeDirectoryPaths& paths, const fs::path& target) {
  auto home = paths.base.parent_path().parent_path().parent_path();
  auto p = target.begin();
  for (auto h = home.begin(); h != home.end(); ++h, ++p) {
    if (p == target.end() || *p != *h) return std::nullopt;
  }
  std::vector<macos_repair::MacosRepairChainFolder> chain;
  fs::path walk = home;
  for (;;) {
    struct stat st {};
    // lstat(2) does not follow the last component, and the walk makes each component below home
    // the last one once, so a link is found at its own level.
    if (::lstat(walk.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    chain.push_back({walk, st.st_uid});
    if (p == target.end()) break;
    walk /= *p++;
  }
  return chain;
}

}  // namespace

Result<std::vector<fs::path>> run_privileged_repair(bool is_premiere,
                                                    const paths::AdobeDirectoryPaths& paths,
                                                    const std::vector<std::string>& names,
                                                    bool force) {
  return run_privileged_repair_with(macos_repair::macos_path_has_required_access, is_premiere,
                                    paths, names, force);
}

Result<std::vector<fs::path>> run_privileged_repair_with(const macos_repair::AccessTest& has_access,
                                                         bool is_premiere,
                                                         const paths::AdobeDirectoryPaths& paths,
                                                         const std::vector<std::string>& names,
                                                         bool force) {
  if (is_premiere) {
    return fail(std::string(
        "Vessa Premiere Pro CEP directory repair is unavailable; use the scoped extension "
        "installer"));
  }
  auto guard = repair_lock().lock("Adobe privileged repair lock is poisoned");
  if (!guard) return fail(guard.error());
  auto planned =
      macos_repair::macos_privileged_repair_targets_with_access(paths, names, force, has_access);
  std::vector<macos_repair::MacosPlannedRepair> repairs;
  for (auto& target : planned) {
    // The chain is read before the target is moved; a target without one is left out and the
    // others still go ahead.
    if (auto chain = real_chain(paths, target.path))
      repairs.push_back({std::move(target), std::move(*chain)});
  }
  // Reached as well when nothing lacked access and force was not set.
  if (repairs.empty()) return fail(std::string("no eligible Adobe directory can be repaired"));
  auto helper = repair_helper();
  if (!helper)
    return fail(fmt::format("failed to start the macOS Adobe repair prompt: {}", helper.error()));
  auto script = macos_repair::privileged_script(repairs, *helper, ::geteuid(), ::getegid());
  system_tools::RunOptions options;  // no time limit: the user answers the prompt at leisure
  auto ran = system_tools::run(system_tools::Tool::osascript, {"-e", std::move(script)}, options);
  if (!ran)
    return fail(fmt::format("failed to start the macOS Adobe repair prompt: {}", ran.error()));
  if (!ran->status.success()) {
    return fail(std::string(base::strings::trim(base::utf8::to_valid(ran->error.bytes))));
  }
  std::vector<fs::path> repaired;
  repaired.reserve(repairs.size());
  for (auto& repair : repairs) repaired.push_back(std::move(repair.target.path));
  return repaired;
}

// Keeps the previous override for the destructor, so nested scopes must end in reverse order of
// their start.
ScopedRepairHelper::ScopedRepairHelper(fs::path helper)
    : saved_(std::exchange(*helper_override().lock_ignoring_poison(), std::move(helper))) {}

ScopedRepairHelper::~ScopedRepairHelper() {
  *helper_override().lock_ignoring_poison() = std::move(saved_);
}

}  // namespace vessa::adobe::privileged_repair
