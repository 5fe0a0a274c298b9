#pragma once

// The command access table the command channel checks before any command handler runs.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "url/url.hpp"

namespace vessa::framework {

// Shell-style glob ("*", "?", "[set]", "[!set]") matched against a whole label, with case.
class GlobPattern {
 public:
  static Result<GlobPattern> parse(std::string_view text);
  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// A URL pattern constructor string ("https://host/*"). A port the text does not give is empty (the
// scheme's default port only); a user name or password it does not give matches anything; an
// absent, empty or "/" path, and an absent or empty search or hash, become "*".
// Each component is a literal with "*" wildcards; named groups (":name") and regular expressions
// are not accepted (no pattern of this application uses them).
class UrlPattern {
 public:
  static Result<UrlPattern> parse(std::string_view text);
  bool matches(const url::Url& url) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::string protocol_ = "*", username_ = "*", password_ = "*", hostname_ = "*", port_ = "*",
              pathname_ = "*", search_ = "*", hash_ = "*";
};

struct PageOrigin {
  bool local = false;
  std::optional<url::Url> url;  // the page's URL when remote

  static PageOrigin make_local() { return PageOrigin{true, std::nullopt}; }
  static PageOrigin make_remote(url::Url url) { return PageOrigin{false, std::move(url)}; }
};

struct CommandAccessEntry {
  bool local = false;
  std::optional<UrlPattern> remote;  // set when not local
  std::vector<GlobPattern> windows;
  std::vector<GlobPattern> webviews;
};

// One capability as setup appends it at run time (and as the configured ones are written).
struct CapabilitySpec {
  std::string identifier;
  bool local = false;
  std::vector<std::string> remote;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::vector<std::string> permissions;
};

// The commands (table keys) a permission stands for; nothing when the permission is unknown.
using PermissionLookup =
    std::function<std::optional<std::vector<std::string>>(std::string_view identifier)>;

// "Command {} not allowed by ACL"
std::string not_allowed_text(std::string_view command);

class CommandAccessTable {
 public:
  struct SeedEntry {
    bool local = false;
    std::string url_pattern;
    std::vector<std::string> windows, webviews;
  };

  CommandAccessTable() = default;
  // Compiles every pattern once; a pattern that does not parse is an error.
  static Result<std::unique_ptr<CommandAccessTable>> build(
      std::map<std::string, std::vector<SeedEntry>> seed, PermissionLookup permissions);

  // The admitting entries in table order, or the refusal text.
  Result<std::vector<CommandAccessEntry>> check_call(std::string_view command,
                                                     std::string_view window,
                                                     std::string_view webview,
                                                     const PageOrigin& origin) const;

  // Expands one capability (local first, then each remote pattern, windows and web views sorted)
  // behind the existing entries. Adds nothing on error.
  Status append_capability(const CapabilitySpec& capability);

  std::size_t command_count() const;
  std::size_t entry_count(std::string_view command) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<CommandAccessEntry>, std::less<>> allowed_;
  PermissionLookup permissions_;
};

// Local when the page is on "vessa://localhost" (any port or path) or on a scheme the
// application registered a handler for; every other page is remote with its URL. A URL that does
// not parse is remote and matches no pattern.
class PageClassifier {
 public:
  explicit PageClassifier(std::vector<std::string> registered_schemes = {})
      : schemes_(std::move(registered_schemes)) {}
  void add_scheme(std::string scheme) { schemes_.push_back(std::move(scheme)); }
  std::optional<PageOrigin> classify(std::string_view page_url) const;

 private:
  std::vector<std::string> schemes_;
};

}  // namespace vessa::framework
