/*
 * Decides whether a page may call a command, by the page's origin and the labels of its window and
 * web view. PageClassifier turns the page's URL into a local or remote origin, and check_call
 * holds that origin and the labels against the entries of the command. Entries come from the seed
 * given to build and later from append_capability; both go through compile, so a pattern that does
 * not parse never enters the table. The lookups and the last step of append_capability take the
 * table's mutex, while patterns are compiled outside it.
 */
#include "framework/access.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace vessa::framework {
namespace {

// Glob over bytes: '*' any run, '?' one byte, '[...]' a set with ranges and '!' negation.
bool glob_match(std::string_view p, std::string_view s) {
  // `star` is the place of the last '*' and `mark` the text position up to which it has swallowed
  // bytes. On a mismatch the '*' takes one byte more and matching resumes behind it. With "a*c" on
  // "abcc", 'b' fails against 'c', so mark goes to 2; the first 'c' then ends the pattern too
  // early, mark goes to 3, and the last 'c' completes the match.
  size_t pi = 0, si = 0, star = std::string_view::npos, mark = 0;
  auto set_match = [&](size_t& at, char c, bool& ok) {
    size_t i = at + 1;
    bool negate = i < p.size() && (p[i] == '!' || p[i] == '^');
    if (negate) ++i;
    bool found = false, first = true;
    // A ']' directly after the opening, or after the negation sign, is a member and does not close
    // the set: "[]a]" holds ']' and 'a'.
    while (i < p.size() && (first || p[i] != ']')) {
      first = false;
      char lo = p[i], hi = lo;
      // A '-' makes a range only between two members; before the closing ']' it is a plain member,
      // so "[a-]" holds 'a' and '-'.
      if (i + 2 < p.size() && p[i + 1] == '-' && p[i + 2] != ']') {
        hi = p[i + 2];
        i += 2;
      }
      if (c >= lo && c <= hi) found = true;
      ++i;
    }
    if (i >= p.size()) return false;  // unterminated: refused at parse time
    ok = found != negate;
    at = i + 1;
    return true;
  };
  while (si < s.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = si;
      continue;
    }
    if (pi < p.size() && p[pi] == '?') {
      ++pi;
      ++si;
      continue;
    }
    // A set that does not hold the byte goes on to the backtracking below. The '[' itself is never
    // compared as a literal; a label's '[' is matched by "[[]".
    if (pi < p.size() && p[pi] == '[') {
      size_t next = pi;
      bool ok = false;
      if (set_match(next, s[si], ok) && ok) {
        pi = next;
        ++si;
        continue;
      }
    } else if (pi < p.size() && p[pi] == s[si]) {
      ++pi;
      ++si;
      continue;
    }
    if (star == std::string_view::npos) return false;
    pi = star + 1;
    si = ++mark;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  // The text is used up here, so only '*' may have been left in the pattern: "main*" matches
  // "main", "main?" does not.
  return pi == p.size();
}

// '*' matches any run of characters; everything else is literal.
bool wildcard_match(std::string_view pattern, std::string_view text) {
  if (pattern == "*") return true;
  // Backtracks as glob_match does, but '?' and '[' are plain characters here, since both occur in
  // URLs.
  size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
  while (ti < text.size()) {
    if (pi < pattern.size() && pattern[pi] == '*') {
      star = pi++;
      mark = ti;
    } else if (pi < pattern.size() && pattern[pi] == text[ti]) {
      ++pi;
      ++ti;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < pattern.size() && pattern[pi] == '*') ++pi;
  return pi == pattern.size();
}

}  // namespace

std::string not_allowed_text(std::string_view command) {
  return fmt::format("Command {} not allowed by ACL", command);
}

Result<GlobPattern> GlobPattern::parse(std::string_view text) {
  // A flag, not a count, because sets do not nest: in "[[]" the second '[' is a member and the one
  // ']' closes the set.
  int depth = 0;
  for (char c : text) {
    if (c == '[')
      depth = 1;
    else if (c == ']')
      depth = 0;
  }
  if (depth != 0) return fail(fmt::format("unterminated character set in pattern `{}`", text));
  GlobPattern pattern;
  pattern.text_ = std::string(text);
  return pattern;
}

bool GlobPattern::matches(std::string_view label) const {
  return glob_match(text_, label);
}

Result<UrlPattern> UrlPattern::parse(std::string_view text) {
  UrlPattern pattern;
  pattern.text_ = std::string(text);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // ":name" is a named group wherever it stands ("user:pw@" is a user name with a group, not a
    // password); a ':' before a digit, '*' or '/' is the plain character.
    bool named_group =
        c == ':' && i + 1 < text.size() &&
        (std::isalpha(static_cast<unsigned char>(text[i + 1])) || text[i + 1] == '_' ||
         text[i + 1] == '$' || static_cast<unsigned char>(text[i + 1]) >= 0x80);
    if (c == '(' || c == ')' || c == '{' || c == '}' || c == '+' || c == '\\' || named_group) {
      return fail(fmt::format("unsupported URL pattern `{}`", text));
    }
  }
  auto colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0)
    return fail(fmt::format("URL pattern `{}` has no scheme", text));
  pattern.protocol_ = std::string(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 3);
  size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view user = authority.substr(0, at);
    authority = authority.substr(at + 1);
    auto sep = user.find(':');
    pattern.username_ = std::string(user.substr(0, sep));
    if (sep != std::string_view::npos) pattern.password_ = std::string(user.substr(sep + 1));
  }
  // A port the text leaves out before a part it writes (the path) is empty, not a wildcard, as
  // the URL Pattern standard reads constructor strings: "https://host/*" admits the default port
  // only. User name and password stay wildcards, as the standard has them.
  pattern.port_ = "";
  // The last ':' starts a port unless a ']' follows it, which means it lies inside an IPv6
  // address: "[::1]:8080" gives port "8080", while "[::1]" stays whole and the port stays empty.
  size_t port_sep = authority.rfind(':');
  if (port_sep != std::string_view::npos &&
      authority.find(']', port_sep) == std::string_view::npos) {
    pattern.port_ = std::string(authority.substr(port_sep + 1));
    authority = authority.substr(0, port_sep);
  }
  if (authority.empty()) return fail(fmt::format("URL pattern `{}` has no host", text));
  pattern.hostname_ = std::string(authority);
  for (char& c : pattern.hostname_)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : pattern.protocol_)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A scheme's default port counts as no port.
  if (auto d = url::default_port(pattern.protocol_); d && pattern.port_ == std::to_string(*d))
    pattern.port_ = "";
  std::string_view path = rest, search, hash;
  bool has_search = false, has_hash = false;
  // The hash is cut off before the search is looked for, because a '?' behind the '#' belongs to
  // the hash: "/a#b?c" has the hash "b?c" and no search.
  if (auto h = path.find('#'); h != std::string_view::npos) {
    hash = path.substr(h + 1);
    has_hash = true;
    path = path.substr(0, h);
  }
  if (auto q = path.find('?'); q != std::string_view::npos) {
    search = path.substr(q + 1);
    has_search = true;
    path = path.substr(0, q);
  }
  pattern.pathname_ = (path.empty() || path == "/") ? "*" : std::string(path);
  pattern.search_ = (!has_search || search.empty()) ? "*" : std::string(search);
  pattern.hash_ = (!has_hash || hash.empty()) ? "*" : std::string(hash);
  return pattern;
}

// All eight components must match. The pattern keeps search and hash without their leading '?' and
// '#', so these are removed from the URL's parts first. An empty port_ matches only an empty port.
bool UrlPattern::matches(const url::Url& u) const {
  auto search = u.search();
  if (!search.empty() && search[0] == '?') search.erase(0, 1);
  auto hash = u.hash();
  if (!hash.empty() && hash[0] == '#') hash.erase(0, 1);
  return wildcard_match(protocol_, u.scheme()) && wildcard_match(username_, u.username()) &&
         wildcard_match(password_, u.password()) && wildcard_match(hostname_, u.hostname()) &&
         wildcard_match(port_, u.port()) && wildcard_match(pathname_, u.pathname()) &&
         wildcard_match(search_, search) && wildcard_match(hash_, hash);
}

namespace {

// Sets `remote` for every entry that is not local, which `applies` relies on when it dereferences
// it. The URL pattern of a local seed is not looked at.
Result<CommandAccessEntry> compile(const CommandAccessTable::SeedEntry& seed) {
  CommandAccessEntry entry;
  entry.local = seed.local;
  if (!seed.local) {
    auto pattern = UrlPattern::parse(seed.url_pattern);
    if (!pattern) return fail(pattern.error());
    entry.remote = std::move(*pattern);
  }
  for (const auto& w : seed.windows) {
    auto g = GlobPattern::parse(w);
    if (!g) return fail(g.error());
    entry.windows.push_back(std::move(*g));
  }
  for (const auto& w : seed.webviews) {
    auto g = GlobPattern::parse(w);
    if (!g) return fail(g.error());
    entry.webviews.push_back(std::move(*g));
  }
  return entry;
}

// The origin must be of the entry's kind, and a remote one must also match its URL pattern. After
// that one label is enough, web view or window; an entry with both lists empty applies to nothing.
bool applies(const CommandAccessEntry& entry, std::string_view window, std::string_view webview,
             const PageOrigin& origin) {
  if (entry.local != origin.local) return false;
  if (!entry.local && !(origin.url && entry.remote->matches(*origin.url))) return false;
  auto hit = [](const std::vector<GlobPattern>& patterns, std::string_view label) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const GlobPattern& g) { return g.matches(label); });
  };
  return hit(entry.webviews, webview) || hit(entry.windows, window);
}

}  // namespace

Result<std::unique_ptr<CommandAccessTable>> CommandAccessTable::build(
    std::map<std::string, std::vector<SeedEntry>> seed, PermissionLookup permissions) {
  auto table = std::make_unique<CommandAccessTable>();
  table->permissions_ = std::move(permissions);
  for (auto& [command, entries] : seed) {
    // Creates the key even when the seed lists no entries. Such a command counts in command_count,
    // yet check_call refuses it.
    auto& list = table->allowed_[command];
    for (const auto& s : entries) {
      auto entry = compile(s);
      if (!entry) return fail(fmt::format("command `{}`: {}", command, entry.error()));
      list.push_back(std::move(*entry));
    }
  }
  return table;
}

Result<std::vector<CommandAccessEntry>> CommandAccessTable::check_call(
    std::string_view command, std::string_view window, std::string_view webview,
    const PageOrigin& origin) const {
  std::lock_guard lock(mutex_);
  auto it = allowed_.find(command);
  if (it == allowed_.end()) return fail(not_allowed_text(command));
  // The entries are copied out because the caller uses them after the lock is released, when
  // append_capability may already be growing the same list.
  std::vector<CommandAccessEntry> kept;
  for (const auto& entry : it->second) {
    if (applies(entry, window, webview, origin)) kept.push_back(entry);
  }
  // An unknown command and a known one without a fitting entry get the same refusal text.
  if (kept.empty()) return fail(not_allowed_text(command));
  return kept;
}

// Everything that can be refused is done before the table is touched: patterns are compiled and
// permissions looked up first, and the additions are inserted at the end. A local capability with
// two remote patterns adds three entries to each command of its permissions.
Status CommandAccessTable::append_capability(const CapabilitySpec& capability) {
  auto windows = capability.windows, webviews = capability.webviews;
  std::sort(windows.begin(), windows.end());
  std::sort(webviews.begin(), webviews.end());
  std::vector<SeedEntry> contexts;
  if (capability.local) contexts.push_back(SeedEntry{true, "", windows, webviews});
  for (const auto& pattern : capability.remote)
    contexts.push_back(SeedEntry{false, pattern, windows, webviews});
  std::vector<CommandAccessEntry> compiled;
  for (const auto& c : contexts) {
    auto entry = compile(c);
    if (!entry)
      return fail(fmt::format("capability `{}`: {}", capability.identifier, entry.error()));
    compiled.push_back(std::move(*entry));
  }
  std::vector<std::pair<std::string, std::vector<CommandAccessEntry>>> additions;
  for (const auto& permission : capability.permissions) {
    // A table built without a lookup knows no permission, so a capability that names one fails
    // here.
    auto commands = permissions_ ? permissions_(permission) : std::nullopt;
    if (!commands)
      return fail(fmt::format("capability `{}`: unknown permission `{}`", capability.identifier,
                              permission));
    for (const auto& command : *commands) additions.emplace_back(command, compiled);
  }
  // One lock spans all insertions, so check_call sees either none of the capability's entries or
  // all of them.
  std::lock_guard lock(mutex_);
  for (auto& [command, entries] : additions) {
    auto& list = allowed_[command];
    list.insert(list.end(), entries.begin(), entries.end());
  }
  return ok();
}

std::size_t CommandAccessTable::command_count() const {
  std::lock_guard lock(mutex_);
  return allowed_.size();
}

std::size_t CommandAccessTable::entry_count(std::string_view command) const {
  std::lock_guard lock(mutex_);
  auto it = allowed_.find(command);
  return it == allowed_.end() ? 0 : it->second.size();
}

std::optional<PageOrigin> PageClassifier::classify(std::string_view page_url) const {
  auto parsed = url::Url::parse(page_url);
  // An empty answer means the URL did not parse, which the caller must tell apart from a remote
  // origin.
  if (!parsed) return std::nullopt;
  if (parsed->scheme() == "vessa" && parsed->hostname() == "localhost")
    return PageOrigin::make_local();
  for (const auto& scheme : schemes_) {
    if (parsed->scheme() == scheme) return PageOrigin::make_local();
  }
  return PageOrigin::make_remote(std::move(*parsed));
}

}  // namespace vessa::framework
