/*
 * Puts the Node.js binary described by the app-resource document into a cache directory and points
 * KESTRO_NODE_BIN at it. The document's one entry for this platform becomes a validated record,
 * and the cache paths, sizes and digests used later come from that record. A cached binary that
 * verifies is used as it is; otherwise the gzip archive is reused or downloaded, decoded to a
 * temporary file, verified and moved into place. Both routes end in the same step, which sets the
 * file mode before the variable. Calls share no state in memory, just the cache directory and the
 * environment variable.
 */
#include "node_runtime/node_runtime.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/os_error.hpp"
#include "base/strings.hpp"
#include "base/uuid.hpp"
#include "filesystem/replace_file.hpp"
#include "resource_io/url_policy.hpp"
#include "resource_io/verified_download.hpp"
#include "resources/cache.hpp"
#include "resources/signature.hpp"
#include "runtime_paths/runtime_paths.hpp"

namespace vessa::node_runtime {
namespace {

namespace fs = std::filesystem;
using resources::Json;

constexpr std::size_t kInputBuffer = std::size_t{32} * 1024;
constexpr std::size_t kOutputBuffer = std::size_t{64} * 1024;

// These helpers answer an unexpected rather than a ResourceError, so one `return` works both in
// functions answering ResourceStatus and in those answering ResourceResult<T>.
tl::unexpected<ResourceError> manifest(std::string text) {
  return resources::manifest_error(std::move(text));
}
tl::unexpected<ResourceError> io(std::string text) {
  return resources::io_error(std::move(text));
}
tl::unexpected<ResourceError> io_errno(int error_number) {
  return io(base::os_error(error_number));
}

std::string platform_key() {
  return fmt::format("{}-{}", kPlatform, kArch);
}

// The pointer leads into `object`, so it lives no longer than the document it came from. A value
// that is not an object answers null just like an absent key, which lets callers skip a separate
// type check.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool string_is(const Json& object, std::string_view key, std::string_view expected) {
  const Json* value = member(object, key);
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == expected;
}

// A present, non-blank string, kept untrimmed.
std::optional<std::string> required_text(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const auto& text = value->get_ref<const std::string&>();
  if (base::strings::is_blank(text)) return std::nullopt;
  return text;
}

// Zero stands for an absent, negative, fractional or non-numeric value: both -5 and 12.5 give 0.
// No error is raised here because validate takes sizes from 1 upwards and so refuses the record.
std::uint64_t size_or_zero(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr) return 0;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return 0;
}

bool lowercase_sha256(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A mismatch keeps the actual value beside the text so that the caller can show both. The io case
// breaks out to the shared return at the end, which leaves no path without a result.
ResourceError from_artifact(resource_io::ArtifactError e) {
  switch (e.kind) {
    case resource_io::ArtifactError::Kind::manifest:
      return ResourceError::Manifest(std::move(e.text));
    case resource_io::ArtifactError::Kind::checksum_mismatch:
      return ResourceError::ChecksumMismatch(std::move(e.text), std::move(e.actual));
    case resource_io::ArtifactError::Kind::io:
      break;
  }
  return ResourceError::Io(std::move(e.text));
}

// Removes whatever is at `path` (a link itself, never its target); absent is fine.
ResourceStatus remove_existing(const fs::path& path) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link counts as present and gets
  // removed. Plain fs::exists would follow it, find nothing and leave it in the way.
  if (!fs::exists(fs::symlink_status(path, ec))) return {};
  fs::remove_all(path, ec);
  if (ec) return io(ec.message());
  return {};
}

void report(const Progress& progress, std::string_view status, std::uint64_t done,
            std::uint64_t total) {
  if (progress) progress(status, done, total);
}

// Writes all of `data`; false with errno set on failure.
bool write_all(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may take less than it was given: if 40000 of 65536 bytes are taken, the next round
    // starts at byte 40000 with 25536 left.
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Owns the zlib state for one decode. Copying is deleted because two copies would both call
// inflateEnd on the same internal state. ok_ records whether the start succeeded, so the
// destructor ends only a stream that was begun.
class Inflater {
 public:
  // Adding 16 to the window bits makes zlib accept the gzip format alone, not a bare zlib stream.
  // stream_ is already zeroed here, which selects zlib's default allocator.
  Inflater() { ok_ = inflateInit2(&stream_, 16 + MAX_WBITS) == Z_OK; }
  ~Inflater() {
    if (ok_) inflateEnd(&stream_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  bool ok() const { return ok_; }
  z_stream& stream() { return stream_; }

 private:
  z_stream stream_{};
  bool ok_ = false;
};

// The archive's one member into `out`, at most `limit` bytes.
ResourceStatus decode_into(int in, int out, std::uint64_t limit) {
  Inflater inflater;
  if (!inflater.ok()) return io("cannot start the gzip decoder");
  z_stream& z = inflater.stream();
  std::vector<unsigned char> input(kInputBuffer), output(kOutputBuffer);
  std::uint64_t total = 0;
  bool ended = false;
  for (;;) {
    // Input is refilled only once it is used up, since one read can expand to many output buffers.
    // After the gzip member has ended this read runs once more: 0 bytes is the proper end of the
    // file, anything else is trailing data.
    if (z.avail_in == 0) {
      ssize_t n = ::read(in, input.data(), input.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return io_errno(errno);
      }
      if (n == 0) break;
      if (ended) return io("Node runtime archive holds data after its gzip member");
      z.next_in = input.data();
      z.avail_in = static_cast<uInt>(n);
    }
    if (ended) return io("Node runtime archive holds data after its gzip member");
    z.next_out = output.data();
    z.avail_out = static_cast<uInt>(output.size());
    int rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      return io(fmt::format("corrupt gzip stream: {}", z.msg != nullptr ? z.msg : "invalid data"));
    }
    std::size_t produced = output.size() - z.avail_out;
    if (total + produced < total) return manifest("Node runtime size overflow");
    total += produced;
    // The check comes before the write, so the bytes that cross the limit never reach the disk.
    // With a limit of 100000, a first round of 65536 bytes is written; a second full round makes
    // the total 131072 and fails. Output shorter than the limit passes here, and install_binary
    // leaves that case to the verification of the finished file.
    if (total > limit) {
      return tl::unexpected(ResourceError::ChecksumMismatch(fmt::format("size:{}", limit),
                                                            fmt::format("size:>{}", limit)));
    }
    if (produced > 0 && !write_all(out, output.data(), produced)) return io_errno(errno);
    if (rc == Z_STREAM_END) {
      ended = true;
      // A second gzip member (or any trailing byte) would be silently dropped by a decoder that
      // stops here, so the archive would not be the file its digest describes.
      if (z.avail_in > 0) return io("Node runtime archive holds data after its gzip member");
    }
  }
  // Reaching the end of the file without Z_STREAM_END means the archive was cut short. An empty
  // file lands here too, as its first read answers 0.
  if (!ended) return io("corrupt gzip stream: unexpected end of archive");
  return {};
}

// Compares whole components, not characters, so /c/node-runtime-old/node is not below
// /c/node-runtime although the text begins the same. Equal paths count as below. Nothing is
// resolved here: both paths must already be canonical, or links and ".." would make the answer
// meaningless.
bool below(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

// Makes text usable as part of a file name: ASCII letters, digits, "-", "." and "_" stay, and the
// rest becomes "_", so "1.2.3+b" gives "1.2.3_b". The mapping is not reversible, and different
// texts can share a result: "a+b" and "a_b" both give "a_b".
std::string safe_component(std::string_view text) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '.' || c == '_';
      out.push_back(keep ? static_cast<char>(c) : '_');
      ++pos;
      continue;
    }
    // One "_" per character, however many bytes it takes.
    std::size_t length = 1;
    (void)base::utf8::decode_at(text, pos, &length);
    out.push_back('_');
    pos += length;
  }
  return out;
}

// Worked out anew on each call from the environment. binary_path, archive_path and the containment
// check in configure_node_runtime all start from it, so the variable must not change in the middle
// of an installation.
fs::path cache_root() {
  auto configured = base::env::get("KESTRO_USER_DATA_DIR");
  fs::path base =
      configured ? fs::path(*configured) : runtime_paths::system_temp_directory() / "Kestro";
  return base / "additional-resources" / "node-runtime";
}

// The id is not part of this path, so records with the same version and platform share one file.
// The size and digest check in ensure_node_runtime_for decides whether the file there belongs to
// the record.
fs::path NodeRuntimeManifest::binary_path() const {
  return cache_root() / safe_component(version) / platform_key() / "node";
}

fs::path NodeRuntimeManifest::archive_path() const {
  return cache_root() / ".archives" /
         fmt::format("{}-{}-{}.gz", safe_component(id), safe_component(version), platform_key());
}

ResourceResult<NodeRuntimeManifest> NodeRuntimeManifest::from_document(const Json& document) {
  auto list = resources::cache::additional_resources_from_document(document);
  if (!list) return tl::unexpected(list.error());
  if (!list->is_array()) return manifest("additionalResources must contain a Node.js runtime");
  // The pointers lead into `list`, which therefore has to stay alive and unchanged until the
  // record has copied its strings.
  std::vector<const Json*> matches;
  for (const auto& element : *list) {
    const Json* metadata = member(element, "metadata");
    if (metadata != nullptr && metadata->is_object() &&
        string_is(*metadata, "toolId", "node-runtime") &&
        string_is(*metadata, "platform", kPlatform) && string_is(*metadata, "arch", kArch)) {
      matches.push_back(&element);
    }
  }
  // No match and several matches fail alike: with two entries for the same platform there is no
  // rule for choosing one, so none is taken.
  if (matches.size() != 1) {
    return manifest(fmt::format("additionalResources must contain exactly one {} for {}-{}",
                                "node-runtime", kPlatform, kArch));
  }
  const Json& element = *matches.front();
  const Json* metadata = member(element, "metadata");
  if (metadata == nullptr || !metadata->is_object()) {
    return manifest("Node runtime metadata is missing");
  }
  NodeRuntimeManifest record;
  auto version_text = required_text(element, "version");
  if (!version_text) return manifest(fmt::format("Node runtime {} is required", "version"));
  auto release = resources::normalize_node_runtime_release_version(*version_text);
  if (!release) return manifest("Node runtime release version must be an exact semver");
  record.version = *release;

  std::optional<std::string> source;
  // Only an absent nodeSourceVersion falls back to the entry's version. One that is present but
  // blank or not a string leaves `source` empty and fails below, so a broken value is not quietly
  // replaced by another.
  if (const Json* given = member(*metadata, "nodeSourceVersion")) {
    if (given->is_string() && !base::strings::is_blank(given->get_ref<const std::string&>())) {
      source = resources::normalize_node_runtime_version(given->get_ref<const std::string&>());
    }
  } else {
    source = resources::normalize_node_runtime_version(*version_text);
  }
  if (!source) return manifest("Node source version must be an exact semver");
  record.node_source_version = *source;

  struct Required {
    const Json& from;
    const char* key;
    std::string& into;
  };
  // Each row ties a JSON key to the field it fills. `into` is a reference, so the assignment
  // reaches the record even though the rows are const, and the key doubles as the name in the
  // error text.
  for (const auto& [from, key, into] :
       {Required{element, "id", record.id}, Required{element, "url", record.url},
        Required{*metadata, "sha256", record.sha256},
        Required{*metadata, "binarySha256", record.binary_sha256}}) {
    auto text = required_text(from, key);
    if (!text) return manifest(fmt::format("Node runtime {} is required", key));
    into = *text;
  }
  record.size = size_or_zero(*metadata, "size");
  record.binary_size = size_or_zero(*metadata, "binarySize");
  if (auto s = record.validate(resources::signature::prefer_active_core_native_resources()); !s) {
    return tl::unexpected(s.error());
  }
  return record;
}

// The checks run from the pinned version through the id and URL to the sizes and digests, and the
// first failure is the one reported. `packaged` affects only the URL policy. Blank ids are turned
// away earlier, by required_text, since the character loop has nothing to object to in an empty
// one.
ResourceStatus NodeRuntimeManifest::validate(bool packaged) const {
  std::string pinned = resources::required_node_runtime_version();
  if (node_source_version != pinned) {
    return manifest(fmt::format("Node source runtime {} does not match required version {}",
                                node_source_version, pinned));
  }
  for (char c : id) {
    bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '.' || c == '-' || c == '_';
    if (!safe) return manifest("Node runtime id contains unsafe characters");
  }
  if (auto checked = resource_io::validate_download_url(url, packaged); !checked) {
    return manifest(checked.error());
  }
  auto size_ok = [](std::uint64_t n) { return n >= 1 && n <= kMaxBytes; };
  if (!size_ok(size) || !size_ok(binary_size) || !lowercase_sha256(sha256) ||
      !lowercase_sha256(binary_sha256)) {
    return manifest("Node runtime sizes or SHA-256 values are invalid");
  }
  return {};
}

// install_binary creates its file with mode 0666 less the umask, so without this step a fresh
// binary could not be started.
ResourceStatus ensure_executable(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return io_errno(errno);
  if (::chmod(path.c_str(), 0755) != 0) return io_errno(errno);
  return {};
}

// Both sides are resolved before they are compared, so a cache that is itself reached through a
// link still matches, while a binary linked to somewhere outside is refused. Both paths must
// exist, as fs::canonical fails otherwise. The variable is set last and stays as it was on any
// failure.
ResourceStatus configure_node_runtime(const fs::path& binary) {
  std::error_code ec;
  fs::path canonical = fs::canonical(binary, ec);
  if (ec) return io(ec.message());
  fs::path root = fs::canonical(cache_root(), ec);
  if (ec) return io(ec.message());
  if (!below(canonical, root))
    return manifest("Node runtime escapes its additional-resource cache");
  base::env::set("KESTRO_NODE_BIN", canonical.string());
  return {};
}

// Everything happens on a temporary file, and the destination name is touched only by the last
// step, after the decoded bytes have matched the record. `done` carries the first failure through
// the remaining steps, so both descriptors are closed and the temporary file is removed whichever
// step failed.
ResourceStatus install_binary(const fs::path& archive, const fs::path& binary,
                              const NodeRuntimeManifest& record) {
  if (!binary.has_parent_path()) return manifest("Node runtime destination has no parent");
  std::error_code ec;
  fs::create_directories(binary.parent_path(), ec);
  if (ec) return io(ec.message());
  auto uuid = base::Uuid::generate();
  if (!uuid) return io(uuid.error());
  fs::path temporary = binary;
  // The temporary file lies in the binary's own directory, so the final move stays within one file
  // system. For "node" the name becomes "node.install-<uuid>.tmp", and the fresh UUID keeps
  // parallel installations from writing to the same file.
  temporary.replace_extension(fmt::format("install-{}.tmp", uuid->to_string()));

  int in = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return io_errno(errno);
  int out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (out < 0) {
    // close may change errno, so the reason open failed is saved first.
    int error_number = errno;
    ::close(in);
    return io_errno(error_number);
  }
  ResourceStatus done = decode_into(in, out, record.binary_size);
  ::close(in);
  // The data is flushed before the file gets its final name; otherwise a crash could leave that
  // name on a file whose contents never reached the disk.
  if (done && ::fsync(out) != 0) done = io_errno(errno);
  // close stands first in the condition so that it runs even after an earlier failure; with `done`
  // first, the short circuit would leak the descriptor. A failed close can report a late write
  // error, but it does not replace an earlier one.
  if (::close(out) != 0 && done) done = io_errno(errno);
  if (done) {
    if (auto verified = resources::artifact::verify_artifact_file(temporary, record.binary_size,
                                                                  record.binary_sha256);
        !verified) {
      done = tl::unexpected(verified.error());
    }
  }
  if (done) {
    if (auto moved = filesystem::replace_file(temporary, binary); !moved) done = io(moved.error());
  }
  if (!done) {
    fs::remove(temporary, ec);
    return done;
  }
  return {};
}

// Goes from the cheapest repair to the dearest: a valid binary needs nothing more, a valid archive
// needs decoding, and only without either is there a download. The archive is kept after
// installation, so a damaged binary can later be restored without the network.
ResourceResult<fs::path> ensure_node_runtime_for(const NodeRuntimeManifest& record,
                                                 const Progress& progress) {
  const fs::path binary = record.binary_path();
  const fs::path archive = record.archive_path();
  // Also runs for a binary that was already valid. An earlier run may have stopped between the
  // move and the chmod, and the variable has to be set again in each new process.
  auto finish = [&]() -> ResourceResult<fs::path> {
    if (auto s = ensure_executable(binary); !s) return tl::unexpected(s.error());
    if (auto s = configure_node_runtime(binary); !s) return tl::unexpected(s.error());
    report(progress, "ready", record.size, record.size);
    return binary;
  };
  if (resources::artifact::verify_artifact_file(binary, record.binary_size, record.binary_sha256)) {
    return finish();
  }
  // The rejected binary goes before the download starts, so if a later step fails there is no file
  // at this path rather than one that did not verify.
  if (auto s = remove_existing(binary); !s) return tl::unexpected(s.error());
  if (!resources::artifact::verify_artifact_file(archive, record.size, record.sha256)) {
    if (auto s = remove_existing(archive); !s) return tl::unexpected(s.error());
    std::error_code ec;
    fs::create_directories(archive.parent_path(), ec);
    if (ec) return io(ec.message());
    report(progress, "downloading", 0, record.size);
    resource_io::ArtifactExpectation expectation;
    expectation.url = record.url;
    expectation.size = record.size;
    expectation.sha256 = record.sha256;
    expectation.target = archive;
    expectation.packaged = true;
    expectation.executable = false;
    auto downloaded = resource_io::download_verified_artifact(
        expectation, [&](std::uint64_t done, std::uint64_t) {
          report(progress, "downloading", done, record.size);
        });
    if (!downloaded) return tl::unexpected(from_artifact(std::move(downloaded.error())));
  }
  report(progress, "installing", record.size, record.size);
  if (auto s = install_binary(archive, binary, record); !s) return tl::unexpected(s.error());
  return finish();
}

ResourceResult<fs::path> ensure_node_runtime(const Progress& progress) {
  report(progress, "checking", 0, 0);
  auto document = resources::cache::verified_cached_app_resource_document();
  if (!document) return tl::unexpected(document.error());
  // Two outcomes are told apart: the lookup itself failed, handled above with its own error, or it
  // succeeded but found no document, which is reported here.
  if (!*document) return manifest("no app-resource document is available for Node.js");
  auto record = NodeRuntimeManifest::from_document(**document);
  if (!record) return tl::unexpected(record.error());
  return ensure_node_runtime_for(*record, progress);
}

// Answers from the cache alone, and turns every failure into false. True does not mean the runtime
// is set up: the file mode and KESTRO_NODE_BIN are left as they are, so ensure_node_runtime is
// still needed before use.
bool cached_node_runtime_ready() {
  auto document = resources::cache::verified_cached_app_resource_document();
  if (!document || !*document) return false;
  auto record = NodeRuntimeManifest::from_document(**document);
  if (!record) return false;
  return resources::artifact::verify_artifact_file(record->binary_path(), record->binary_size,
                                                   record->binary_sha256)
      .has_value();
}

}  // namespace vessa::node_runtime
