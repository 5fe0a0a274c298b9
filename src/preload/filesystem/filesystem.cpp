/*
 * Carries out the page's synchronous file calls under a path policy. Apart from getPathAsDataUrl,
 * which passes its raw text on, fs_command resolves the path, asks the guard that fits the method
 * and then works through the nofollow open helpers. Reads need the read guard; changes take an
 * install hold and then a reject_ppro_cep check, and the hold stays in scope until the change is
 * done. The checks must come first because opening a file for writing already empties it. The only
 * shared state is a test hook that runs between the checks and the change.
 */
#include "preload/filesystem/filesystem.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/os_error.hpp"
#include "base/strings.hpp"
#include "base/utf8.hpp"
#include "preload/args/args.hpp"
#include "preload/paths/install_model.hpp"
#include "preload/paths/paths.hpp"
#include "preload/paths/policy.hpp"

namespace vessa::preload::filesystem {

namespace fs = std::filesystem;
using paths::last_os_error;
using paths::UniqueFd;

namespace {

// No lock guards the hook, so set or clear it only while no command is running.
std::function<void()>& after_checks_hook() {
  static std::function<void()> hook;
  return hook;
}

// Marks the point where a change has passed its checks but has opened nothing yet. A hook can
// alter the tree here, so the opens that follow may meet something other than what was checked.
// Without a hook it does nothing.
void after_checks() {
  if (after_checks_hook()) after_checks_hook()();
}

// The resources root is looked up at each call, and a failed lookup refuses the access, so a path
// does not get through for want of a root to compare it with.
Status resources_guard(const fs::path& path, paths::RendererResourceAccess access) {
  auto root = resource_install::model::zerka_resources_path();
  if (!root) return fail(root.error());
  return paths::assert_renderer_resource_install_access_at(*root, path, access);
}

// The mutation form, for a change the caller makes next: keep the hold until the change is done,
// so an install whose candidate the change is in cannot commit or abort under it.
Result<resource_install::model::InstallChangeHold> change_guard(const fs::path& path) {
  auto root = resource_install::model::zerka_resources_path();
  if (!root) return fail(root.error());
  return paths::hold_renderer_resource_mutation_access_at(*root, path);
}

// Metadata of a resolved path, following a final link; the directories on the way are not.
int stat_resolved(const fs::path& path, struct stat* info) {
  // The root directory has no leaf name to look up in a parent, so it is read directly.
  if (!path.has_relative_path()) return ::stat(path.c_str(), info);
  auto parent = paths::open_parent_nofollow(path, false);
  if (!parent) {
    // A parent that cannot be opened counts as absent, whatever the reason. existsSync then
    // answers false, and same_file_identity answers "not the same", which leaves the real error to
    // the open that follows in copy_file.
    errno = ENOENT;
    return -1;
  }
  return ::fstatat(parent->parent.get(), parent->name.c_str(), info, 0);
}

// The same lookup as stat_resolved, but it keeps the real error text for statSync. The empty
// string only means success; the answer itself is in info, which must not be read after a failure.
Result<std::string> stat_error_or(const fs::path& path, struct stat* info) {
  if (!path.has_relative_path()) {
    if (::stat(path.c_str(), info) != 0) return fail(last_os_error());
    return std::string();
  }
  auto parent = paths::open_parent_nofollow(path, false);
  if (!parent) return fail(parent.error());
  if (::fstatat(parent->parent.get(), parent->name.c_str(), info, 0) != 0) {
    return fail(last_os_error());
  }
  return std::string();
}

// write may take fewer bytes than offered, so the view is cut by what was taken and the rest is
// offered again: 10 bytes with 4 taken leaves 6. A call interrupted by a signal is repeated, and
// empty input makes no call.
Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return ok();
}

Result<std::vector<std::string>> list_directory(const fs::path& path) {
  auto dir = paths::open_directory_nofollow(path, false);
  if (!dir) return fail(dir.error());
  // fdopendir takes over the descriptor only when it succeeds. On failure the UniqueFd must still
  // own it to close it, so the release comes after the null check.
  DIR* listing = ::fdopendir(dir->get());
  if (listing == nullptr) return fail(last_os_error());
  (void)dir->release();  // closedir closes it
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    dirent* entry = ::readdir(listing);
    // An entry that fails to read is skipped; the listing goes on where it can.
    if (entry == nullptr) break;
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The names go into JSON and so must be valid UTF-8. A name that had to be altered may no
    // longer lead back to its file.
    names.push_back(base::utf8::to_valid(name));
  }
  ::closedir(listing);
  return names;
}

// Each byte becomes the code point of the same number: 0xE9 turns into U+00E9, stored as C3 A9.
// Bytes from 0x80 up take two bytes in UTF-8, hence a reserve of twice the size.
std::string latin1(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  // Where char is signed, 0xE9 would be negative without the cast and would not give the code
  // point 0xE9.
  for (char c : bytes) base::utf8::append(out, static_cast<unsigned char>(c));
  return out;
}

Result<nlohmann::json> write_file(const fs::path& path, const nlohmann::json& args) {
  const nlohmann::json* data = preload::arg(args, 1, "data");
  std::string bytes;
  // A string is written as its own bytes, without quotes, and any other value as its JSON text, so
  // {"a":1} is stored as those seven characters. Without data the file ends up empty.
  if (data != nullptr) bytes = data->is_string() ? data->get<std::string>() : data->dump();
  if (path.has_parent_path()) {
    // Missing parent directories are created here; copy_file does not do this for its destination.
    // The descriptor closes with the block, and the create below opens the parent again by path.
    auto parent = paths::open_directory_nofollow(path.parent_path(), true);
    if (!parent) return fail(parent.error());
  }
  auto file = create_regular_file_for_write(path);
  if (!file) return fail(file.error());
  if (auto written = write_all(file->get(), bytes); !written) return fail(written.error());
  return nullptr;
}

// Two paths are checked here: the source for reading and the destination for a change. The caller
// has resolved only the source, so the destination goes through secure_path first.
Result<nlohmann::json> copy_file(const fs::path& source, const nlohmann::json& args) {
  auto destination_text = preload::string_arg(args, 1, "destination");
  if (!destination_text) return fail(destination_text.error());
  auto destination = paths::secure_path(*destination_text);
  if (!destination) return fail(destination.error());
  if (auto r = resources_guard(source, paths::RendererResourceAccess::Read); !r) {
    return fail(r.error());
  }
  // Stays in scope to the end of the function, so it covers the contents as well as the final
  // change of mode.
  auto hold = change_guard(*destination);
  if (!hold) return fail(hold.error());
  auto permit = paths::reject_ppro_cep_mutation(*destination);
  if (!permit) return fail(permit.error());
  after_checks();
  auto from = paths::open_regular_file_for_read(source);
  if (!from) return fail(from.error());
  // Must come before the destination is opened, because that open truncates: if both paths lead to
  // one file, the source would be emptied before a byte was copied. Such a copy succeeds and
  // changes nothing.
  auto same = same_file_identity(source, from->device, from->inode, *destination);
  if (!same) return fail(same.error());
  if (*same) return nullptr;
  auto to = create_regular_file_for_write(*destination);
  if (!to) return fail(to.error());
  if (auto copied = paths::copy_contents(from->fd.get(), to->get()); !copied)
    return fail(copied.error());
  // The destination is created with 0666 less the umask, so the source's permission bits are set
  // explicitly. The mask drops the file type: octal 0100755 becomes 0755. An existing destination
  // takes the source's mode too.
  if (::fchmod(to->get(), static_cast<mode_t>(from->mode & 07777)) != 0) {
    return fail(last_os_error());
  }
  return nullptr;
}

// The open with true does the creating; the descriptor it returns is not needed and closes on
// return.
Result<nlohmann::json> make_directory(const fs::path& path) {
  auto dir = paths::open_directory_nofollow(path, true);
  if (!dir) return fail(dir.error());
  return nullptr;
}

Result<nlohmann::json> remove_path(const fs::path& path) {
  auto parent = paths::open_parent_nofollow(path, false);
  if (!parent) {
    // A parent that does not exist holds nothing to remove.
    struct stat info {};
    // lstat does not follow a link at the leaf, so a link whose target is gone still counts as
    // present. Only ENOENT is taken as success; in any other case the parent's own error is
    // returned.
    if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT) return nullptr;
    return fail(parent.error());
  }
  if (auto removed = paths::remove_tree_at(parent->parent.get(), parent->name); !removed) {
    return fail(removed.error());
  }
  return nullptr;
}

Result<nlohmann::json> stat_path(const fs::path& path) {
  struct stat info {};
  if (auto s = stat_error_or(path, &info); !s) return fail(s.error());
  // A final link has been followed, so these values describe its target. The mode keeps the file
  // type along with the permissions: a regular file with 0644 gives octal 0100644, which the page
  // reads as 33188.
  return nlohmann::json{{"isDirectory", S_ISDIR(info.st_mode)},
                        {"isFile", S_ISREG(info.st_mode)},
                        {"mode", static_cast<std::uint32_t>(info.st_mode) & 0xFFFFu},
                        {"size", static_cast<std::uint64_t>(info.st_size)}};
}

}  // namespace

void set_after_checks_hook_for_testing(std::function<void()> hook) {
  after_checks_hook() = std::move(hook);
}

// Tells whether the destination is the file already open as the source. Hard links and a link at
// the destination can give one file several paths, so device and inode are compared; both are
// needed because inode numbers are unique only within a device. Equal paths are answered without a
// lookup, and an absent destination is not the same file.
Result<bool> same_file_identity(const fs::path& source, std::uint64_t device, std::uint64_t inode,
                                const fs::path& destination) {
  if (source == destination) return true;
  struct stat info {};
  if (stat_resolved(destination, &info) != 0) {
    if (errno == ENOENT) return false;
    return fail(last_os_error());
  }
  return static_cast<std::uint64_t>(info.st_dev) == device &&
         static_cast<std::uint64_t>(info.st_ino) == inode;
}

Result<UniqueFd> create_regular_file_for_write(const fs::path& path) {
  auto parent = paths::open_parent_nofollow(path, false);
  if (!parent) return fail(parent.error());
  // O_NOFOLLOW refuses a link at the leaf, and O_NONBLOCK keeps the open from waiting for a reader
  // when the name is a FIFO. O_TRUNC discards the old contents at once, so callers must finish
  // their checks before they call this.
  UniqueFd fd(::openat(parent->parent.get(), parent->name.c_str(),
                       O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  if (!fd) return fail(last_os_error());
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(last_os_error());
  // Checked on the open descriptor and not on the path, so the answer is about the very file that
  // will be written. Devices and FIFOs that did open are turned away here.
  if (!S_ISREG(info.st_mode)) {
    return fail(std::string("filesystem destination must be a regular file"));
  }
  int flags = ::fcntl(fd.get(), F_GETFL);
  // The flag was wanted only for the open, so callers get a descriptor in blocking mode. A failure
  // is ignored because the flag has no effect on regular files.
  if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// Removes the link itself and leaves its target alone. Anything else under that name is refused
// with the EINVAL text. The check and the unlink go through the same open parent.
Status remove_symlink(const fs::path& path) {
  auto parent = paths::open_parent_nofollow(path, false);
  if (!parent) return fail(parent.error());
  struct stat info {};
  if (::fstatat(parent->parent.get(), parent->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(last_os_error());
  }
  if (!S_ISLNK(info.st_mode)) return fail(base::os_error(EINVAL));
  if (::unlinkat(parent->parent.get(), parent->name.c_str(), 0) != 0) return fail(last_os_error());
  return ok();
}

// The reply has two shapes: with no encoding, an object holding base64 data; with an encoding, a
// plain string. Absent or null options, and an options object whose encoding is absent or null,
// count as no encoding.
Result<nlohmann::json> read_file_value(const fs::path& path, const nlohmann::json& args) {
  const nlohmann::json* options = nullptr;
  // Positional arguments carry the options second, after the path, and named arguments under
  // "options". An array with the path alone leaves them unset.
  if (args.is_array() && args.size() >= 2) {
    options = &args[1];
  } else if (args.is_object()) {
    auto found = args.find("options");
    if (found != args.end()) options = &*found;
  }
  std::optional<std::string> encoding;
  if (options != nullptr && !options->is_null()) {
    if (options->is_string()) {
      encoding = options->get<std::string>();
    } else if (options->is_object()) {
      auto member = options->find("encoding");
      if (member != options->end() && !member->is_null()) {
        if (!member->is_string()) {
          return fail(std::string("readFileSync encoding must be a string or null"));
        }
        encoding = member->get<std::string>();
      }
    } else {
      return fail(std::string("readFileSync options must be an encoding string or object"));
    }
  }
  if (!encoding) {
    auto data = paths::read_regular_file_base64(path);
    if (!data) return fail(data.error());
    return nlohmann::json{{"data", *data}, {"encoding", "base64"}};
  }
  std::string lowered = base::ascii_lower(*encoding);
  auto file = paths::open_regular_file_for_read(path);
  if (!file) return fail(file.error());
  // Refuses by the reported size before any memory is reserved. The loop checks the running total
  // as well, since a file can grow while it is read.
  if (file->size > paths::kMaxWholeFileRead) return fail(paths::whole_file_too_large(file->size));
  std::string bytes;
  // A failed reservation becomes an error reply instead of an exception that leaves the handler.
  try {
    bytes.reserve(static_cast<std::size_t>(file->size));
  } catch (const std::exception& error) {
    return fail(fmt::format("readFileSync allocation failed: {}", error.what()));
  }
  char buffer[1 << 16];
  while (true) {
    ssize_t got = ::read(file->fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    if (got == 0) break;
    if (bytes.size() + static_cast<std::size_t>(got) > paths::kMaxWholeFileRead) {
      return fail(paths::whole_file_too_large(bytes.size() + static_cast<std::size_t>(got)));
    }
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  // The encoding is compared in lower case, so "UTF-8" matches. An unsupported one is reported
  // only after the file has been read, so a missing or oversized file gives its own error first.
  if (lowered == "utf8" || lowered == "utf-8") return base::utf8::to_valid(bytes);
  if (lowered == "latin1" || lowered == "binary") return latin1(bytes);
  return fail(fmt::format("readFileSync encoding {} is not supported", lowered));
}

// The path is read and resolved before the method is looked at, so an unknown method with a bad
// path reports the path error.
Result<nlohmann::json> fs_command(std::string_view method, const nlohmann::json& args) {
  auto text = preload::string_arg(args, 0, "path");
  if (!text) return fail(text.error());
  if (method == "getPathAsDataUrl") {
    auto url = paths::path_as_data_url(*text);
    if (!url) return fail(url.error());
    return *url;
  }
  // A removal acts on the entry named, so a link at the leaf must stay a link; resolving it would
  // aim the removal at its target.
  bool keeps_leaf = method == "rmSync" || method == "unlinkSync";
  auto path = keeps_leaf ? paths::secure_path_preserving_leaf(*text) : paths::secure_path(*text);
  if (!path) return fail(path.error());

  using Access = paths::RendererResourceAccess;
  auto read_guard = [&]() { return resources_guard(*path, Access::Read); };

  if (method == "existsSync") {
    // A refused path is an error here and not false, so the page can tell it from a missing file.
    if (auto g = read_guard(); !g) return fail(g.error());
    struct stat info {};
    return stat_resolved(*path, &info) == 0;
  }
  if (method == "readFileSync") {
    if (auto g = read_guard(); !g) return fail(g.error());
    return read_file_value(*path, args);
  }
  if (method == "writeFileSync") {
    // The hold is a named local so that it lives until write_file has returned; as a temporary it
    // would end before the write began.
    auto hold = change_guard(*path);
    if (!hold) return fail(hold.error());
    auto permit = paths::reject_ppro_cep_mutation(*path);
    if (!permit) return fail(permit.error());
    after_checks();
    return write_file(*path, args);
  }
  if (method == "copyFileSync") return copy_file(*path, args);
  if (method == "mkdirSync") {
    auto hold = change_guard(*path);
    if (!hold) return fail(hold.error());
    auto permit = paths::reject_ppro_cep_mutation(*path);
    if (!permit) return fail(permit.error());
    after_checks();
    return make_directory(*path);
  }
  if (method == "readdirSync") {
    if (auto g = read_guard(); !g) return fail(g.error());
    auto names = list_directory(*path);
    if (!names) return fail(names.error());
    auto root = resource_install::model::zerka_resources_path();
    if (!root) return fail(root.error());
    // Listed names pass through the install filter before they reach the page. The read guard
    // above judged only the directory itself, not the entries in it.
    auto kept = paths::filter_renderer_resource_install_candidate_entries_at(*root, *path,
                                                                             std::move(*names));
    if (!kept) return fail(kept.error());
    return nlohmann::json(*kept);
  }
  if (keeps_leaf) {
    auto hold = change_guard(*path);
    if (!hold) return fail(hold.error());
    // Uses the tree form of the check, unlike the writes above, because a removal can take
    // everything below the path with it.
    auto permit = paths::reject_ppro_cep_tree_mutation(*path);
    if (!permit) return fail(permit.error());
    after_checks();
    return remove_path(*path);
  }
  if (method == "statSync") {
    if (auto g = read_guard(); !g) return fail(g.error());
    return stat_path(*path);
  }
  return fail(fmt::format("node-fs.{} is not allowlisted", method));
}

}  // namespace vessa::preload::filesystem
