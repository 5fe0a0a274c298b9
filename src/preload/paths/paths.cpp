/*
 * Resolves path texts to canonical paths, compares paths by component, and reads regular files
 * without following links. secure_path and secure_path_preserving_leaf check the text, remove "."
 * and ".." by spelling, then pass the result to canonicalize_with_missing_tail, which resolves the
 * longest existing prefix and appends the rest. The file readers open through the parent's
 * descriptor and take type and size from the opened file. The last functions choose the home and
 * application data directories from the environment.
 */
#include "preload/paths/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/os_error.hpp"
#include "base/strings.hpp"
#include "base/utf8.hpp"
#include "crypto/crypto.hpp"
#include "runtime_paths/runtime_paths.hpp"

namespace vessa::preload::paths {

namespace {

// candidate_name_for in the install model builds names with this same text, so both must change
// together. Its 34 bytes are also part of the size limits in is_resource_install_candidate_name.
constexpr std::string_view kCandidateSuffix = ".kestro-staging-resource-candidate";

// The same bytes that the install model accepts in a component. If that set grew and this one did
// not, a candidate named after an accepted leaf would no longer be recognised.
bool is_stem_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

Result<fs::path> realpath_of(const fs::path& path) {
  // Given a null buffer, realpath allocates the answer itself, so it has to be released with free.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return fail(last_os_error());
  fs::path answer(resolved);
  std::free(resolved);
  return answer;
}

Status check_intake_text(std::string_view text) {
  // Blank text is refused first, so front() below has a byte to read. The text itself is not
  // trimmed: " /a" goes on and fails as a relative path.
  if (base::strings::trim(text).empty()) return fail(std::string("path cannot be empty"));
  if (base::holds_nul(text)) return fail(std::string(kPathHoldsNul));
  if (text.front() != '/') return fail(std::string("relative paths are not accepted"));
  // The system takes no path of PATH_MAX bytes or more (the terminating NUL counts): every call
  // on it would fail with this text, so intake answers it before any work.
  if (text.size() >= PATH_MAX) return fail(base::os_error(ENAMETOOLONG));
  return ok();
}

std::function<void(const fs::path&, bool)>& resolution_probe() {
  static std::function<void(const fs::path&, bool)> probe;
  return probe;
}

// Ignores the case of ASCII letters when both names are valid UTF-8; otherwise the bytes must be
// equal.
bool components_match(const std::string& a, const std::string& b) {
  if (base::utf8::is_valid(a) && base::utf8::is_valid(b)) return base::ascii_iequals(a, b);
  return a == b;
}

}  // namespace

std::string whole_file_too_large(std::uint64_t size) {
  return fmt::format("file of {} bytes exceeds the {}-byte limit of a whole-file read", size,
                     kMaxWholeFileRead);
}

// Works on the spelling alone, without asking the file system: "/a/./b/../c/" becomes "/a/c", and
// the trailing separator is dropped.
fs::path normalize_path(const fs::path& path) {
  fs::path result;
  for (const auto& part : path) {
    std::string name = part.string();
    if (part == path.root_path() && path.has_root_path() && result.empty()) {
      result = part;
    } else if (name.empty() || name == ".") {
      continue;
    } else if (name == "..") {
      // At the root, or with nothing collected yet, ".." is dropped: "/../a" gives "/a". If the
      // name removed is a link, its own parent is kept, not the parent of its target.
      if (result.has_relative_path()) result = result.parent_path();
    } else {
      result /= part;
    }
  }
  return result;
}

// Resolves links in the longest prefix that exists and appends the remaining names as they are
// written. With only "/data" present, "/data/x/y" fails for three and two names, is found with
// one, and answers the real path of "/data" plus "/x/y". A ".." in the missing part would be
// copied too, which is why secure_path normalizes first.
Result<fs::path> canonicalize_with_missing_tail(const fs::path& path) {
  // Every look-up below would stop at a NUL and resolve a shorter path than the one named.
  if (base::holds_nul(path.native())) return fail(std::string(kPathHoldsNul));
  // The path is split once; each shorter prefix is then looked up by ending the one text early,
  // so a path of n components costs work in n, not in n squared as re-parsing each parent would.
  std::string text = path.native();
  std::size_t at = 0;
  while (at < text.size() && text[at] == '/') ++at;
  // Zero for a relative path, so such a path fails once all its names are found missing instead of
  // falling back to a root.
  const std::size_t root_end = at;
  struct Name {
    std::size_t begin, end;
  };
  // Offsets into the text, not copies: "/a/b" gives {1, 2} and {3, 4}. Repeated separators fall
  // between names, so the appended tail has single ones.
  std::vector<Name> names;
  while (at < text.size()) {
    std::size_t slash = std::min(text.find('/', at), text.size());
    names.push_back({at, slash});
    at = slash;
    while (at < text.size() && text[at] == '/') ++at;
  }
  // A trailing separator is an empty last name, as the path library sees the path.
  if (!names.empty() && text.back() == '/') names.push_back({text.size(), text.size()});
  for (std::size_t kept = names.size();; --kept) {
    const std::size_t end = kept == 0 ? root_end : names[kept - 1].end;
    if (end == 0) return fail(std::string("path has no existing ancestor"));
    // A prefix the system cannot take as a path is missing for it without asking.
    if (end < PATH_MAX) {
      // A NUL written over the separator ends the text at this prefix for stat and realpath. At
      // the full length nothing is written, because the string already ends there.
      const char saved = end < text.size() ? text[end] : '\0';
      if (end < text.size()) text[end] = '\0';
      struct stat info {};
      // stat follows links, so a link whose target is gone is not found. Any other failure also
      // sends the loop on to the next shorter prefix.
      const bool found = ::stat(text.c_str(), &info) == 0;
      if (resolution_probe()) resolution_probe()(fs::path(text.c_str()), found);
      if (found) {
        auto resolved = realpath_of(text.c_str());
        if (!resolved) return resolved;
        std::string answer = resolved->native();
        for (std::size_t i = kept; i < names.size(); ++i) {
          // Keeps a resolved prefix of "/" from producing a double separator.
          if (answer.empty() || answer.back() != '/') answer += '/';
          answer.append(path.native(), names[i].begin, names[i].end - names[i].begin);
        }
        return fs::path(std::move(answer));
      }
      if (end < text.size()) text[end] = saved;
    }
    if (kept == 0) return fail(std::string("path has no existing ancestor"));
  }
}

void set_resolution_probe_for_testing(std::function<void(const fs::path&, bool)> probe) {
  resolution_probe() = std::move(probe);
}

Result<fs::path> secure_path(std::string_view text) {
  if (auto checked = check_intake_text(text); !checked) return fail(checked.error());
  return canonicalize_with_missing_tail(normalize_path(fs::path(std::string(text))));
}

Result<fs::path> secure_path_preserving_leaf(std::string_view text) {
  if (auto checked = check_intake_text(text); !checked) return fail(checked.error());
  fs::path normal = normalize_path(fs::path(std::string(text)));
  // The root has no last name to preserve, so it is resolved like any other path.
  if (!normal.has_relative_path()) return secure_path(text);
  if (!normal.has_parent_path()) return fail(std::string("path has no parent directory"));
  // Just the parent is resolved. If "/a" links to "/b", "/a/link" answers "/b/link", and the link
  // itself can then be acted on instead of its target.
  auto parent = canonicalize_with_missing_tail(normal.parent_path());
  if (!parent) return parent;
  return *parent / normal.filename();
}

// The part of `path` below `base`, in the spelling of `path`: "/R/Skins/a" against "/r/skins"
// gives "a". Equal paths give an empty path, and nullopt means that `path` is not under `base`, so
// callers must tell the two apart.
std::optional<fs::path> resource_namespace_relative_path(const fs::path& path,
                                                         const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (p == path.end()) return std::nullopt;
    if (!components_match(p->string(), b->string())) return std::nullopt;
  }
  fs::path rest;
  for (; p != path.end(); ++p) rest /= *p;
  return rest;
}

// Unlike resource_namespace_relative_path, this compares exact bytes. A path is within itself,
// "/r/ab" is not within "/r/a", and an empty root contains any path.
bool path_is_within_root(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || p->string() != r->string()) return false;
  }
  return true;
}

bool is_resource_install_candidate_name(std::string_view name) {
  if (name.empty() || name.front() != '.') return false;
  // The limits are the leading dot, a stem of 1 to 128 bytes and the 34-byte suffix: 1 + 1 + 34 =
  // 36 and 1 + 128 + 34 = 163. The lower one also keeps the subtraction below from wrapping.
  if (name.size() < 36 || name.size() > 163) return false;
  // The suffix is compared in lower case, so a name differing only in letter case is still treated
  // as a candidate.
  if (base::ascii_lower(name.substr(name.size() - kCandidateSuffix.size())) != kCandidateSuffix) {
    return false;
  }
  std::string_view stem = name.substr(1, name.size() - 1 - kCandidateSuffix.size());
  for (char c : stem) {
    if (!is_stem_byte(c)) return false;
  }
  return !stem.empty();
}

// `path` should already be resolved: a link in any directory on the way, or as the last name,
// makes the open fail.
Result<OpenRegularFile> open_regular_file_for_read(const fs::path& path) {
  auto parent = open_parent_nofollow(path, false);
  if (!parent) return fail(parent.error());
  UniqueFd fd(::openat(parent->parent.get(), parent->name.c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fail(last_os_error());
  struct stat info {};
  // Type, identity and size are read from the descriptor, so they describe the file that was
  // opened even if the name is replaced meanwhile.
  if (::fstat(fd.get(), &info) != 0) return fail(last_os_error());
  if (!S_ISREG(info.st_mode)) return fail(std::string("filesystem source must be a regular file"));
  // Reads of a regular file never block; the flag only kept the open from waiting on a FIFO.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return OpenRegularFile{std::move(fd), static_cast<std::uint64_t>(info.st_dev),
                         static_cast<std::uint64_t>(info.st_ino),
                         static_cast<std::uint32_t>(info.st_mode),
                         static_cast<std::uint64_t>(info.st_size)};
}

Result<std::string> read_regular_file_base64(const fs::path& path) {
  auto file = open_regular_file_for_read(path);
  if (!file) return fail(file.error());
  // Checked before the reserve below, so a huge file is refused without allocating memory for it.
  if (file->size > kMaxWholeFileRead) return fail(whole_file_too_large(file->size));
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(file->size));
  char buffer[1 << 16];
  while (true) {
    // Reads until end of file and does not rely on the earlier size, so a file that shrank simply
    // gives fewer bytes.
    ssize_t got = ::read(file->fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    if (got == 0) break;
    // The file may grow after its size was read; the cap holds for what is actually read.
    if (bytes.size() + static_cast<std::size_t>(got) > kMaxWholeFileRead) {
      return fail(whole_file_too_large(bytes.size() + static_cast<std::size_t>(got)));
    }
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  // The limit applies to the raw bytes; the encoded text is about a third longer, four characters
  // for three bytes.
  return crypto::base64_encode(bytes);
}

std::optional<fs::path> home_path() {
  if (auto home = base::env::get("HOME")) return fs::path(*home);
  if (auto profile = base::env::get("USERPROFILE")) return fs::path(*profile);
  return std::nullopt;
}

Result<fs::path> app_data_path() {
  std::string name = "Kestro";
  // An APP_NAME that is not valid UTF-8 is ignored and the default name stays.
  if (auto value = base::env::get("APP_NAME"); value && base::utf8::is_valid(*value)) name = *value;
  // The user data directory below is asked for only when neither home variable is set, and the
  // application name is then not used.
  if (auto home = home_path()) return *home / "Library" / "Application Support" / name;
  auto user_data = runtime_paths::initialized_user_data_directory();
  if (!user_data) {
    return fail(fmt::format("Vessa setup invariant violated: {}", user_data.error()));
  }
  return *user_data;
}

}  // namespace vessa::preload::paths
