#pragma once
// The one road for artifacts whose size and SHA-256 are known in advance: the body streams into
// a sibling temporary file, must have exactly the expected length, is flushed, hashed again from
// disk and only then moved over the target in one durable rename. A failed download leaves no
// temporary file and the target as it was.
//
// The errors mirror the resource modules' error kinds (manifest, I/O, checksum mismatch), so the
// resource layer hands them on unchanged.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace vessa::resource_io {

inline constexpr std::uint64_t kMaxSignedArtifactBytes = 536'870'912;  // 512 MiB

struct ArtifactError {
  enum class Kind { manifest, io, checksum_mismatch };
  Kind kind = Kind::io;
  std::string text;    // the message; for a checksum mismatch the expected text
  std::string actual;  // checksum mismatch only
  bool operator==(const ArtifactError&) const = default;

  static ArtifactError manifest(std::string t) { return {Kind::manifest, std::move(t), {}}; }
  static ArtifactError io(std::string t) { return {Kind::io, std::move(t), {}}; }
  static ArtifactError mismatch(std::string expected, std::string got) {
    return {Kind::checksum_mismatch, std::move(expected), std::move(got)};
  }
};
template <typename T>
using ArtifactResult = tl::expected<T, ArtifactError>;

struct ArtifactExpectation {
  std::string url;
  std::uint64_t size = 0;  // 1 to 512 MiB
  std::string sha256;      // hexadecimal, either case
  std::filesystem::path target;
  bool packaged = true;
  bool executable = false;  // the file gets exactly 0755 before it is moved into place
};

// Called after every chunk written to the temporary file: (bytes so far, expected size).
using ArtifactProgress = std::function<void(std::uint64_t, std::uint64_t)>;

// Texts: "signed artifact exceeds the 512 MiB limit", the URL policy's texts (manifest),
// the client's texts (io), "resource download failed: {}" (status line, io),
// "resource response exceeds its signed size" (manifest), "size:{}"/"size:{}" for a short
// body and "size:{}"/"size:>{}" for a long one (checksum mismatch), the system's texts (io).
ArtifactResult<std::filesystem::path> download_verified_artifact(
    const ArtifactExpectation& expectation, const ArtifactProgress& progress = {});

// A regular file (links followed) of exactly `size` bytes whose SHA-256 equals `sha256`
// ignoring case. A mismatch reports the expected text as given and the digest in lowercase.
ArtifactResult<void> verify_artifact_file(const std::filesystem::path& path, std::uint64_t size,
                                          std::string_view sha256);

// The temporary sibling's name: the last extension replaced by "download-<uuid>.tmp".
std::filesystem::path artifact_temporary_path(const std::filesystem::path& target,
                                              std::string_view uuid);

}  // namespace vessa::resource_io
