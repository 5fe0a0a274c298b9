// The path queries (plugin:path|…): string functions over the page's paths, and the directories
// the application keeps. Nothing on disk is read or made.
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "framework/app.hpp"
#include "framework/query_commands.hpp"

namespace vessa::framework {

std::string unknown_path_text() {
  return "unknown path";
}

// The texts name the argument and the command in backticks: key `path` of command
// `plugin:path|dirname` gives "invalid args `path` for command `plugin:path|dirname`: missing
// required key".
std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view why) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, why);
}

std::string args_not_object_text(std::string_view command) {
  return fmt::format("invalid args for command `{}`: expected an object", command);
}

namespace paths {

namespace {

// Empty pieces are dropped, so "/a//b/" gives "a" and "b" and both "" and "/" give nothing. The
// views point into `path`, whose characters must outlive the result.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t next = path.find('/', at);
    if (next == std::string_view::npos) next = path.size();
    if (next > at) out.push_back(path.substr(at, next - at));
    at = next + 1;
  }
  return out;
}

// The path without the "/" it ends with (the root stays "/").
std::string_view without_trailing(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

// Trailing slashes do not count: "/a/b//" gives "b". The root and the empty path have no last
// segment and give an empty view. The result points into the argument.
std::string_view last_segment(std::string_view path) {
  path = without_trailing(path);
  if (path == "/") return {};
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Works on the text alone, so a symbolic link before ".." is not followed. "/a/./b/../c/" becomes
// "/a/c/": whether the path starts and ends with "/" is noted first, because splitting into
// segments loses both.
std::string normalize(std::string_view path) {
  if (path.empty()) return ".";
  const bool absolute = path.front() == '/';
  const bool trailing = path.back() == '/';
  std::vector<std::string_view> kept;
  for (auto segment : segments(path)) {
    if (segment == ".") continue;
    if (segment == "..") {
      // A ".." removes the segment before it unless that one is itself a kept "..": "a/../../b"
      // becomes "../b". At the root there is nothing to climb to, so "/../a" becomes "/a".
      if (!kept.empty() && kept.back() != "..")
        kept.pop_back();
      else if (!absolute)
        kept.push_back(segment);  // a relative path may climb above its start
      continue;
    }
    kept.push_back(segment);
  }
  std::string out;
  for (auto segment : kept) {
    if (!out.empty()) out += '/';
    out += segment;
  }
  // A relative path whose segments cancel out still has to name a place: "a/.." gives "." and
  // "a/../" gives "./".
  if (out.empty() && !absolute) return trailing ? "./" : ".";
  // The test for an empty `out` keeps the root at one slash; without it "/" would come back as
  // "//".
  if (!out.empty() && trailing) out += '/';
  return absolute ? "/" + out : out;
}

// Only the first non-empty part can make the result absolute. A later leading slash is just a
// doubled separator that `normalize` folds: {"/a", "/b"} gives "/a/b". With no parts, or only
// empty ones, the result is ".".
std::string join(const std::vector<std::string>& parts) {
  std::string joined;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return normalize(joined);
}

// Walks from the last part to the first and stops at the first absolute one, so {"/a", "b", "/c",
// "d"} gives "/c/d" and ignores "/a" and "b". Unlike `join`, a later absolute part replaces what
// precedes it, and a trailing slash is removed.
std::string resolve(const std::vector<std::string>& parts, std::string_view base) {
  std::string resolved;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (it->empty()) continue;
    std::string longer = *it;
    if (!resolved.empty()) {
      longer += '/';
      longer += resolved;
    }
    resolved = std::move(longer);
    if (it->front() == '/') break;
  }
  // No part was absolute, so `base` goes in front; with nothing to resolve, `base` is the whole
  // answer. The result is absolute only if `base` is, which the calling command checks beforehand.
  if (resolved.empty() || resolved.front() != '/')
    resolved = resolved.empty() ? std::string(base) : std::string(base) + "/" + resolved;
  // `without_trailing` returns a view into the temporary string from `normalize`. The copy has to
  // be made in this same expression, since the temporary is gone after it.
  return std::string(without_trailing(normalize(resolved)));
}

// Cuts the text at the last slash without normalizing: "/a/b/" gives "/a", "a//b" gives "a", and
// "a/./b" gives "a/.". A path with no slash gives ".".
std::string dirname(std::string_view path) {
  path = without_trailing(path);
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  auto parent = without_trailing(path.substr(0, slash));
  while (!parent.empty() && parent.back() == '/') parent.remove_suffix(1);
  // An empty parent here means that only slashes stood before the last segment, as in "/a" or
  // "//a", so the parent is the root. "/" itself also ends up here.
  return parent.empty() ? "/" : std::string(parent);
}

// `ext` is compared as plain text and needs no leading dot. It is removed only from a longer name:
// "b.txt" with ".txt" gives "b", while a file called ".txt" keeps its whole name.
std::string basename(std::string_view path, std::string_view ext) {
  auto last = last_segment(path);
  if (!ext.empty() && last.size() > ext.size() && last.substr(last.size() - ext.size()) == ext)
    last.remove_suffix(ext.size());
  return std::string(last);
}

// Looks only at the last segment, so the dot in "a.b/c" does not count. "a.tar.gz" gives ".gz" and
// "a." gives ".". A name whose only dot is its first character, such as ".profile", has no
// extension; ".." needs its own test because its last dot is at index 1.
std::string extname(std::string_view path) {
  auto last = last_segment(path);
  auto dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || last == "..") return {};
  return std::string(last.substr(dot));
}

bool is_absolute(std::string_view path) {
  return !path.empty() && path.front() == '/';
}

}  // namespace paths

namespace {

void refuse_path_call(Responder& responder, std::string text) {
  responder.answer(tl::unexpected(nlohmann::json(std::move(text))));
}

// One path the page handed over: a string of at most kMaxPathBytes without a NUL.
Status check_path(std::string_view command, std::string_view key, const nlohmann::json& value) {
  // The type check comes first because `get_ref` on a value that is not a string would throw.
  if (!value.is_string()) return fail(invalid_args_text(command, key, "expected a string"));
  const auto& text = value.get_ref<const std::string&>();
  if (text.find('\0') != std::string::npos)
    return fail(invalid_args_text(command, key, "a path cannot hold a NUL byte"));
  // The limit counts bytes, not characters, so non-ASCII text reaches it sooner. A path of exactly
  // kMaxPathBytes passes.
  if (text.size() > kMaxPathBytes)
    return fail(
        invalid_args_text(command, key, fmt::format("a path is at most {} bytes", kMaxPathBytes)));
  return ok();
}

// The string member `key` of the call's arguments; none when it is absent (or null) and
// `optional`.
Result<std::optional<std::string>> path_arg(const CommandCall& call, std::string_view key,
                                            bool optional = false) {
  // Without this check `find` on a value that is not an object would just find nothing, and the
  // page would be told of a missing key instead of the wrong shape.
  if (!call.args.is_object()) return fail(args_not_object_text(call.command));
  auto found = call.args.find(key);
  if (found == call.args.end() || found->is_null()) {
    // Success with an empty optional means "not given". With `optional` false a successful result
    // holds a string, which `with_path` relies on.
    if (optional) return std::optional<std::string>();
    return fail(invalid_args_text(call.command, key, "missing required key"));
  }
  if (auto checked = check_path(call.command, key, *found); !checked) return fail(checked.error());
  return std::optional<std::string>(found->get<std::string>());
}

// Takes all or nothing: the first bad item fails the whole call, and a null item is refused as not
// being a string. An empty array is accepted; `join` then answers "." and `resolve` the working
// directory.
Result<std::vector<std::string>> paths_arg(const CommandCall& call) {
  if (!call.args.is_object()) return fail(args_not_object_text(call.command));
  auto found = call.args.find("paths");
  if (found == call.args.end() || found->is_null())
    return fail(invalid_args_text(call.command, "paths", "missing required key"));
  if (!found->is_array())
    return fail(invalid_args_text(call.command, "paths", "expected an array of strings"));
  // The count is checked before anything is copied. Together with the per-path limit in
  // `check_path` it bounds the memory one call can take.
  if (found->size() > kMaxPathParts)
    return fail(
        invalid_args_text(call.command, "paths", fmt::format("at most {} paths", kMaxPathParts)));
  std::vector<std::string> out;
  for (const auto& item : *found) {
    if (auto checked = check_path(call.command, "paths", item); !checked)
      return fail(checked.error());
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Answers `fn` of the one required path argument.
template <typename Fn>
void with_path(const CommandCall& call, Responder& responder, Fn fn) {
  auto path = path_arg(call, "path");
  if (!path) return refuse_path_call(responder, path.error());
  // The first dereference opens the Result and the second the optional, which is set because
  // `path` was asked for as required. The answer has the JSON type of what `fn` returns, so
  // `is_absolute` answers a boolean and the others a string.
  responder.answer(nlohmann::json(fn(**path)));
}

}  // namespace

void QueryCommands::resolve_directory(App& app, const CommandCall& call, Responder& responder) {
  if (!call.args.is_object())
    return refuse_path_call(responder, args_not_object_text(call.command));
  auto number = call.args.find("directory");
  if (number == call.args.end() || number->is_null())
    return refuse_path_call(responder,
                            invalid_args_text(call.command, "directory", "missing required key"));
  // Integers only: a number written with a fraction or an exponent is no directory either.
  const bool whole = number->is_number_unsigned() || number->is_number_integer();
  // An unsigned number too big for the signed type turns negative here, so the `n < 1` test below
  // refuses it too. A value such as 1.0 is not stored as an integer and gets -1.
  const std::int64_t n = whole && number->is_number_integer() ? number->get<std::int64_t>() : -1;
  if (!whole || n < 1 || n > kLastBaseDirectory)
    return refuse_path_call(
        responder, invalid_args_text(call.command, "directory",
                                     fmt::format("expected a directory number from 1 to {}",
                                                 kLastBaseDirectory)));
  // Only absence or null counts as "not given"; a `path` of the wrong type is still refused.
  auto path = path_arg(call, "path", /*optional=*/true);
  if (!path) return refuse_path_call(responder, path.error());
  if (!app.directories_) return refuse_path_call(responder, unknown_path_text());
  // The range test above makes this cast valid; the number must be checked before it becomes a
  // BaseDirectory.
  auto directory = app.directories_(static_cast<BaseDirectory>(n));
  if (!directory) return refuse_path_call(responder, directory.error());
  // `paths::join` puts even a path with a leading slash below the directory: "/data" and "/x" give
  // "/data/x". Without a path, or with an empty one, the directory itself is answered in
  // normalized form.
  responder.answer(nlohmann::json(*path && !(*path)->empty() ? paths::join({*directory, **path})
                                                             : paths::normalize(*directory)));
}

void QueryCommands::resolve(App&, const CommandCall& call, Responder& responder) {
  auto parts = paths_arg(call);
  if (!parts) return refuse_path_call(responder, parts.error());
  std::error_code error;
  // The overload with an error code reports a failure, such as a deleted working directory,
  // instead of throwing. The directory is read anew for each call, so the same parts can resolve
  // differently after it changes.
  auto base = std::filesystem::current_path(error);
  if (error || !base.is_absolute()) return refuse_path_call(responder, unknown_path_text());
  responder.answer(nlohmann::json(paths::resolve(*parts, base.string())));
}

void QueryCommands::normalize(App&, const CommandCall& call, Responder& responder) {
  with_path(call, responder, [](const std::string& p) { return paths::normalize(p); });
}

void QueryCommands::join(App&, const CommandCall& call, Responder& responder) {
  auto parts = paths_arg(call);
  if (!parts) return refuse_path_call(responder, parts.error());
  responder.answer(nlohmann::json(paths::join(*parts)));
}

void QueryCommands::dirname(App&, const CommandCall& call, Responder& responder) {
  with_path(call, responder, [](const std::string& p) { return paths::dirname(p); });
}

void QueryCommands::extname(App&, const CommandCall& call, Responder& responder) {
  with_path(call, responder, [](const std::string& p) { return paths::extname(p); });
}

// `ext` is read first, so its error wins when both arguments are bad, and it passes the same NUL
// and length checks as a path. When it is absent the empty string is used, which removes nothing.
void QueryCommands::basename(App&, const CommandCall& call, Responder& responder) {
  auto ext = path_arg(call, "ext", /*optional=*/true);
  if (!ext) return refuse_path_call(responder, ext.error());
  with_path(call, responder,
            [&](const std::string& p) { return paths::basename(p, ext->value_or(std::string())); });
}

void QueryCommands::is_absolute(App&, const CommandCall& call, Responder& responder) {
  with_path(call, responder, [](const std::string& p) { return paths::is_absolute(p); });
}

}  // namespace vessa::framework
