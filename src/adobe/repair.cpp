#include "adobe/repair.hpp"

#include <unistd.h>

#include <algorithm>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/strings.hpp"
#include "base/sync.hpp"
#include "base/utf8.hpp"
#include "system_tools/system_tools.hpp"

namespace vessa::adobe::macos_repair {
namespace {

namespace fs = std::filesystem;

// The components of `path` below `base`, or none when it does not lie strictly below it.
std::optional<std::vector<fs::path>> components_below(const fs::path& path, const fs::path& base) {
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
  if (path.native().find('\0') != std::string::npos) return false;
  return ::access(path.c_str(), full ? (R_OK | W_OK | X_OK) : X_OK) == 0;
}

std::vector<MacosAdobeRepairTarget> macos_privileged_repair_targets_with_access(
    const paths::AdobeDirectoryPaths& paths, const std::vector<std::string>& names, bool force,
    const AccessTest& has_access) {
  std::vector<fs::path> tree_roots;
  tree_roots.reserve(names.size() + 1);
  for (const auto& name : names) tree_roots.push_back(paths.extension_root / name);
  std::set<fs::path> full(tree_roots.begin(), tree_roots.end());
  full.insert(paths.extension_root);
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
      if (ec) full.insert(chain[i - 1]);
    }
    for (auto& folder : chain) {
      if (seen.insert(folder).second) candidates.push_back(std::move(folder));
    }
  }

  std::vector<MacosAdobeRepairTarget> targets;
  for (const auto& candidate : candidates) {
    if (!real_directory(candidate)) continue;
    const bool needs_full = full.contains(candidate);
    const bool has = has_access(candidate, needs_full);
    if (!has || (force && needs_full)) targets.push_back({candidate, roots.contains(candidate)});
  }
  return targets;
}

std::vector<std::string> build_macos_privileged_repair_command(const MacosAdobeRepairTarget& target,
                                                               uid_t user, gid_t group) {
  auto q = quoted(target.path);
  if (target.recursive) {
    return {fmt::format("/usr/bin/chflags -R -P nouchg,noschg {}", q),
            fmt::format("/bin/chmod -R -P -N {}", q),
            fmt::format("/usr/sbin/chown -h -R -P {}:{} {}", user, group, q),
            fmt::format("/bin/chmod -R -P u+rwX {}", q)};
  }
  return {fmt::format("/usr/bin/chflags -h nouchg,noschg {}", q),
          fmt::format("/bin/chmod -h -N {}", q),
          fmt::format("/usr/sbin/chown -h {}:{} {}", user, group, q),
          fmt::format("/bin/chmod -h u+rwx {}", q)};
}

std::string privileged_script(const std::vector<MacosAdobeRepairTarget>& targets, uid_t user,
                              gid_t group) {
  std::string script;
  for (const auto& target : targets) {
    for (const auto& line : build_macos_privileged_repair_command(target, user, group)) {
      if (!script.empty()) script += " && ";
      script += line;
    }
  }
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

// Every folder from the home folder (three above the base) down to `target` is a real directory.
bool chain_is_real(const paths::AdobeDirectoryPaths& paths, const fs::path& target) {
  auto home = paths.base.parent_path().parent_path().parent_path();
  std::error_code ec;
  auto st = fs::symlink_status(home, ec);
  if (ec || !fs::is_directory(st)) return false;
  auto p = target.begin();
  for (auto h = home.begin(); h != home.end(); ++h, ++p) {
    if (p == target.end() || *p != *h) return false;
  }
  fs::path walk = home;
  for (; p != target.end(); ++p) {
    walk /= *p;
    auto s = fs::symlink_status(walk, ec);
    if (ec || !fs::is_directory(s)) return false;
  }
  return true;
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
  std::vector<MacosAdobeRepairTarget> targets;
  for (auto& target : planned) {
    if (chain_is_real(paths, target.path)) targets.push_back(std::move(target));
  }
  if (targets.empty()) return fail(std::string("no eligible Adobe directory can be repaired"));
  auto script = macos_repair::privileged_script(targets, ::geteuid(), ::getegid());
  system_tools::RunOptions options;  // no time limit: the user answers the prompt at leisure
  auto ran = system_tools::run(system_tools::Tool::osascript, {"-e", std::move(script)}, options);
  if (!ran)
    return fail(fmt::format("failed to start the macOS Adobe repair prompt: {}", ran.error()));
  if (!ran->status.success()) {
    return fail(std::string(base::strings::trim(base::utf8::to_valid(ran->error.bytes))));
  }
  std::vector<fs::path> repaired;
  repaired.reserve(targets.size());
  for (auto& target : targets) repaired.push_back(std::move(target.path));
  return repaired;
}

}  // namespace vessa::adobe::privileged_repair
