/*
 * Installs a downloaded package from a helper process once the application has ended, and can then
 * start the application again. The request travels as a command line: helper_arguments writes it,
 * and apply_helper_main parses it back and passes it to apply. That waits for the old process,
 * checks and extracts the package, and deletes it. A failed install leaves a record in the
 * packages folder, which take_install_failure reads and removes.
 */
#include "update_framework/apply.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/json.hpp"
#include "base/os_error.hpp"
#include "base/strings.hpp"
#include "crypto/crypto.hpp"
#include "filesystem/temporary_file.hpp"
#include "process/process.hpp"
#include "resource_io/extract.hpp"

namespace vessa::update_framework {
namespace fs = std::filesystem;
namespace {

// Until the process `pid` has ended. A process descriptor tells the end at once; where the system
// has none, the process is looked for every 50 ms.
void wait_for_exit(pid_t pid) {
  // A process that has already ended makes this call fail too; the loop below then finds no such
  // process and returns without sleeping.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    // The descriptor becomes readable when the process ends. There is no time limit, and a signal
    // that interrupts the wait only starts it again.
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    ::close(fd);
    return;
  }
  // EPERM means the process exists but may not be signalled by this user, so it still counts as
  // running.
  while (::kill(pid, 0) == 0 || errno == EPERM)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

bool is_sha256_hex(std::string_view text) {
  // A SHA-256 digest is 32 bytes, two hex digits each, hence 64 characters. Either letter case
  // passes.
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Opens the package once, without following a link, and holds what is behind that descriptor to
// the feed's size and digest before extracting from the same descriptor: a file put in its place
// after the download, of any kind or length, is never what gets installed.
Status install_verified_package(const ApplyRequest& request) {
  auto refused = [&](std::string_view reason) {
    return fail(fmt::format("failed to apply {}: {}", request.package.string(), reason));
  };
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. O_NONBLOCK
  // keeps a FIFO put at that path from blocking the open, so that the file type check below can
  // refuse it.
  int fd = ::open(request.package.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return refused(base::os_error(errno));
  // Closes the descriptor on every return from here on, which is after the extraction when all
  // checks pass.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return refused(base::os_error(errno));
  if (!S_ISREG(st.st_mode)) return refused("the package is not a regular file");
  // A wrong length is refused here, before any of the content is read.
  if (static_cast<std::uint64_t>(st.st_size) != request.size)
    return refused(fmt::format("the package holds {} bytes, the release feed states {}", st.st_size,
                               request.size));
  crypto::Digest digest(crypto::DigestAlgorithm::sha256);
  std::vector<char> buffer(65536);
  std::uint64_t offset = 0;
  for (;;) {
    // Reading at an explicit offset leaves the descriptor's own file position where it was, so the
    // extraction receives it still at the start.
    ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return refused(base::os_error(errno));
    }
    if (n == 0) break;
    offset += static_cast<std::uint64_t>(n);
    // Stops a file that grows while it is read. With a stated size of 100000, reads of 65536 and
    // 34464 bytes reach the size exactly and the next returns 0; if 10 bytes were added, the
    // second read brings the offset to 100010 and the loop ends without hashing that block.
    if (offset > request.size) break;
    digest.update(buffer.data(), static_cast<std::size_t>(n));
  }
  // Catches both directions: a file that shrank ends the loop below the stated size, one that grew
  // ends it above.
  if (offset != request.size) return refused("the package changed size while it was verified");
  // The comparison is by exact text, so the letter case matters; parse_helper_arguments stores the
  // digest in lower case.
  if (digest.finish_hex() != request.sha256)
    return refused("the package does not match the SHA-256 digest of the release feed");
  // All or nothing: the tree is written into a staging folder beside the install folder and
  // renamed in only once every entry is on disk.
  if (auto extracted = resource_io::extract_archive_from_descriptor(fd, request.root, {});
      !extracted)
    return refused(extracted.error());
  return ok();
}

// Left where the next start of the application looks, so that it can say why it still runs the
// version it ran before.
Status record_install_failure(const fs::path& root, const std::string& reason) {
  base::json::Json record = base::json::Json::object();
  record["reason"] = reason;
  // The reason may hold a path that is not valid UTF-8. The replace handler substitutes such
  // bytes, where the default one would throw and leave no record.
  return filesystem::write_file_durably(
      packages_folder_of(root) / kInstallFailureRecord,
      record.dump(-1, ' ', false, base::json::Json::error_handler_t::replace));
}

// Starts the installed executable as a restart by the framework, with the arguments the
// application asked for.
Status restart_installed(const ApplyRequest& request) {
  process::Command command;
  command.program = request.root / request.executable;
  command.args = request.restart_args;
  // The child gets this process's environment with the hook variable added or overwritten.
  auto environment = base::env::snapshot();
  environment[std::string(kHookVariable)] = std::string(kHookRestarted);
  command.environment = std::move(environment);
  command.input = process::Redirect::null();
  auto child = process::spawn(std::move(command));
  if (!child)
    return fail(fmt::format("failed to restart {}: {}",
                            (request.root / request.executable).string(), child.error()));
  return ok();
}

}  // namespace

fs::path packages_folder_of(const fs::path& root) {
  // The folder is a sibling of the root: /opt/app gives /opt/app.packages. The root needs to come
  // without a trailing slash, because its filename would then be empty.
  return root.parent_path() / (root.filename().string() + ".packages");
}

// The counterpart of parse_helper_arguments: an option added here must be known there, or the
// helper refuses the whole command line.
std::vector<std::string> helper_arguments(const ApplyRequest& request) {
  std::vector<std::string> args{"--wait-pid",   std::to_string(request.wait_pid),
                                "--package",    request.package.string(),
                                "--sha256",     request.sha256,
                                "--size",       std::to_string(request.size),
                                "--root",       request.root.string(),
                                "--executable", request.executable.string()};
  if (request.restart) args.emplace_back("--restart");
  // Written even when no restart arguments follow. It keeps an application argument such as
  // --restart from being read as an option of the helper.
  args.emplace_back("--");
  args.insert(args.end(), request.restart_args.begin(), request.restart_args.end());
  return args;
}

// Reads options up to "--" and takes the rest unchanged as restart arguments. A repeated option
// overwrites the earlier value, and an unknown one is an error.
Result<ApplyRequest> parse_helper_arguments(const std::vector<std::string>& args) {
  ApplyRequest request;
  bool pid = false;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "--restart") {
      request.restart = true;
      continue;
    }
    if (i + 1 >= args.size()) return fail(fmt::format("option {} needs a value", a));
    // The next argument is taken as the value whatever it looks like, even "--" or another
    // option's name.
    const std::string& value = args[++i];
    if (a == "--wait-pid") {
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), request.wait_pid);
      // The whole text must be the number: "12x" stops at the x and is refused. A negative id does
      // parse, so the range check is what rejects it.
      if (ec != std::errc() || end != value.data() + value.size() || request.wait_pid <= 0)
        return fail(fmt::format("invalid process id {}", value));
      pid = true;
    } else if (a == "--package") {
      request.package = value;
    } else if (a == "--sha256") {
      if (!is_sha256_hex(value)) return fail(fmt::format("invalid SHA-256 digest {}", value));
      request.sha256 = base::ascii_lower(value);
    } else if (a == "--size") {
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), request.size);
      if (ec != std::errc() || end != value.data() + value.size() || request.size == 0)
        return fail(fmt::format("invalid package size {}", value));
    } else if (a == "--root") {
      request.root = value;
    } else if (a == "--executable") {
      request.executable = value;
    } else {
      return fail(fmt::format("unknown option {}", a));
    }
  }
  // Without a "--" the index equals the argument count, and the restart arguments are empty.
  request.restart_args.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  // Options that were left out show up here. The executable has to be relative because joining an
  // absolute path to the root would discard the root.
  if (!pid || !request.package.is_absolute() || request.sha256.empty() || request.size == 0 ||
      !request.root.is_absolute() || request.executable.empty() || request.executable.is_absolute())
    return fail(
        "usage: kestro-update-helper --wait-pid <pid> --package <file> --sha256 <digest> --size "
        "<bytes> --root <folder> --executable <name> [--restart] -- [restart arguments]");
  return request;
}

Status apply(const ApplyRequest& request) {
  // The install must not begin before this returns, or the folder would be replaced under the
  // running application.
  wait_for_exit(request.wait_pid);
  Status installed = install_verified_package(request);
  std::error_code ignored;
  fs::remove(request.package, ignored);  // installed or refused: a leftover only costs space
  if (!installed) {
    // Nothing was swapped in: the version that ran is still installed and is what comes back.
    std::string reason = installed.error();
    // The record is written before the restart, so that the application started next can find it.
    // An error from the restart itself therefore reaches only the returned text.
    if (auto recorded = record_install_failure(request.root, reason); !recorded)
      reason += fmt::format("; the failure could not be recorded: {}", recorded.error());
    if (request.restart) {
      if (auto restarted = restart_installed(request); !restarted)
        reason += fmt::format("; {}", restarted.error());
    }
    // Still a failure when the old version was restarted successfully.
    return fail(std::move(reason));
  }
  if (!request.restart) return ok();
  return restart_installed(request);
}

std::optional<std::string> take_install_failure(const fs::path& packages) {
  fs::path record = packages / kInstallFailureRecord;
  base::json::ReadOptions options;
  options.cap = std::size_t{64} * 1024;
  options.no_follow = true;
  auto text = base::json::read_file_capped(record, options);
  // No record is the ordinary case and gives no value. Any other read error, such as a file over
  // the 64 KiB cap, goes on to the removal and the general text at the end.
  if (!text && text.error().kind == base::json::FileReadError::Kind::not_found) return std::nullopt;
  std::error_code ignored;
  // Removed before it is parsed, so a damaged record is also reported once and not at each start.
  fs::remove(record, ignored);  // told once
  if (text) {
    auto value = base::json::parse_strict(*text);
    if (value && value->is_object()) {
      auto reason = value->find("reason");
      if (reason != value->end() && reason->is_string()) return reason->get<std::string>();
    }
  }
  return std::string("the update helper left an unreadable failure record");
}

// The exit status is 2 for a bad command line, when nothing has been touched, 1 when the install
// or the restart failed, and 0 otherwise.
int apply_helper_main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto request = parse_helper_arguments(args);
  if (!request) {
    std::fprintf(stderr, "[update-helper] %s\n", request.error().c_str());
    return 2;
  }
  if (auto applied = apply(*request); !applied) {
    std::fprintf(stderr, "[update-helper] %s\n", applied.error().c_str());
    return 1;
  }
  return 0;
}

}  // namespace vessa::update_framework
