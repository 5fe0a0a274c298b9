/*
 * Assembles the application context from the compiled-in configuration tables. The version text,
 * the plug-in JSON and the access table can each fail, so they are built first and the context is
 * filled in only when all three have succeeded. The framework part receives copies of the
 * identity, policy, schemes and event names, while package data, icon, plug-in configuration and
 * page scripts sit beside it.
 */
#include "app_config/context.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app_config/app_config.hpp"
#include "app_config/page_events.hpp"
#include "base/json.hpp"

namespace vessa::app_config {
namespace {

bool identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Empty text is not a number, although the loop finds nothing wrong with it.
bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}

Result<uint64_t> version_number(std::string_view part, std::string_view what) {
  if (!all_digits(part)) return fail(fmt::format("the {} version is not a number", what));
  // A lone "0" is valid, "01" is not.
  if (part.size() > 1 && part[0] == '0')
    return fail(fmt::format("the {} version has a leading zero", what));
  uint64_t value = 0;
  for (char c : part) {
    auto digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so the value cannot wrap. With 1844674407370955161 so far, a next
    // digit 5 gives exactly UINT64_MAX and passes; a 6 lowers the limit to 1844674407370955160 and
    // is refused.
    if (value > (UINT64_MAX - digit) / 10)
      return fail(fmt::format("the {} version is too large", what));
    value = value * 10 + digit;
  }
  return value;
}

// Walks the identifiers from dot to dot. A trailing dot, as in "rc.", leaves empty text for the
// next round, which is refused as an empty identifier. The leading-zero rule covers only all-digit
// pre-release identifiers: "rc.01" fails there, while "0a" passes, and so does "01" as build text.
Status dotted_identifiers(std::string_view text, bool pre_release) {
  std::string_view what = pre_release ? "pre-release" : "build";
  while (true) {
    auto dot = text.find('.');
    std::string_view id = text.substr(0, dot);
    if (id.empty()) return fail(fmt::format("an empty {} identifier", what));
    for (char c : id)
      if (!identifier_char(c)) return fail(fmt::format("an invalid {} identifier", what));
    if (pre_release && all_digits(id) && id.size() > 1 && id[0] == '0')
      return fail("a numeric pre-release identifier has a leading zero");
    if (dot == std::string_view::npos) return ok();
    text.remove_prefix(dot + 1);
  }
}

}  // namespace

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  std::string_view rest = text;
  // The build text comes off first because it may contain dashes itself: in "1.2.3+exp-1" the dash
  // belongs to the build and must not start a pre-release.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    version.build = std::string(rest.substr(plus + 1));
    if (auto valid = dotted_identifiers(version.build, false); !valid) return fail(valid.error());
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    version.pre_release = std::string(rest.substr(dash + 1));
    if (auto valid = dotted_identifiers(version.pre_release, true); !valid)
      return fail(valid.error());
    rest = rest.substr(0, dash);
  }
  uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
  const char* names[] = {"major", "minor", "patch"};
  for (size_t i = 0; i < 3; ++i) {
    auto dot = rest.find('.');
    if ((i < 2) == (dot == std::string_view::npos))
      return fail("a version is three numbers joined by dots");
    auto number = version_number(rest.substr(0, dot), names[i]);
    if (!number) return fail(number.error());
    *parts[i] = *number;
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  return version;
}

// Copies the constant tables into owned strings, as the seed is handed over to the framework's
// table. Lists that share a command key would have their entries appended under that one key.
Result<std::unique_ptr<framework::CommandAccessTable>> make_access_table() {
  std::map<std::string, std::vector<framework::CommandAccessTable::SeedEntry>> seed;
  for (const auto& list : access_table()) {
    auto& entries = seed[std::string(list.command)];
    for (const auto& e : list.entries) {
      entries.push_back({e.local,
                         std::string(e.url_pattern),
                         {e.windows.begin(), e.windows.end()},
                         {e.webviews.begin(), e.webviews.end()}});
    }
  }
  return framework::CommandAccessTable::build(
      std::move(seed), [](std::string_view id) -> std::optional<std::vector<std::string>> {
        const Permission* p = find_permission(id);
        // No value means an unknown identifier, which stays distinct from a known permission that
        // allows no commands.
        if (!p) return std::nullopt;
        return std::vector<std::string>(p->commands.begin(), p->commands.end());
      });
}

// Takes the version as text so that a caller can build the context with one other than the
// compiled identity's. The checks run in order (version, plug-in configuration, access table), and
// the first failure is the one reported.
Result<ApplicationContext> make_application_context_with_version(std::string_view version_text) {
  auto id = identity();
  auto version = parse_semantic_version(version_text);
  if (!version)
    return fail(fmt::format("the application context cannot be built: version \"{}\": {}",
                            version_text, version.error()));
  auto plugin_config = base::json::parse_strict(plugin_config_json());
  if (!plugin_config)
    return fail(fmt::format("the application context cannot be built: plug-in configuration: {}",
                            plugin_config.error()));
  auto table = make_access_table();
  if (!table) return fail(table.error());

  ApplicationContext context;
  context.framework.product_name = std::string(id.product_name);
  // The framework keeps the text as given, including any pre-release and build parts; the parsed
  // form goes into the package record below.
  context.framework.version = std::string(version_text);
  context.framework.identifier = std::string(id.identifier);
  context.framework.policy = std::string(applied_policy());
  context.framework.assets = pages();
  context.framework.access_table = std::move(*table);
  for (auto s : registered_schemes()) context.framework.registered_schemes.emplace_back(s);
  // The shell ships as a macOS application bundle.
  context.framework.bundle_type = "app";
  // Each raised name lands in exactly one of two lists: names also found in
  // kRaisedPageEventFamilies go to the families, the rest to the plain events. A name listed only
  // among the families is not picked up here.
  for (auto name : kRaisedPageEvents) {
    const bool family = std::find(kRaisedPageEventFamilies.begin(), kRaisedPageEventFamilies.end(),
                                  name) != kRaisedPageEventFamilies.end();
    (family ? context.framework.raised_event_families : context.framework.raised_events)
        .emplace_back(name);
  }
  // The configuration's package record: its "name" is the product name, its "package_name" the
  // name the build's package goes by.
  context.package =
      PackageInfo{std::string(id.package_name), std::move(*version), std::string(id.authors),
                  std::string(id.description), std::string(id.crate_name)};
  context.default_window_icon = default_window_icon();
  context.plugin_config = std::move(*plugin_config);
  // The framework's own page script goes in first, ahead of the plug-in scripts, which keep their
  // table order.
  context.page_scripts.push_back({"core", framework::App::page_interface_script()});
  for (const auto& script : plugin_page_scripts())
    context.page_scripts.push_back({std::string(script.plugin), std::string(script.source)});
  return context;
}

Result<ApplicationContext> make_application_context() {
  return make_application_context_with_version(identity().version);
}

// Gives only the framework part; the package record, icon, plug-in configuration and page scripts
// are dropped with the local context. The explicit move is needed because a member of a local is
// not moved on return by itself.
Result<framework::Context> make_context() {
  auto context = make_application_context();
  if (!context) return fail(context.error());
  return std::move(context->framework);
}

}  // namespace vessa::app_config
