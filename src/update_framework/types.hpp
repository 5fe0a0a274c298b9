#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

// What passes across the update framework's interface: feed assets, the feed, the description of
// an offered update and the framework's error values.
namespace vessa::update_framework {

class UpdateManager;

// One release entry of a feed, with the nine fields of the Velopack feed format.
struct Asset {
  std::string package_id;
  std::string version;
  std::string type;
  std::string file_name;
  std::string sha1;
  std::string sha256;
  std::uint64_t size = 0;
  std::string notes_markdown;
  std::string notes_html;
  bool operator==(const Asset&) const = default;
};

struct Feed {
  std::vector<Asset> assets;
};

// An offered update: the full package to install, and what a delta road would start from.
struct UpdateDescription {
  Asset target_full_release;
  std::optional<Asset> base_release;
  std::vector<Asset> deltas_to_target;
  bool is_downgrade = false;
};

enum class ErrorKind {
  message,        // a plain message; displays as the bare text
  io,             // an input/output failure, with the system's text
  json,           // a document that is not of the expected shape
  not_installed,  // this process is not an installed application
};

struct Error {
  ErrorKind kind = ErrorKind::message;
  std::string message;

  // The display text: the bare message for a plain message; the other kinds name themselves.
  [[nodiscard]] std::string display() const;

  static Error plain(std::string text) { return {ErrorKind::message, std::move(text)}; }
  static Error io_error(std::string text) { return {ErrorKind::io, std::move(text)}; }
  static Error json_error(std::string text) { return {ErrorKind::json, std::move(text)}; }
};

template <typename T>
using FrameworkResult = tl::expected<T, Error>;

inline tl::unexpected<Error> failure(Error error) {
  return tl::unexpected<Error>(std::move(error));
}

}  // namespace vessa::update_framework
