#pragma once

// The application configuration of config/, turned into constants when the shell is built. The
// generator (src/app_config/gen) reads config/*.json, expands the capabilities into the command
// access table, checks the fixed counts, and writes the tables below; nothing here is read from
// disk at run time.

#include <cstdint>
#include <span>
#include <string_view>

namespace vessa::app_config {

// One command the dispatcher knows, from config/commands.json. `json` is the whole record as
// written there (compact, keys sorted), so per-command fields added to the configuration reach the
// program without a change of this header; `mode` and `permissions` are read out for convenience.
struct CommandRecord {
  std::string_view name;
  std::string_view mode;  // "dispatcher", "sync", "async" or "async-blocking"
  std::span<const std::string_view> permissions;
  std::string_view json;
};

// One entry of the access table: a local entry or a remote one with its URL pattern text.
struct AccessEntry {
  bool local = false;
  std::string_view url_pattern;                // empty for a local entry
  std::span<const std::string_view> windows;   // sorted ascending
  std::span<const std::string_view> webviews;  // sorted ascending
};

struct AccessList {
  std::string_view command;  // table key: an application command or "plugin:<plugin>|<command>"
  std::span<const AccessEntry> entries;
};

// A permission or permission set and the table keys it allows, expanded through sets.
struct Permission {
  std::string_view identifier;  // "allow-desktop-bridge", "core:default", ...
  std::span<const std::string_view> commands;
};

struct Capability {
  std::string_view identifier;
  std::string_view description;
  bool inline_definition = false;
  bool local = false;
  std::span<const std::string_view> remote;  // URL pattern texts, front host filled in
  std::span<const std::string_view> windows;
  std::span<const std::string_view> webviews;
  std::span<const std::string_view> permissions;
};

struct Identity {
  std::string_view product_name;
  std::string_view version;
  std::string_view identifier;
  std::string_view package_name;
  std::string_view authors;
  std::string_view description;
  std::string_view crate_name;  // "kestro-vessa"
};

// The 129 commands, in ascending byte order of their names.
std::span<const CommandRecord> commands();
// Exact, byte-for-byte lookup; nullptr for a name the dispatcher does not know.
const CommandRecord* find_command(std::string_view name);

// The compiled command access table, keys in ascending byte order.
std::span<const AccessList> access_table();
// Application and framework permissions, for expanding capabilities added at run time.
std::span<const Permission> permissions();
const Permission* find_permission(std::string_view identifier);
// The twelve capabilities, in configuration order.
std::span<const Capability> capabilities();

Identity identity();
// The plug-in configuration object, compact JSON.
std::string_view plugin_config_json();
// The URL schemes the application registers with its web views ("kestro-local-front").
std::span<const std::string_view> registered_schemes();

// Content security policies, each one whole text ("directive source source; directive ...").
std::string_view release_policy();
std::string_view development_policy();
// The one this build applies to its built-in pages: the development policy in a debug build.
std::string_view applied_policy();

// The production and staging front hosts the build was configured with.
std::string_view production_front_host();
std::string_view staging_front_host();

}  // namespace vessa::app_config
