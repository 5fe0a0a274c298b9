/*
 * Carries out the page's download and unzip requests once the calling window and each path
 * involved have passed the renderer file policy. The options are first read from JSON. A download
 * then goes through the URL policy, claims its folder, streams the body into a uniquely named
 * temporary sibling and moves that over the final name. An unzip checks the archive, settles the
 * destination and hands both to the extractor. Mutation permits are held in locals, so they last
 * until the file or folder is complete. Failures come back as text.
 */
#include "resource_io/page_files.hpp"

#include <cerrno>
#include <chrono>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "filesystem/replace_file.hpp"
#include "filesystem/temporary_file.hpp"
#include "net/net.hpp"
#include "resource_io/extract.hpp"
#include "resource_io/url_policy.hpp"

namespace vessa::resource_io {
namespace fs = std::filesystem;

// Copies well-formed characters unchanged and turns each undecodable byte into one U+FFFD, so the
// returned text can differ from the real file name.
std::string lossy_path_text(const fs::path& path) {
  const std::string& raw = path.native();
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    std::size_t len = 1;
    char32_t cp = base::utf8::decode_at(raw, i, &len);
    // The length tells a bad byte from a genuine U+FFFD in the name: the genuine one takes three
    // bytes in UTF-8 and is copied like any other character.
    if (cp == base::utf8::kReplacement && len == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(raw, i, len);
    }
    i += len;
  }
  return out;
}

// An empty optional (null) and options without a directory (`{}`, `[null]`) are different results
// here, but `download_impl` treats both as a request for the default folder.
Result<std::optional<DownloadOptions>> read_download_options(const nlohmann::json& options) {
  if (options.is_null()) return std::optional<DownloadOptions>{};
  auto read_dir = [](const nlohmann::json& value) -> Result<std::optional<std::string>> {
    if (value.is_null()) return std::optional<std::string>{};
    if (!value.is_string())
      return fail(
          fmt::format("field `outputDir`: {}", base::json::invalid_type(value, "a string")));
    return std::optional<std::string>(value.get<std::string>());
  };
  if (options.is_array()) {
    // The length is checked before `options[0]` is touched, because indexing a const JSON array
    // past its end is undefined.
    if (options.size() != 1)
      return fail(fmt::format("invalid length {}, expected struct DownloadOptions with 1 element",
                              options.size()));
    auto dir = read_dir(options[0]);
    if (!dir) return fail(dir.error());
    return std::optional<DownloadOptions>(DownloadOptions{*dir});
  }
  if (!options.is_object())
    return fail(base::json::invalid_type(options, "struct DownloadOptions"));
  // Unknown keys are refused before the value of `outputDir` is read, so an object with both
  // faults reports the unknown key.
  for (const auto& [key, value] : options.items()) {
    if (key != "outputDir") return fail(base::json::unknown_field(key, {"outputDir"}));
  }
  DownloadOptions result;
  if (auto it = options.find("outputDir"); it != options.end()) {
    auto dir = read_dir(*it);
    if (!dir) return fail(dir.error());
    result.output_dir = *dir;
  }
  return std::optional<DownloadOptions>(result);
}

// Works on the URL's path only, so query and fragment never reach the file name. For a path of
// `/a/b%20c.zip` the candidate is `b%20c.zip`, and the percent sign becomes an underscore:
// `b_20c.zip`.
std::string safe_download_name(const url::Url& url) {
  std::string_view path = url.pathname_view();
  std::string_view candidate;
  if (!url.has_opaque_path() && !path.empty()) {
    std::size_t slash = path.rfind('/');
    candidate = slash == std::string_view::npos ? path : path.substr(slash + 1);
  }
  // A path ending in a slash leaves an empty candidate, and the two dot names would denote a
  // folder, so all three fall back to a fixed name.
  if (candidate.empty() || candidate == "." || candidate == "..") candidate = "resource";
  std::string name;
  std::size_t characters = 0;
  // The limit counts decoded characters, not input bytes. Each one adds a single ASCII byte to the
  // name, so the result is at most 180 bytes long.
  for (std::size_t i = 0; i < candidate.size() && characters < 180; ++characters) {
    std::size_t len = 1;
    char32_t cp = base::utf8::decode_at(candidate, i, &len);
    bool keep = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') ||
                cp == '-' || cp == '.' || cp == '_';
    name.push_back(keep ? static_cast<char>(cp) : '_');
    i += len;
  }
  if (name.empty() || name == "." || name == "..") return "resource";
  if (name.front() == '.') name.front() = '_';
  return name;
}

namespace {

// Retries when a signal interrupts the flush. On false, `errno` still holds the cause for the
// caller to report.
bool sync_fully(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

// Checks run from cheap to costly: window, URL and folder are settled before any connection is
// made, and status and declared length before a file is created. The file name comes from the URL
// the page asked for, not from a redirect target.
Result<std::string> download_impl(std::string_view window_label, std::string_view url_text,
                                  const std::optional<DownloadOptions>& options, bool packaged,
                                  const PageFileDeps& deps) {
  if (window_label != "main") return fail("resource downloads are restricted to the main window");
  auto parsed = validate_download_url(url_text, packaged);
  if (!parsed) return fail(parsed.error());
  const RendererFilePolicy& policy = *deps.policy;

  std::string dir_text;
  if (options && options->output_dir) {
    dir_text = *options->output_dir;
  } else {
    dir_text = lossy_path_text(deps.temp_directory() / "downloads");
  }
  auto output_dir = policy.secure_path(dir_text);
  if (!output_dir) return fail(output_dir.error());
  // Taken before the folder is created, since creating it is already a change on disk. The permit
  // stays in scope until the function returns.
  auto dir_permit = assert_renderer_file_mutation_access(policy, *output_dir);
  if (!dir_permit) return fail(dir_permit.error());
  std::error_code ec;
  fs::create_directories(*output_dir, ec);
  if (ec) return fail(base::os_error(ec.value()));

  net::ClientOptions client_options;
  client_options.connect_timeout = std::chrono::seconds(5);
  client_options.total_timeout = std::chrono::seconds(300);
  client_options.redirects =
      download_redirect_policy(packaged, "too many resource download redirects");
  // Covers what the URL text cannot show: a public name may still resolve to a private address, so
  // the address itself is judged when connecting.
  client_options.connect_check = validate_download_address;
  net::Client client(client_options);
  auto response = client.get(parsed->href());
  if (!response) return fail(fmt::format("resource download failed: {}", response.error().message));
  if (response->status() < 200 || response->status() > 299)
    return fail(fmt::format("resource download failed with status {}", response->status_line()));
  // Only an early way out for servers that declare a length; the running total in the read loop
  // enforces the cap for the rest.
  if (auto declared = response->content_length(); declared && *declared > kMaxPageDownloadBytes)
    return fail("resource download exceeds the 512 MiB limit");

  std::string name = safe_download_name(*parsed);
  fs::path final_path = *output_dir / name;
  auto uuid = base::Uuid::generate();
  if (!uuid) return fail(uuid.error());
  // The temporary file sits in the same folder as the final one, so the move stays within one file
  // system, and the UUID keeps parallel downloads of the same name apart.
  fs::path temporary = *output_dir / fmt::format(".{}.{}.part", name, uuid->to_string());
  // The final and the temporary path are each cleared separately, because the permit for the
  // folder does not speak for the names inside it.
  auto final_permit = assert_renderer_file_mutation_access(policy, final_path);
  if (!final_permit) return fail(final_permit.error());
  auto temporary_permit = assert_renderer_file_mutation_access(policy, temporary);
  if (!temporary_permit) return fail(temporary_permit.error());

  // Wrapped in a lambda so that every failure from opening to replacing passes through the single
  // cleanup below.
  auto transfer = [&]() -> Status {
    // `O_EXCL` refuses a name that already exists and `O_NOFOLLOW` a symbolic link, so the body
    // cannot end up in some other file.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return fail(base::os_error(errno));
    // The message is built by the caller before this closes the descriptor, so a text made from
    // `errno` is not disturbed by the close.
    auto close_with = [&](std::string text) -> Status {
      ::close(fd);
      return fail(std::move(text));
    };
    std::vector<char> buffer(65536);
    std::uint64_t total = 0;
    for (;;) {
      auto n = response->read(buffer.data(), buffer.size());
      if (!n)
        return close_with(fmt::format("resource download stream failed: {}", n.error().message));
      if (*n == 0) break;
      // Tested before the addition, because an unsigned sum would wrap silently to a small number
      // and slip under the cap.
      if (total > std::numeric_limits<std::uint64_t>::max() - *n)
        return close_with("resource download size overflow");
      total += *n;
      // A body of exactly 536,870,912 bytes passes; one more byte fails before its chunk is
      // written.
      if (total > kMaxPageDownloadBytes)
        return close_with("resource download exceeds the 512 MiB limit");
      if (auto wrote = filesystem::write_all(fd, std::string_view(buffer.data(), *n)); !wrote)
        return close_with(wrote.error());
    }
    // Flushed before the move, so the final name is not given to content that has yet to reach the
    // disk.
    if (!sync_fully(fd)) return close_with(base::os_error(errno));
    // A failed close does not go through `close_with`: the descriptor number may already be
    // released, and closing it again could hit another open file.
    if (::close(fd) != 0) return fail(base::os_error(errno));
    return filesystem::replace_file(temporary, final_path);
  };
  if (auto s = transfer(); !s) {
    ::unlink(temporary.c_str());
    return fail(s.error());
  }
  return lossy_path_text(final_path);
}

// Without `unzip_path` the destination is the archive's own path minus its last extension:
// `/a/pack.tar.gz` unpacks into `/a/pack.tar`.
Result<std::string> unzip_impl(std::string_view window_label, std::string_view file_path,
                               const std::optional<std::string>& unzip_path,
                               const PageFileDeps& deps) {
  if (window_label != "main") return fail("resource extraction is restricted to the main window");
  const RendererFilePolicy& policy = *deps.policy;
  auto archive = policy.secure_path(file_path);
  if (!archive) return fail(archive.error());
  // Comes before the `stat`, so a path the policy refuses gets the policy's text whether or not
  // the file exists.
  if (auto s = policy.assert_resource_read_access(*archive); !s) return fail(s.error());
  struct stat st {};
  if (::stat(archive->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail("resource archive does not exist or is not a file");
  if (static_cast<std::uint64_t>(st.st_size) > kMaxPageArchiveBytes)
    return fail("resource archive exceeds the 512 MiB limit");

  // Starts as a failure only because the type needs some value; each branch below assigns it or
  // returns.
  Result<fs::path> destination = fail("");
  if (unzip_path) {
    destination = policy.secure_path(*unzip_path);
  } else {
    // The root directory is its own parent, hence the second comparison.
    if (!archive->has_parent_path() || archive->parent_path() == *archive)
      return fail("resource archive has no parent directory");
    if (archive->stem().empty()) return fail("resource archive has no file name");
    // The derived path goes through the policy as well, since a link of that name may already
    // exist and lead elsewhere.
    destination = policy.secure_path(lossy_path_text(archive->parent_path() / archive->stem()));
  }
  if (!destination) return fail(destination.error());
  // Replacing the destination removes what it held, so it takes what a recursive removal of that
  // folder takes (the rule `rmSync` applies); the entries' own checks all run before anything
  // is written or swapped.
  auto permit = assert_renderer_tree_mutation_access(policy, *destination);
  // The permit has to outlive the extraction below, so it must stay a named local and not be
  // reduced to a temporary inside the check.
  if (!permit) return fail(permit.error());
  if (auto s = extract_archive_with_renderer_policy(*archive, *destination, &policy); !s)
    return fail(s.error());
  return lossy_path_text(*destination);
}

}  // namespace vessa::resource_io
