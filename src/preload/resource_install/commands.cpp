/*
 * Answers the page's resource file commands: a dispatcher matches the method name and either hands
 * the arguments to the install transaction or browser code, or runs one of the local commands.
 * Those resolve a resource path, move an entry within the SFX library, or make the yt-dlp helper
 * executable. A move first confines both ends to the library, then passes the resource guard and
 * the candidate rules, and only then renames. The expected size and digest of the helper come from
 * a replaceable source shared behind a mutex.
 */
#include "preload/resource_install/commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/strings.hpp"
#include "base/utf8.hpp"
#include "crypto/crypto.hpp"
#include "preload/browser/browser.hpp"
#include "preload/paths/descriptors.hpp"
#include "preload/paths/install_model.hpp"
#include "preload/paths/paths.hpp"
#include "preload/paths/policy.hpp"
#include "preload/resource_install/transaction.hpp"

namespace vessa::preload::resource_install::commands {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOutside = "SFX library entry must stay within the SFX library root";
constexpr std::string_view kCandidateMovesWithCommit =
    "Resource install candidates leave staging only through their install's commit";

std::mutex helper_mutex;
// Used only with helper_mutex held. The source is also called under that lock, so it must not call
// set_paste_tool_helper_expectation, which would deadlock on the non-recursive mutex.
std::function<std::optional<ExpectedHelper>()>& helper_source() {
  static std::function<std::optional<ExpectedHelper>()> source;
  return source;
}

Result<nlohmann::json> resolve_resource_path(const nlohmann::json& args) {
  const std::string invalid = "Invalid resource resolve request";
  if (!args.is_array() || args.size() != 1 || !args[0].is_object()) return fail(invalid);
  if (!model::has_only_keys(args[0], {"projectId", "resourceSubPath"})) return fail(invalid);
  auto target = model::parse_resource_install_target(args[0]);
  if (!target) return fail(target.error());
  auto root = model::zerka_resources_path();
  if (!root) return fail(root.error());
  auto path = model::resource_target_path(*root, *target);
  if (!path) return fail(path.error());
  return base::utf8::to_valid(path->string());
}

Result<nlohmann::json> move_entry(const nlohmann::json& args) {
  const std::string invalid = "Invalid SFX library move request";
  const nlohmann::json* request = nullptr;
  if (args.is_array() && !args.empty()) {
    request = &args[0];
  } else if (args.is_object()) {
    auto found = args.find("request");
    if (found != args.end()) request = &*found;
  }
  // The request is the first array element or the "request" member of an object. A size of two
  // together with both lookups below rules out extra keys, so a request with a third member is
  // refused.
  if (request == nullptr || !request->is_object() || request->size() != 2) return fail(invalid);
  auto source = request->find("sourceRelativePath");
  auto destination = request->find("destinationRelativePath");
  if (source == request->end() || destination == request->end() || !source->is_string() ||
      !destination->is_string()) {
    return fail(invalid);
  }
  auto root = model::zerka_resources_path();
  if (!root) return fail(root.error());
  if (auto moved = move_sfx_library_entry(*root, source->get<std::string>(),
                                          destination->get<std::string>());
      !moved) {
    return fail(moved.error());
  }
  return nullptr;
}

// Reads from the descriptor's current position, so it needs one freshly opened, and leaves it at
// the end of the file. Comparing sizes first spares hashing a file that cannot match.
Result<bool> matches(int fd, const ExpectedHelper& expected) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(paths::last_os_error());
  if (static_cast<std::uint64_t>(info.st_size) != expected.size) return false;
  crypto::Digest digest(crypto::DigestAlgorithm::sha256);
  std::vector<char> buffer(1 << 16);
  while (true) {
    ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(paths::last_os_error());
    }
    if (got == 0) break;
    digest.update(buffer.data(), static_cast<std::size_t>(got));
  }
  return digest.finish_hex() == expected.sha256;
}

// Answers null both when the mode was changed and when there was nothing to do: the file is
// missing, is not regular, already has an execute bit, or differs from the expectation. Only
// failures are reported as errors.
Result<nlohmann::json> ensure_helper_executable() {
  auto root = model::zerka_resources_path();
  if (!root) return fail(root.error());
  auto target = model::resource_target_path(*root, {std::string(kPasteToolId), "yt-dlp"});
  if (!target) return fail(target.error());
  fs::path program = *target / "yt-dlp";
  struct stat info {};
  if (::lstat(program.c_str(), &info) != 0) {
    if (errno == ENOENT) return nullptr;
    return fail(paths::last_os_error());
  }
  if (!S_ISREG(info.st_mode) || (info.st_mode & 0111) != 0) return nullptr;
  // The mode is changed on the file that was checked, not on whatever the name holds later.
  paths::UniqueFd fd(::open(program.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fail(paths::last_os_error());
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return fail(paths::last_os_error());
  // The checks are repeated on the descriptor because the name may have come to hold another file
  // since the lstat.
  if (!S_ISREG(opened.st_mode) || (opened.st_mode & 0111) != 0) return nullptr;
  std::optional<ExpectedHelper> expected;
  {
    std::lock_guard guard(helper_mutex);
    if (helper_source()) expected = helper_source()();
  }
  if (expected) {
    auto same = matches(fd.get(), *expected);
    if (!same) return fail(same.error());
    if (!*same) return nullptr;
  }
  // Keeps the permission bits, drops the file type bits and adds execute for all: 0644 becomes
  // 0755, and 0600 becomes 0711.
  if (::fchmod(fd.get(), static_cast<mode_t>((opened.st_mode & 07777) | 0111)) != 0) {
    return fail(paths::last_os_error());
  }
  return nullptr;
}

}  // namespace

void set_paste_tool_helper_expectation(std::function<std::optional<ExpectedHelper>()> source) {
  std::lock_guard guard(helper_mutex);
  helper_source() = std::move(source);
}

// Checks the entry twice: piece by piece as text, then with links resolved, since a link inside
// the library could still lead out of it. The path need not exist yet, which lets the same
// function serve a move's destination.
Result<fs::path> scoped_sfx_library_entry_path(const fs::path& root, std::string_view entry) {
  fs::path library = root / std::string(kSfxToolId) / "sfx-assets";
  if (entry.empty() || base::holds_nul(entry)) {
    return fail(std::string("SFX library entry must be a non-empty relative path"));
  }
  fs::path joined = library;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = entry.find('/', start);
    std::string_view piece = entry.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // An empty piece covers a leading, trailing or doubled slash, so /a, a/ and a//b are all
    // refused. The explicit length 3 keeps the NUL in the searched set; without it the literal
    // would end before that byte.
    if (piece.empty() || piece == "." || piece == ".." ||
        piece.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) {
      return fail(std::string(kOutside));
    }
    joined /= std::string(piece);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  auto resolved_root = paths::canonicalize_with_missing_tail(library);
  if (!resolved_root) return fail(resolved_root.error());
  auto resolved = paths::canonicalize_with_missing_tail(joined);
  if (!resolved) return fail(resolved.error());
  if (!paths::path_is_within_root(*resolved, *resolved_root)) return fail(std::string(kOutside));
  // The path goes back as written, not resolved, so that renaming an entry that is itself a link
  // moves the link and not its target.
  return joined;
}

Status move_sfx_library_entry(const fs::path& root, std::string_view source,
                              std::string_view destination) {
  auto from = scoped_sfx_library_entry_path(root, source);
  if (!from) return fail(from.error());
  auto to = scoped_sfx_library_entry_path(root, destination);
  if (!to) return fail(to.error());
  if (*from == *to) return fail(std::string("Cannot move an SFX library entry onto itself"));
  // The library lies inside the resources root, so a move is a change the candidate rule judges
  // like any other: a staging candidate is reachable only inside its open install, and a folder
  // holding one is never moved through its ancestor. Both ends change.
  for (const fs::path* end : {&*from, &*to}) {
    if (auto allowed = paths::assert_renderer_resource_install_access_at(
            root, *end, paths::RendererResourceAccess::Mutate);
        !allowed) {
      return allowed;
    }
  }
  // The guard admits an open install's candidate, but its content goes live only through that
  // install's commit and its checks: a move may bring an entry into a candidate or rearrange one
  // inside it, never take the candidate itself or anything in it out.
  auto from_candidates = paths::resource_install_candidates_in_path_at(root, *from);
  if (!from_candidates) return fail(from_candidates.error());
  auto to_candidates = paths::resource_install_candidates_in_path_at(root, *to);
  if (!to_candidates) return fail(to_candidates.error());
  // The candidate lists hold resolved paths, so both ends must be resolved before they can be
  // compared with them.
  auto resolved_from = paths::canonicalize_with_missing_tail(*from);
  if (!resolved_from) return fail(resolved_from.error());
  auto resolved_to = paths::canonicalize_with_missing_tail(*to);
  if (!resolved_to) return fail(resolved_to.error());
  for (const auto* candidates : {&*from_candidates, &*to_candidates}) {
    for (const auto& candidate : *candidates) {
      if (candidate == *resolved_from || candidate == *resolved_to)
        return fail(std::string(kCandidateMovesWithCommit));
    }
  }
  // With C a candidate, a move from C/a to C/b has equal lists and passes, one from outside into C
  // has an empty source list and passes, and one from C/a to a place outside C is refused.
  if (!from_candidates->empty() && *from_candidates != *to_candidates)
    return fail(std::string(kCandidateMovesWithCommit));
  // Rename creates no missing parent folders and does not cross file systems; either case comes
  // back as the system's error.
  if (::rename(from->c_str(), to->c_str()) != 0) return fail(paths::last_os_error());
  return ok();
}

// Names are matched exactly, and one without a branch here is refused, so a new command is
// unreachable until it is added.
Result<nlohmann::json> zerka_resource_files_command(std::string_view method,
                                                    const nlohmann::json& args) {
  if (method == "beginResourceInstall") return transaction::begin_resource_install(args);
  if (method == "commitResourceInstall") return transaction::commit_resource_install(args);
  if (method == "abortResourceInstall") return transaction::abort_resource_install(args);
  if (method == "resolveResourcePath") return resolve_resource_path(args);
  if (method == "moveSfxLibraryEntry") return move_entry(args);
  if (method == "openFolder") return browser::open_folder(args);
  if (method == kEnsurePasteToolYtDlpExecutable) return ensure_helper_executable();
  return fail(fmt::format("zerkaResourceFiles.{} is not allowlisted", method));
}

}  // namespace vessa::preload::resource_install::commands
