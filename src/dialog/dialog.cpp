/*
 * Turns a page's request for an open panel into a checked answer. The JSON options are first read
 * into plain structs, in object or array form, then held against the limits, which also yields the
 * panel's mode. The panel runs in a blocking job, and its picks are converted to paths, counted
 * and required to be absolute before the JSON answer is built. Each stage hands its first error
 * text back unchanged or with a field prefix, so a request that fails a check opens no panel. The
 * calls share no mutable state here.
 */
#include "dialog/dialog.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "base/utf8.hpp"
#include "command_table/args.hpp"
#include "url/url.hpp"

namespace vessa::dialog {
namespace {

namespace bj = base::json;
namespace ct = command_table;
namespace cmd = command_table::cmd;
using nlohmann::json;

constexpr std::size_t kMaxFilters = 32;
// Lengths here are in bytes, since they are compared with std::string::size(): a name of 100
// two-byte characters is 200 bytes and is refused.
constexpr std::size_t kMaxFilterName = 128;
constexpr std::size_t kMaxExtensions = 32;
constexpr std::size_t kMaxExtension = 32;
constexpr std::size_t kMaxPicks = 100;

constexpr const char* kInvalidFilter = "showOpenDialog contains an invalid filter";
constexpr const char* kInvalidExtension = "showOpenDialog contains an invalid extension";

Result<std::vector<std::string>> read_texts(const json& value) {
  return bj::read_as<std::vector<std::string>>(value);
}

// [a, b] with `wanted` elements at most and `least` at least.
Status check_length(const json& array, std::size_t least, std::size_t wanted,
                    std::string_view record) {
  if (array.size() > wanted) {
    return fail(fmt::format("invalid length {}, expected fewer elements in array", array.size()));
  }
  if (array.size() < least) {
    return fail(fmt::format("invalid length {}, expected {} with {} elements", array.size(), record,
                            wanted));
  }
  return ok();
}

// Checks form alone: an empty name or an odd extension passes here and is judged later by
// check_filter. Both members are required in either form, so the array must have exactly two
// elements.
Result<OpenDialogFilter> read_filter(const json& value) {
  constexpr std::string_view kRecord = "struct OpenDialogFilter";
  OpenDialogFilter filter;
  if (value.is_array()) {
    if (auto s = check_length(value, 2, 2, kRecord); !s) return fail(s.error());
    auto name = bj::read_as<std::string>(value[0]);
    if (!name) return fail(name.error());
    auto extensions = read_texts(value[1]);
    if (!extensions) return fail(extensions.error());
    return OpenDialogFilter{std::move(*name), std::move(*extensions)};
  }
  bj::RecordReader reader(value, std::string(kRecord));
  // A value the record reader does not accept ends here, before a field is asked for.
  if (auto s = reader.status(); !s) return fail(s.error());
  auto name = reader.required<std::string>("name");
  if (!name) return fail(name.error());
  auto extensions = reader.required<std::vector<std::string>>("extensions");
  if (!extensions) return fail(extensions.error());
  return OpenDialogFilter{std::move(*name), std::move(*extensions)};
}

// Null counts as no filters, the same as an absent key. One malformed filter fails the whole list;
// none is dropped silently.
Result<std::vector<OpenDialogFilter>> read_filters(const json& value) {
  if (value.is_null()) return std::vector<OpenDialogFilter>{};
  if (!value.is_array()) return fail(bj::invalid_type(value, "a sequence"));
  std::vector<OpenDialogFilter> filters;
  for (const auto& item : value) {
    auto filter = read_filter(item);
    if (!filter) return fail(filter.error());
    filters.push_back(std::move(*filter));
  }
  return filters;
}

// Null reads as an empty list. The words themselves are compared with the supported ones in
// validate_options.
Result<std::vector<std::string>> read_properties(const json& value) {
  if (value.is_null()) return std::vector<std::string>{};
  return read_texts(value);
}

// Dots and wildcards are outside this set, so "png" passes while ".png", "*" and "tar.gz" are
// refused. The ranges are spelled out to keep the test independent of the locale and of negative
// char values.
bool extension_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

Status check_filter(const OpenDialogFilter& filter) {
  // The length is taken from the name as sent, before show_blocking trims it, so surrounding
  // blanks count towards the limit. A filter without extensions is refused as well.
  if (filter.name.size() > kMaxFilterName || base::strings::is_blank(filter.name) ||
      filter.extensions.empty() || filter.extensions.size() > kMaxExtensions) {
    return fail(kInvalidFilter);
  }
  for (const auto& extension : filter.extensions) {
    if (extension.empty() || extension.size() > kMaxExtension ||
        !std::all_of(extension.begin(), extension.end(), extension_byte)) {
      return fail(kInvalidExtension);
    }
  }
  return ok();
}

// Decodes in a single pass, so decoded text is not decoded again: "%2F" becomes 2 * 16 + 15 = 47,
// a slash, while "%2541" becomes "%41". An incomplete or non-hex escape, such as the end of
// "100%", stays as written. The result may hold any byte, NUL included, which the caller has to
// check.
std::string percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && base::hex_value(text[i + 1]) >= 0 &&
        base::hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(base::hex_value(text[i + 1]) * 16 + base::hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

Result<OpenDialogOptions> read_options(const json& value) {
  constexpr std::string_view kRecord = "struct OpenDialogOptions";
  OpenDialogOptions options;
  if (value.is_array()) {
    // With a minimum of 0, [] is valid and leaves both lists empty, and [filters] leaves just the
    // properties empty.
    if (auto s = check_length(value, 0, 2, kRecord); !s) return fail(s.error());
    if (!value.empty()) {
      auto filters = read_filters(value[0]);
      if (!filters) return fail(filters.error());
      options.filters = std::move(*filters);
    }
    if (value.size() > 1) {
      auto properties = read_properties(value[1]);
      if (!properties) return fail(properties.error());
      options.properties = std::move(*properties);
    }
    return options;
  }
  bj::RecordReader reader(value, std::string(kRecord));
  if (auto s = reader.status(); !s) return fail(s.error());
  // An absent key leaves the default empty list. Errors get the field's name in front here, which
  // the array form does not do.
  if (const json* filters = reader.find("filters")) {
    auto read = read_filters(*filters);
    if (!read) return fail(fmt::format("field `filters`: {}", read.error()));
    options.filters = std::move(*read);
  }
  if (const json* properties = reader.find("properties")) {
    auto read = read_properties(*properties);
    if (!read) return fail(fmt::format("field `properties`: {}", read.error()));
    options.properties = std::move(*read);
  }
  return options;
}

Status refuse_duplicate_keys(std::string_view text) {
  // The parsed value is dropped: this pass exists for its error, as the options themselves were
  // read elsewhere.
  auto parsed = bj::parse_strict(text, {.refuse_duplicate_keys = true});
  if (!parsed) return fail(parsed.error());
  return ok();
}

Result<OpenDialogMode> validate_options(const OpenDialogOptions& options) {
  // The message spells out the number, so it has to change together with kMaxFilters.
  if (options.filters.size() > kMaxFilters) {
    return fail("showOpenDialog accepts at most 32 filters");
  }
  for (const auto& filter : options.filters) {
    if (auto s = check_filter(filter); !s) return fail(s.error());
  }
  OpenDialogMode mode;
  bool files = false;
  for (const auto& property : options.properties) {
    // Choosing files is already the default mode, so this word is remembered just for the conflict
    // test below. Repeating a property has no further effect.
    if (property == "openFile") {
      files = true;
    } else if (property == "openDirectory") {
      mode.directory = true;
    } else if (property == "multiSelections") {
      mode.multiple = true;
    } else {
      return fail(fmt::format("showOpenDialog property {} is not supported", property));
    }
  }
  // Tested after the loop so that the order of the two words does not matter.
  if (files && mode.directory) {
    return fail("showOpenDialog cannot select files and directories together");
  }
  return mode;
}

namespace {

// A scheme and its colon: a letter, then letters, digits, "+", "-" or "." up to the ":".
bool starts_with_url_scheme(std::string_view item) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (item.empty() || !letter(item[0])) return false;
  for (std::size_t i = 1; i < item.size(); ++i) {
    const char c = item[i];
    if (c == ':') return true;
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

}  // namespace

// Sorts an item into three cases: a "file:" URL in any letter case is parsed, another scheme is
// refused, and the rest is taken as a path without decoding, so a "%20" in a plain path stays. A
// relative name passes here and is refused later by validate_paths.
Result<std::filesystem::path> picked_path(const std::string& item) {
  if (item.size() < 5 || !base::ascii_iequals(std::string_view(item).substr(0, 5), "file:")) {
    // A URL of another scheme (a panel may hand out a remote file's URL) names no path here.
    if (starts_with_url_scheme(item)) return fail("URL is not a valid path");
    return std::filesystem::path(item);
  }
  auto parsed = url::Url::parse(item);
  if (!parsed || parsed->scheme_view() != "file" ||
      (!parsed->hostname_view().empty() && parsed->hostname_view() != "localhost")) {
    return fail("URL is not a valid path");
  }
  // Decoding comes before the checks below because "%00" turns into a NUL byte only here.
  std::string path = percent_decoded(parsed->pathname_view());
  // A path never holds a NUL byte: the system would cut it there.
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) {
    return fail("URL is not a valid path");
  }
  return std::filesystem::path(path);
}

// One relative path fails the whole selection. The order of the picks is kept.
Result<std::vector<std::string>> validate_paths(const std::vector<std::filesystem::path>& paths) {
  std::vector<std::string> texts;
  texts.reserve(paths.size());
  for (const auto& path : paths) {
    if (!path.is_absolute()) return fail("showOpenDialog returned a non-absolute path");
    texts.push_back(base::utf8::to_valid(path.native()));
  }
  return texts;
}

Result<json> show_blocking(framework::App& app, const framework::CallingWindow& window,
                           const std::vector<OpenDialogFilter>& filters, OpenDialogMode mode) {
  framework::Dialogs* dialogs = app.services().dialogs;
  if (!dialogs) return fail("the dialog plug-in is not installed");
  framework::FileDialog panel;
  panel.directory = mode.directory;
  panel.multiple = mode.multiple;
  panel.parent = window.label;
  for (const auto& filter : filters) {
    // The name is trimmed for display; validate_options has already refused blank ones, so text
    // remains after trimming.
    panel.filters.emplace_back(std::string(base::strings::trim(filter.name)), filter.extensions);
  }
  std::vector<std::filesystem::path> paths;
  // Blocks until the user is done. One unusable item discards all picks instead of answering with
  // a partial list.
  for (const auto& item : dialogs->open(panel)) {
    auto path = picked_path(item);
    if (!path) return fail(path.error());
    paths.push_back(std::move(*path));
  }
  if (paths.size() > kMaxPicks) return fail("showOpenDialog returned too many selections");
  auto texts = validate_paths(paths);
  if (!texts) return fail(texts.error());
  json answer = json::object();
  // An empty selection is how cancelling shows. This must be read before the next line moves the
  // list away.
  answer["canceled"] = texts->empty();
  answer["filePaths"] = std::move(*texts);
  return answer;
}

// The options reader is registered first, and its failure ends the registration before the command
// is added. The handler then refuses in a fixed order: repeated keys, wrong window, broken limits,
// no application.
Status register_commands(command_table::Registry& registry, const Deps& deps) {
  if (auto s = registry.add_record_reader<ct::records::OpenDialogOptions>(
          [](const json& value) { return read_options(value); });
      !s)
    return s;
  using Open = cmd::show_open_dialog;
  return registry.add<Open>([deps](Open::Params p, const ct::Call<Open>& call) {
    // The argument reading refuses a key written twice; only the page's text shows one.
    if (auto text = call.member_text("options")) {
      if (auto unique = refuse_duplicate_keys(*text); !unique) {
        return ct::Outcome::failure(
            json(ct::invalid_args_error("options", Open::name, unique.error())));
      }
    }
    if (p.window.label != "main") {
      return ct::Outcome::failure(json("file dialogs are restricted to the main window"));
    }
    const OpenDialogOptions& options = p.options.get();
    auto mode = validate_options(options);
    if (!mode) return ct::Outcome::failure(json(mode.error()));
    // Asked for at each call, not at registration, so the application may start to exist later.
    framework::App* app = deps.app ? deps.app() : nullptr;
    if (!app) return ct::Outcome::failure(json("the application is not running"));
    // The job gets its own copies of the window, filters and mode, so it does not depend on the
    // handler's arguments. The application is held by plain pointer and must outlive the job.
    return call.blocking([app, window = p.window, filters = options.filters, mode = *mode] {
      auto answer = show_blocking(*app, window, filters, mode);
      if (!answer) return ct::Outcome::failure(json(answer.error()));
      return ct::Outcome::value(std::move(*answer));
    });
  });
}

}  // namespace vessa::dialog
