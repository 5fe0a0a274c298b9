#pragma once

// The configuration handed to the framework: the compiled access table with its patterns
// compiled, and the rest of the application context.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_config/pages.hpp"
#include "base/result.hpp"
#include "framework/access.hpp"
#include "framework/app.hpp"

namespace vessa::app_config {

// A semantic version (semver.org 2.0.0): "2.4.0", "1.0.0-rc.1+build.5".
struct SemanticVersion {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::string pre_release;  // without its "-"
  std::string build;        // without its "+"
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

// Parses a semantic version; numbers without leading zeros that fit 64 bits, pre-release and
// build identifiers of ASCII letters, digits and "-", none empty, numeric pre-release identifiers
// without leading zeros.
Result<SemanticVersion> parse_semantic_version(std::string_view text);

// The package record the framework answers when asked for the application's name or version.
struct PackageInfo {
  std::string name;  // the product name
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct PageScript {
  std::string plugin;  // "core" for the framework's own page interface
  std::string source;
};

// The whole application context for the framework's builder.
struct ApplicationContext {
  framework::Context framework;
  PackageInfo package;
  Icon default_window_icon;
  nlohmann::json plugin_config;  // keyed by plug-in name
  // Injected into every page: the core page interface, then the plug-ins' in name order.
  std::vector<PageScript> page_scripts;
};

// The command access table of the build; run-time capabilities are expanded against the
// configured permissions. Fails only when a pattern of the configuration does not parse.
Result<std::unique_ptr<framework::CommandAccessTable>> make_access_table();

// Builds the context from the constants of the build. A value of the configuration that does not
// parse (the version, a pattern) stops it with the parse error; there is no partial context.
Result<ApplicationContext> make_application_context();
// The same with another version text, for the build's own checks.
Result<ApplicationContext> make_application_context_with_version(std::string_view version);

// The framework's part of `make_application_context()`.
Result<framework::Context> make_context();

}  // namespace vessa::app_config
