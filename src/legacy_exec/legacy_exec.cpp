/*
 * Carries out a few old shell-style commands with system calls and one helper process instead of a
 * shell. The text is matched against a fixed table, its quoted paths are cut out, and the matching
 * operation runs. Each operation first resolves its paths, then asks the renderer resource policy
 * about the resolved form, and only then acts on them. A command turned away before an operation
 * starts is a failed Result, while an operation's own failure travels inside a successful one.
 */
#include "legacy_exec/legacy_exec.hpp"

#include <array>
#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "preload/paths/install_model.hpp"
#include "preload/paths/paths.hpp"
#include "preload/paths/policy.hpp"
#include "process/fd.hpp"
#include "system_tools/system_tools.hpp"

namespace vessa::legacy_exec {
namespace {

namespace fs = std::filesystem;
namespace paths = preload::paths;
using Access = paths::RendererResourceAccess;

// The install root is looked up on each call, and a failed lookup refuses the access, so no
// operation goes ahead without the policy's verdict.
Status resource_access(const fs::path& path, Access access) {
  auto root = preload::resource_install::model::zerka_resources_path();
  if (!root) return fail(root.error());
  return paths::assert_renderer_resource_install_access_at(*root, path, access);
}

// The raw descriptor belongs to the caller; `move_path` hands it to `process::Fd` at once. O_PATH
// is enough because the directory is only a starting point for fstatat and renameat.
Result<int> open_parent(const fs::path& path) {
  int fd = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(base::os_error(errno));
  return fd;
}

enum class Operation { open, chmod, move };

struct Form {
  std::string_view prefix;
  std::size_t count;
  Operation operation;
};

// The blank ending each prefix is part of the match, so `explorer.exe "/a"` does not fit the
// `explorer ` entry. No prefix begins another, so at most one entry can match and the table's
// order does not matter. The count must cover the indexes read in `legacy_exec`, which are 0 and 1
// for a move.
constexpr std::array<Form, 7> kAllowlist = {{
    {"open ", 1, Operation::open},
    {"explorer ", 1, Operation::open},
    {"explorer.exe ", 1, Operation::open},
    {"xdg-open ", 1, Operation::open},
    {"chmod +x ", 1, Operation::chmod},
    {"mv ", 2, Operation::move},
    {"move /Y ", 2, Operation::move},
}};

}  // namespace

ExecResult failed(std::string message) {
  ExecResult result;
  result.error = ExecError{std::nullopt, message};
  result.stderr_text = std::move(message);
  return result;
}

ExecResult succeeded() {
  return {};
}

std::optional<std::vector<std::string>> quoted_arguments(std::string_view command,
                                                         std::string_view prefix,
                                                         std::size_t count) {
  if (!command.starts_with(prefix)) return std::nullopt;
  std::string_view rest = command.substr(prefix.size());
  std::vector<std::string> arguments;
  for (std::size_t k = 0; k < count; ++k) {
    if (rest.empty() || rest.front() != '"') return std::nullopt;
    // There is no escape syntax: the next quote closes the argument and a backslash is an ordinary
    // byte. For `mv "/a" "/b"` the rest is `"/a" "/b"`, `close` is 3, the argument is `/a`, and `
    // "/b"` remains.
    auto close = rest.find('"', 1);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view argument = rest.substr(1, close - 1);
    if (argument.empty() || base::utf8::has_control_character(argument)) return std::nullopt;
    arguments.emplace_back(argument);
    rest = rest.substr(close + 1);
    if (k + 1 < count) {
      // Exactly one blank, then the next argument.
      if (rest.size() < 2 || rest.front() != ' ' || rest[1] == ' ') return std::nullopt;
      rest = rest.substr(1);
    }
  }
  // Trailing text refuses the whole command, even a single blank, so `open "/a" "/b"` is not cut
  // down to its first path.
  if (!rest.empty()) return std::nullopt;
  return arguments;
}

Status open_path(std::string_view path) {
  auto secured = paths::secure_path(path);
  if (!secured) return fail(secured.error());
  if (auto allowed = resource_access(*secured, Access::Read); !allowed) return allowed;
  // The child is let go: dropping it leaves it to the process module's waiter.
  auto started =
      system_tools::spawn(system_tools::command(system_tools::Tool::open, {secured->string()}));
  if (!started) return fail(fmt::format("failed to open selected path: {}", started.error()));
  return ok();
}

Status make_executable(std::string_view path) {
  auto secured = paths::secure_path(path);
  if (!secured) return fail(secured.error());
  if (auto allowed = resource_access(*secured, Access::Mutate); !allowed) return allowed;
  auto permit = paths::reject_ppro_cep_mutation(*secured);
  if (!permit) return fail(permit.error());
  // One descriptor for the look and the change, so the file judged is the file changed. The
  // target's links are followed, as a chmod does; O_NONBLOCK keeps a FIFO from blocking.
  process::Fd fd(::open(secured->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return fail(base::os_error(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(base::os_error(errno));
  if (!S_ISREG(info.st_mode)) return fail("executable permission target must be a file");
  // The mask drops the file-type bits and keeps setuid, setgid and sticky as they were; a mode of
  // 0640 becomes 0751.
  if (::fchmod(fd.get(), (info.st_mode & 07777) | 0111) != 0) return fail(base::os_error(errno));
  return ok();
}

Status move_path(std::string_view source, std::string_view destination) {
  auto from = paths::secure_path_preserving_leaf(source);
  if (!from) return fail(from.error());
  auto to = paths::secure_path_preserving_leaf(destination);
  if (!to) return fail(to.error());
  for (const fs::path* path : {&*from, &*to}) {
    if (auto allowed = resource_access(*path, Access::Mutate); !allowed) return allowed;
  }
  auto source_permit = paths::reject_ppro_cep_tree_mutation(*from);
  if (!source_permit) return fail(source_permit.error());
  auto destination_permit = paths::reject_ppro_cep_tree_mutation(*to);
  if (!destination_permit) return fail(destination_permit.error());

  // Both parents stay open from here on, so the look at the source and the rename work in the same
  // directories even if a parent is itself renamed meanwhile.
  auto from_parent = open_parent(*from);
  if (!from_parent) return fail(from_parent.error());
  process::Fd from_dir(*from_parent);
  auto to_parent = open_parent(*to);
  if (!to_parent) return fail(to_parent.error());
  process::Fd to_dir(*to_parent);
  const std::string from_leaf = from->filename().string();
  const std::string to_leaf = to->filename().string();

  struct stat info {};
  if (::fstatat(from_dir.get(), from_leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(base::os_error(errno));
  }
  // A moved directory takes its whole contents along, so neither end may lie within a resource
  // install candidate. A symbolic link to a directory counts as a link here, because
  // AT_SYMLINK_NOFOLLOW reports the link itself.
  if (S_ISDIR(info.st_mode)) {
    for (const fs::path* path : {&*from, &*to}) {
      auto within = paths::path_is_within_resource_install_candidate(*path);
      if (!within) return fail(within.error());
      if (*within) {
        return fail("directory moves into or out of a resource install candidate are forbidden");
      }
    }
  }
  // An existing destination file is replaced in one step. A move to another file system fails with
  // the system's error, since nothing here falls back to copying.
  if (::renameat(from_dir.get(), from_leaf.c_str(), to_dir.get(), to_leaf.c_str()) != 0) {
    return fail(base::os_error(errno));
  }
  return ok();
}

Result<ExecResult> legacy_exec(std::string_view window_label, std::string_view command) {
  if (window_label != "main") {
    return fail("desktop file operations are restricted to the main window");
  }
  if (command.size() > kMaxCommandBytes || base::utf8::has_control_character(command)) {
    return fail("legacy exec command is invalid");
  }
  for (const Form& form : kAllowlist) {
    auto arguments = quoted_arguments(command, form.prefix, form.count);
    if (!arguments) continue;
    Status done;
    switch (form.operation) {
      case Operation::open:
        done = open_path((*arguments)[0]);
        break;
      case Operation::chmod:
        done = make_executable((*arguments)[0]);
        break;
      case Operation::move:
        done = move_path((*arguments)[0], (*arguments)[1]);
        break;
    }
    // The first matching form settles the answer, so a failed operation does not lead to another
    // form being tried.
    return done ? succeeded() : failed(done.error());
  }
  return fail("childProcess.exec command is not in the desktop operation allowlist");
}

}  // namespace vessa::legacy_exec
