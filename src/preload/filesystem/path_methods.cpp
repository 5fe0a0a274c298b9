/*
 * Answers the path calls by working on text: nothing here looks at the disk. path_command picks
 * the method by name, and dirname and basename both cut their argument with split, then dirname
 * puts the pieces back together with join_components. join goes through std::filesystem::path and
 * the shared normalizer instead.
 */
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "preload/args/args.hpp"
#include "preload/filesystem/filesystem.hpp"
#include "preload/paths/paths.hpp"

namespace vessa::preload::filesystem {

namespace {

// A path's components the way the page's older path library saw them: the root, then the names
// between separators; repeated separators and "." after the first component vanish.
struct Components {
  bool rooted = false;
  std::vector<std::string> names;
};

// A leading "/" sets the root flag and is not kept as a name: "/a//b/" gives rooted with a and b,
// while "./a" keeps its opening "." as a name.
Components split(std::string_view text) {
  Components out;
  out.rooted = !text.empty() && text.front() == '/';
  std::size_t start = 0;
  // The bound includes the end of the text, so an empty text or a trailing slash yields one last
  // empty part, which is dropped.
  while (start <= text.size()) {
    std::size_t slash = text.find('/', start);
    std::string_view part =
        text.substr(start, slash == std::string_view::npos ? text.npos : slash - start);
    bool first = out.names.empty() && !out.rooted && start == 0;
    if (!part.empty() && (part != "." || first)) out.names.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

std::string join_components(bool rooted, const std::vector<std::string>& names, std::size_t count) {
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += '/';
    out += names[i];
  }
  return out;
}

}  // namespace

Result<nlohmann::json> path_command(std::string_view method, const nlohmann::json& args) {
  if (method == "join") {
    if (!args.is_array()) return fail(std::string("path.join expects an array"));
    std::filesystem::path joined;
    for (const auto& segment : args) {
      if (!segment.is_string()) return fail(std::string("path.join segments must be strings"));
      // An absolute segment replaces what was joined before it, so "/a" then "/b" gives "/b".
      joined /= segment.get<std::string>();
    }
    return base::utf8::to_valid(paths::normalize_path(joined).string());
  }
  if (method == "dirname" || method == "basename") {
    auto text = preload::string_arg(args, 0, "path");
    if (!text) return fail(text.error());
    Components parts = split(*text);
    // "/a/b" gives "/a", "/a" gives "/", and a bare "a" gives an empty text.
    if (method == "dirname") {
      if (parts.names.empty()) return std::string();
      return join_components(parts.rooted, parts.names, parts.names.size() - 1);
    }
    if (parts.names.empty()) return std::string();
    std::string name = parts.names.back();
    if (name == ".." || name == ".") return std::string();
    if (auto suffix = preload::optional_string_arg(args, 1, "suffix")) {
      // The size test keeps the subtraction from wrapping. "notes.txt" with ".txt" gives "notes";
      // a suffix equal to the whole name leaves nothing.
      if (name.size() >= suffix->size() &&
          name.compare(name.size() - suffix->size(), suffix->size(), *suffix) == 0) {
        name.resize(name.size() - suffix->size());
      }
    }
    return name;
  }
  return fail(fmt::format("node-path.{} is not allowlisted", method));
}

}  // namespace vessa::preload::filesystem
