/*
 * Checks whether the Adobe extension folder can be written to, and repairs it on request. A page's
 * JSON becomes a checked AdobeCheckRequest; check_with then restores owner permissions if asked,
 * probes by creating and removing real entries, and on a permission error or a forced request runs
 * the privileged repair and probes again. The outcome is a JSON report: a folder that stays
 * unwritable is a successful Result whose "ok" is false, while a failed Result means the request
 * or the paths were refused. ensure_aeft_host_setup_access sends a fixed request down the same
 * path and turns the report back into a path or an error.
 */
#include "adobe/access_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "adobe/repair.hpp"
#include "base/env.hpp"
#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"

namespace vessa::adobe::request {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kPproRefusal =
    "Vessa Premiere Pro CEP directory repair is unavailable; use the scoped extension installer";

// Names are joined onto the extension root, so the allowed characters leave out the slash, which
// would let a name reach another folder. "." and ".." consist of allowed characters and so need
// their own refusal.
bool valid_folder_name(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

ProbeFailure system_failure(int error_number) {
  return ProbeFailure{error_number};
}

// A failure without an error number stands for an entry that exists but is no directory, hence
// ENOTDIR. EPERM is folded into EACCES, and an unlisted number such as EROFS reads as EIO;
// serialized_error still gives the exact number under "errno".
std::string_view code_of(const ProbeFailure& failure) {
  if (!failure.error_number) return "ENOTDIR";
  switch (*failure.error_number) {
    case ENOENT:
      return "ENOENT";
    case EACCES:
    case EPERM:
      return "EACCES";
    case EEXIST:
      return "EEXIST";
    case ENOTDIR:
      return "ENOTDIR";
    case ENOSPC:
      return "ENOSPC";
    default:
      return "EIO";
  }
}

std::optional<std::string> home_text() {
  auto home = base::env::get("HOME");
  if (!home) home = base::env::get("USERPROFILE");
  return home;
}

}  // namespace

// An absent member reads as false, but a member that is present and null is refused, since null is
// no boolean.
Result<bool> optional_bool(const json& request, std::string_view key) {
  auto found = request.find(std::string(key));
  if (found == request.end()) return false;
  if (!found->is_boolean()) return fail(fmt::format("{} must be a boolean", key));
  return found->get<bool>();
}

// The first rule broken decides the error text, so the order of the checks is visible to the page.
// An absent target keeps the struct's default. find() on JSON that is not an object gives end(),
// so such a request reads as one with no members.
Result<AdobeCheckRequest> parse_check_request(const json& request) {
  AdobeCheckRequest out;
  if (auto target = request.find("target"); target != request.end()) {
    if (!target->is_string())
      return fail(std::string("Adobe directory access target must be a string"));
    auto host = parse_host_word(target->get_ref<const std::string&>());
    if (!host) return fail(std::string("unsupported Adobe directory access target"));
    out.target = *host;
  }
  auto privileged = optional_bool(request, "attemptPrivilegedRepair");
  if (!privileged) return fail(privileged.error());
  auto repair = optional_bool(request, "attemptRepair");
  if (!repair) return fail(repair.error());
  out.attempt_privileged_repair = *privileged;
  out.attempt_repair = *repair;
  if (auto one = request.find("extensionFolderName"); one != request.end()) {
    if (!one->is_string()) return fail(std::string("extensionFolderName must be a string"));
    out.folder_names.push_back(one->get<std::string>());
  }
  if (auto many = request.find("extensionFolderNames"); many != request.end()) {
    if (!many->is_array()) return fail(std::string("extensionFolderNames must be an array"));
    // Checked before any item is copied, so an oversized array costs nothing. Repeats still count
    // here: nine equal names are refused although they would collapse to one.
    if (many->size() > 8) return fail(std::string("too many Adobe extension folder names"));
    for (const auto& item : *many) {
      if (!item.is_string()) return fail(std::string("extensionFolderNames must contain strings"));
      out.folder_names.push_back(item.get<std::string>());
    }
  }
  // unique() drops only neighbouring equals, so the names must be sorted first: "b" with ["a",
  // "b"] is collected as b, a, b and ends as a, b.
  std::stable_sort(out.folder_names.begin(), out.folder_names.end());
  out.folder_names.erase(std::unique(out.folder_names.begin(), out.folder_names.end()),
                         out.folder_names.end());
  // The single name adds to the array's, so eight array names and a different single one make nine
  // and are refused; if the single one repeats an array name, eight remain and pass.
  if (out.folder_names.size() > 8)
    return fail(std::string("too many Adobe extension folder names"));
  for (const auto& name : out.folder_names) {
    if (!valid_folder_name(name)) return fail(std::string("invalid Adobe extension folder name"));
  }
  auto force = optional_bool(request, "forcePrivilegedRepair");
  if (!force) return fail(force.error());
  auto diagnostics = optional_bool(request, "includeDiagnostics");
  if (!diagnostics) return fail(diagnostics.error());
  out.force_privileged_repair = *force;
  out.include_diagnostics = *diagnostics;
  if (auto s = validate_ppro_directory_access_request(out); !s) return fail(s.error());
  return out;
}

// Called by the parser and again by check_with, so a request built in code without the parser
// meets the same refusal.
Status validate_ppro_directory_access_request(const AdobeCheckRequest& request) {
  if (request.target == AdobeHost::premiere_pro) return fail(std::string(kPproRefusal));
  return ok();
}

// Permission bits alone don't settle whether a write works (access lists and read-only volumes
// also count), so this makes a directory with a file in it and removes both. The random name keeps
// probes running at the same time apart.
Probe probe_directory(const fs::path& folder) {
  auto uuid = base::Uuid::generate();
  if (!uuid) return tl::unexpected(system_failure(EIO));
  auto hex = uuid->to_string();
  std::erase(hex, '-');
  auto probe = folder / fmt::format(".kestro-write-test-{}", hex);
  if (::mkdir(probe.c_str(), 0777) != 0) return tl::unexpected(system_failure(errno));
  int fd = ::open((probe / "probe").c_str(),  // NOLINT(cppcoreguidelines-pro-type-vararg)
                  O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  // errno is saved here because close and remove_all may overwrite it before it is reported.
  int open_error = fd < 0 ? errno : 0;
  if (fd >= 0) ::close(fd);
  std::error_code removed;
  fs::remove_all(probe, removed);
  // The failed open is reported ahead of a failed removal. A folder where entries can be made but
  // not removed fails the probe too.
  if (open_error != 0) return tl::unexpected(system_failure(open_error));
  if (removed) return tl::unexpected(system_failure(removed.value()));
  return {};
}

// Creates the root if it is missing, then probes it and each named subfolder, stopping at the
// first failure.
Probe write_probe(const fs::path& root, const std::vector<std::string>& names) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return tl::unexpected(system_failure(ec.value()));
  if (auto p = probe_directory(root); !p) return p;
  for (const auto& name : names) {
    auto path = root / name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      // A missing subfolder is no failure; only those that exist are probed.
      if (errno == ENOENT) continue;
      return tl::unexpected(system_failure(errno));
    }
    // No error number means "not a directory". permission_error is false for it, so only a forced
    // request goes on to the privileged repair.
    if (!S_ISDIR(st.st_mode)) return tl::unexpected(ProbeFailure{std::nullopt});
    if (auto p = probe_directory(path); !p) return p;
  }
  return {};
}

// Gives the owner full access to directories the effective user already owns, and returns the
// anonymized paths it changed. A chmod that fails is simply not listed; the probe that follows
// shows whether access is still lacking.
std::vector<std::string> repair_owned_directories(const fs::path& base, const fs::path& root,
                                                  const std::vector<std::string>& names) {
  const uid_t user = ::geteuid();
  std::vector<fs::path> candidates{base};
  auto r = root.begin();
  bool below = true;
  // Compares whole path components, so /a/bc does not count as below /a/b. When the loop ends
  // normally, r stands at the first component of root that lies under base.
  for (auto b = base.begin(); b != base.end(); ++b, ++r) {
    if (r == root.end() || *r != *b) {
      below = false;
      break;
    }
  }
  // With base /a and root /a/b/c this adds /a/b, then /a/b/c. Parents must come first: a child
  // can't be examined until its parent is searchable again. If root is not below base, root itself
  // is not a candidate.
  if (below && r != root.end()) {
    fs::path walk = base;
    for (; r != root.end(); ++r) candidates.push_back(walk /= *r);
  }
  for (const auto& name : names) candidates.push_back(root / name);
  std::vector<std::string> changed;
  for (const auto& candidate : candidates) {
    struct stat st {};
    // lstat describes a link itself, so a symlink is skipped instead of having its target's mode
    // changed.
    if (::lstat(candidate.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != user) {
      continue;
    }
    mode_t perm = st.st_mode & 07777;
    // Bits are only added: 0555 becomes 0755, while 0700 already has all three owner bits and is
    // left alone.
    if ((perm & 0700) == 0700) continue;
    if (::chmod(candidate.c_str(), perm | 0700) == 0) changed.push_back(anonymize_path(candidate));
  }
  return changed;
}

json serialized_error(const ProbeFailure& failure, const fs::path& path,
                      std::string_view operation) {
  json out;
  out["code"] = code_of(failure);
  out["errno"] = failure.error_number ? json(*failure.error_number) : json(nullptr);
  out["message"] = fmt::format("{}: {}", operation,
                               failure.error_number
                                   ? base::os_error(*failure.error_number)
                                   : std::string("Adobe extension destination is not a directory"));
  out["path"] = anonymize_path(path);
  out["syscall"] = operation;
  return out;
}

std::string anonymize_message(std::string_view text) {
  std::string out(text);
  auto home = home_text();
  if (!home) return out;
  if (auto at = out.find(*home); at != std::string::npos) {
    // g++ 12 at -O2 sees a path through the inlined replace where the length of the tail it moves
    // is out of range (and so overflowing, or overlapping itself), which cannot happen: `at` and
    // the home's length come from a match inside `out`.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
    out.replace(at, home->size(), "~");
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  }
  return out;
}

// A path's bytes need not be UTF-8, and the JSON library's dump throws by default on text that
// isn't.
std::string anonymize_path(const fs::path& path) {
  return anonymize_message(base::utf8::to_valid(path.native()));
}

}  // namespace vessa::adobe::request

namespace vessa::adobe::access_check {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using request::ProbeFailure;

// EROFS counts as a permission error here even though code_of reports it as EIO.
bool permission_error(const ProbeFailure& failure) {
  return failure.error_number &&
         (*failure.error_number == EPERM || *failure.error_number == EACCES ||
          *failure.error_number == EROFS);
}

}  // namespace

json diagnostics(const fs::path& path) {
  json out;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    int error_number = errno;
    out["access"] = {{"executable", false}, {"readable", false}, {"writable", false}};
    out["error"] = request::serialized_error(ProbeFailure{error_number}, path, "metadata");
    // Only ENOENT proves absence; after another error, such as EACCES on a parent, the path is
    // reported as existing.
    out["exists"] = error_number != ENOENT;
    out["path"] = request::anonymize_path(path);
    return out;
  }
  const bool directory = S_ISDIR(st.st_mode);
  // "writable" comes from a real probe, so taking diagnostics briefly creates entries on disk. For
  // a regular file the probe's mkdir fails and the answer is false.
  out["access"] = {{"executable", directory},
                   {"readable", true},
                   {"writable", request::probe_directory(path).has_value()}};
  out["exists"] = true;
  out["kind"] = S_ISLNK(st.st_mode)   ? "symlink"
                : directory           ? "directory"
                : S_ISREG(st.st_mode) ? "file"
                                      : "other";
  out["mode"] = fmt::format("0{:o}", st.st_mode & 07777);
  out["path"] = request::anonymize_path(path);
  return out;
}

Operations real_operations() {
  Operations ops;
  ops.probe = request::write_probe;
  ops.privileged_repair = [](const paths::AdobeDirectoryPaths& paths,
                             const std::vector<std::string>& names, bool force) {
    return privileged_repair::run_privileged_repair(false, paths, names, force);
  };
  ops.diagnostics = diagnostics;
  return ops;
}

Result<json> check(const json& page_request) {
  auto parsed = request::parse_check_request(page_request);
  if (!parsed) return fail(parsed.error());
  // The parser has already refused Premiere Pro, so the argument is false whenever this line is
  // reached.
  auto paths = paths::directory_paths(parsed->target == AdobeHost::premiere_pro);
  if (!paths) return fail(paths.error());
  return check_with(*parsed, *paths, real_operations());
}

Result<json> check_with(const request::AdobeCheckRequest& req,
                        const paths::AdobeDirectoryPaths& paths, const Operations& ops) {
  if (auto s = request::validate_ppro_directory_access_request(req); !s) return fail(s.error());
  const auto& root = paths.extension_root;
  std::vector<std::string> changed;
  // Runs before the first probe, so that probe judges the folder as repaired.
  if (req.attempt_repair)
    changed = request::repair_owned_directories(paths.base, root, req.folder_names);
  json result;
  result["changedPaths"] = changed;
  result["ok"] = true;
  result["path"] = request::anonymize_path(root);
  result["platform"] = "darwin";
  result["repairAttempted"] = req.attempt_repair;
  result["repaired"] = !changed.empty();
  result["retryAttempted"] = false;

  // Forcing needs both flags; forcePrivilegedRepair alone starts nothing.
  const bool forced = req.force_privileged_repair && req.attempt_privileged_repair;
  auto first = ops.probe(root, req.folder_names);
  if (!first) {
    auto e1 = request::serialized_error(first.error(), root, "write");
    result["ok"] = false;
    result["error"] = e1;
    // Keeps the first probe's error for the page, because "error" may be replaced or erased after
    // the repair.
    result["initialError"] = e1;
    result["diagnostics"] = ops.diagnostics(root);
    // A permission error needs only attemptPrivilegedRepair. Other failures, such as a full disk,
    // go on only when forced.
    const bool go = permission_error(first.error()) ? req.attempt_privileged_repair : forced;
    if (!go) return result;
  } else if (!forced) {
    if (req.include_diagnostics) result["diagnostics"] = ops.diagnostics(root);
    return result;
  }

  result["privilegedRepairAttempted"] = true;
  result["repairAttempted"] = true;
  result["retryAttempted"] = true;
  auto repaired = ops.privileged_repair(paths, req.folder_names, req.force_privileged_repair);
  // Probes again even when the repair reported failure, since the folder may be writable all the
  // same.
  auto second = ops.probe(root, req.folder_names);
  bool ok = false;
  bool eperm = false;
  if (repaired) {
    ok = second.has_value();
    // What the repair changed is listed even if the second probe still fails.
    for (const auto& path : *repaired) changed.push_back(request::anonymize_path(path));
  } else if (second && !req.force_privileged_repair) {
    ok = true;
    changed.push_back(request::anonymize_path(root));
  } else {
    // A forced repair that failed counts as a failure even if the second probe succeeded.
    eperm = req.force_privileged_repair;
  }
  // The owner repair and the privileged one may both name the same folder, so duplicates are
  // removed.
  std::sort(changed.begin(), changed.end());
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
  result["changedPaths"] = changed;
  result["ok"] = ok;
  result["repaired"] = ok;
  if (eperm) {
    result["error"] = {{"code", "EPERM"},
                       {"message", "The elevated Adobe directory repair did not complete"}};
  } else if (!second) {
    result["error"] = request::serialized_error(second.error(), root, "write");
  } else {
    result.erase("error");
  }
  // Diagnostics from a failed first probe are out of date by now, so they are dropped on success
  // or taken afresh. The other branch is reached only when the repair failed and ok is false, so
  // repaired.error() exists there.
  if (repaired || ok) {
    if (ok && !req.include_diagnostics)
      result.erase("diagnostics");
    else
      result["diagnostics"] = ops.diagnostics(root);
  } else {
    result["privilegedRepairError"] = request::anonymize_message(repaired.error());
    result["diagnostics"] = ops.diagnostics(root);
  }
  return result;
}

}  // namespace vessa::adobe::access_check

namespace vessa::adobe::paths {

namespace fs = std::filesystem;

// Prepares the root and both subfolders for After Effects and returns the root. The request
// doesn't force, so the privileged repair runs only after a permission error.
Result<fs::path> ensure_aeft_host_setup_access() {
  auto paths = directory_paths(false);
  if (!paths) return fail(paths.error());
  request::AdobeCheckRequest req;
  req.target = AdobeHost::after_effects;
  req.folder_names = {"extensions", "plug-ins"};
  req.attempt_repair = true;
  req.attempt_privileged_repair = true;
  auto result = access_check::check_with(req, *paths, access_check::real_operations());
  if (!result) return fail(result.error());
  if ((*result)["ok"] != true) {
    // The privileged repair's own error is preferred to the probe's message, with a fixed text
    // when the report holds neither.
    if (auto e = result->find("privilegedRepairError"); e != result->end() && e->is_string()) {
      return fail(e->get<std::string>());
    }
    if (auto e = result->find("error"); e != result->end() && e->is_object()) {
      if (auto m = e->find("message"); m != e->end() && m->is_string())
        return fail(m->get<std::string>());
    }
    return fail(std::string("After Effects MediaCore access could not be prepared"));
  }
  struct stat st {};
  if (::lstat(paths->extension_root.c_str(), &st) != 0) return fail(base::os_error(errno));
  // The probe follows links, so a root that is a link to a writable folder would pass it; lstat
  // refuses it here.
  if (!S_ISDIR(st.st_mode)) return fail(std::string("Adobe extension destination is unsafe"));
  for (const char* name : {"extensions", "plug-ins"}) {
    auto sub = paths->extension_root / name;
    if (::lstat(sub.c_str(), &st) != 0) {
      // The probe skips missing subfolders, so they are created here. The second lstat fills st
      // for the new folder, which the directory check below reads.
      if (errno != ENOENT) return fail(base::os_error(errno));
      if (::mkdir(sub.c_str(), 0777) != 0) return fail(base::os_error(errno));
      if (::lstat(sub.c_str(), &st) != 0) return fail(base::os_error(errno));
    }
    if (!S_ISDIR(st.st_mode))
      return fail(fmt::format("Adobe extension subdirectory {} is unsafe", name));
  }
  return paths->extension_root;
}

}  // namespace vessa::adobe::paths
