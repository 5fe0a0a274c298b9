// Build-time generator of the application configuration tables.
//
//   vessa-config-gen --config DIR --production-front-host HOST --staging-front-host HOST
//                    --out FILE.cpp [--expect NAME=COUNT ...]
//
// Reads DIR/app.json, DIR/commands.json, DIR/permissions.json and DIR/capabilities.json, expands
// the capabilities into the command access table and writes the C++ definitions behind
// app_config/app_config.hpp. Any inconsistency (unknown permission, duplicate command, a command
// no permission lists, a count that differs from --expect) fails the build with a message.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "literal.hpp"

using nlohmann::json;

namespace {

using vessa::app_config::gen::lit;

[[noreturn]] void die(const std::string& message) {
  std::cerr << "vessa-config-gen: " << message << "\n";
  std::exit(1);
}

json read_json(const std::string& path) {
  std::ifstream in(path);
  if (!in) die("cannot read " + path);
  try {
    return json::parse(in);
  } catch (const std::exception& e) {
    die(path + ": " + e.what());
  }
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

struct Entry {
  bool local = false;
  std::string pattern;
  std::vector<std::string> windows, webviews;
};

struct Capability {
  std::string identifier, description;
  bool inline_definition = false, local = false;
  std::vector<std::string> remote, windows, webviews, permissions;
};

std::vector<std::string> strings(const json& value, const std::string& where) {
  std::vector<std::string> out;
  if (value.is_null()) return out;
  if (!value.is_array()) die(where + " must be a list of texts");
  for (const auto& item : value) {
    if (!item.is_string()) die(where + " must be a list of texts");
    out.push_back(item.get<std::string>());
  }
  return out;
}

bool valid_command_name(const std::string& name) {
  if (name.size() < 5 || name.size() > 43) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

class Writer {
 public:
  // Emits a static array of texts and answers its name.
  std::string texts(const std::vector<std::string>& items) {
    std::string name = "t" + std::to_string(counter_++);
    if (items.empty()) {
      body_ << "constexpr std::span<const std::string_view> " << name << "{};\n";
      return name;
    }
    body_ << "constexpr std::string_view " << name << "_a[] = {";
    for (size_t i = 0; i < items.size(); ++i) body_ << (i ? ", " : "") << lit(items[i]);
    body_ << "};\nconstexpr std::span<const std::string_view> " << name << "{" << name << "_a};\n";
    return name;
  }
  std::ostringstream& body() { return body_; }

 private:
  std::ostringstream body_;
  int counter_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::string config_dir, out_path, production_host, staging_host;
  std::map<std::string, long> expected;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value after " + arg);
      return argv[++i];
    };
    if (arg == "--config")
      config_dir = next();
    else if (arg == "--out")
      out_path = next();
    else if (arg == "--production-front-host")
      production_host = next();
    else if (arg == "--staging-front-host")
      staging_host = next();
    else if (arg == "--expect") {
      std::string pair = next();
      auto eq = pair.find('=');
      if (eq == std::string::npos) die("--expect takes NAME=COUNT");
      expected[pair.substr(0, eq)] = std::stol(pair.substr(eq + 1));
    } else
      die("unknown argument " + arg);
  }
  if (config_dir.empty() || out_path.empty() || production_host.empty() || staging_host.empty()) {
    die("usage: --config DIR --production-front-host HOST --staging-front-host HOST --out FILE");
  }

  const json app = read_json(config_dir + "/app.json");
  const json commands_json = read_json(config_dir + "/commands.json");
  const json permissions_json = read_json(config_dir + "/permissions.json");
  const json capabilities_json = read_json(config_dir + "/capabilities.json");

  // Commands and the application permissions that allow them.
  std::vector<std::string> app_permission_ids =
      strings(permissions_json.at("application"), "application permissions");
  std::set<std::string> app_permission_set(app_permission_ids.begin(), app_permission_ids.end());
  if (app_permission_set.size() != app_permission_ids.size())
    die("duplicate application permission");
  std::map<std::string, std::vector<std::string>> allows;  // permission -> table keys, stored order
  for (const auto& id : app_permission_ids) allows[id];

  struct Command {
    std::string name, mode, json_text;
    std::vector<std::string> permissions;
  };
  std::map<std::string, Command> commands;
  if (!commands_json.is_array()) die("commands.json must be a list of records");
  for (const auto& record : commands_json) {
    if (!record.is_object() || !record.contains("name") || !record["name"].is_string()) {
      die("every command record needs a \"name\" text");
    }
    Command command;
    command.name = record["name"].get<std::string>();
    if (!valid_command_name(command.name))
      die("command name not of lower-case letters and '_', 5 to 43 bytes: " + command.name);
    if (commands.count(command.name)) die("command listed twice: " + command.name);
    command.mode = record.value("mode", std::string());
    static const std::set<std::string> modes = {"dispatcher", "sync", "async", "async-blocking"};
    if (!modes.count(command.mode)) die("command " + command.name + " has no valid \"mode\"");
    command.permissions =
        strings(record.value("permissions", json()), "permissions of " + command.name);
    if (command.permissions.empty())
      die("command " + command.name + " is allowed by no permission");
    for (const auto& permission : command.permissions) {
      if (!app_permission_set.count(permission))
        die("command " + command.name + " names unknown permission " + permission);
      allows[permission].push_back(command.name);
    }
    command.json_text = record.dump();
    commands.emplace(command.name, std::move(command));
  }

  // Framework permissions, with sets expanded into their members' commands.
  const json& framework = permissions_json.at("framework");
  std::function<std::vector<std::string>(const std::string&, int)> expand =
      [&](const std::string& id, int depth) {
        if (depth > 8) die("permission sets nest too deep at " + id);
        if (!framework.contains(id)) die("unknown framework permission " + id);
        const json& def = framework.at(id);
        std::vector<std::string> keys;
        if (def.contains("members")) {
          for (const auto& member : strings(def["members"], id)) {
            auto sub = expand(member, depth + 1);
            keys.insert(keys.end(), sub.begin(), sub.end());
          }
        } else {
          std::string plugin = def.at("plugin").get<std::string>();
          for (const auto& command : strings(def.at("commands"), id))
            keys.push_back("plugin:" + plugin + "|" + command);
        }
        return keys;
      };
  for (auto it = framework.begin(); it != framework.end(); ++it) {
    if (it.key() == "comment") continue;
    if (app_permission_set.count(it.key()))
      die("framework permission shadows an application one: " + it.key());
    allows[it.key()] = expand(it.key(), 0);
  }

  // Capabilities.
  std::vector<Capability> capabilities;
  std::set<std::string> capability_ids;
  for (const auto& c : capabilities_json.at("capabilities")) {
    Capability cap;
    cap.identifier = c.at("identifier").get<std::string>();
    if (!capability_ids.insert(cap.identifier).second)
      die("capability listed twice: " + cap.identifier);
    cap.description = c.value("description", std::string());
    cap.inline_definition = c.value("given_as", std::string("inline")) == "inline";
    cap.local = c.value("local", false);
    for (auto pattern : strings(c.value("remote", json()), cap.identifier + " remote")) {
      cap.remote.push_back(replace_all(pattern, "{production_front_host}", production_host));
    }
    cap.windows = strings(c.value("windows", json()), cap.identifier + " windows");
    cap.webviews = strings(c.value("webviews", json()), cap.identifier + " webviews");
    cap.permissions = strings(c.at("permissions"), cap.identifier + " permissions");
    for (const auto& p : cap.permissions) {
      if (!allows.count(p)) die("capability " + cap.identifier + " grants unknown permission " + p);
    }
    capabilities.push_back(std::move(cap));
  }

  // Expansion: capabilities in ascending identifier order, their permissions in listed order,
  // Local before the remote patterns; nothing merged.
  std::vector<const Capability*> sorted;
  for (const auto& cap : capabilities) sorted.push_back(&cap);
  std::sort(sorted.begin(), sorted.end(),
            [](auto* a, auto* b) { return a->identifier < b->identifier; });
  std::map<std::string, std::vector<Entry>> table;
  for (const Capability* cap : sorted) {
    auto windows = cap->windows, webviews = cap->webviews;
    std::sort(windows.begin(), windows.end());
    std::sort(webviews.begin(), webviews.end());
    std::vector<Entry> contexts;
    if (cap->local) contexts.push_back(Entry{true, "", windows, webviews});
    for (const auto& pattern : cap->remote)
      contexts.push_back(Entry{false, pattern, windows, webviews});
    for (const auto& permission : cap->permissions) {
      for (const auto& key : allows.at(permission)) {
        auto& list = table[key];
        list.insert(list.end(), contexts.begin(), contexts.end());
      }
    }
  }

  // Counts.
  std::map<std::string, long> counts;
  counts["commands"] = static_cast<long>(commands.size());
  counts["application_permissions"] = static_cast<long>(app_permission_ids.size());
  counts["capabilities"] = static_cast<long>(capabilities.size());
  long app_names = 0, app_entries = 0, framework_names = 0;
  for (const auto& [key, entries] : table) {
    if (key.rfind("plugin:", 0) == 0) {
      ++framework_names;
    } else {
      if (!commands.count(key))
        die("access table admits a command the dispatcher does not know: " + key);
      ++app_names;
      app_entries += static_cast<long>(entries.size());
    }
  }
  counts["table_application_commands"] = app_names;
  counts["table_application_entries"] = app_entries;
  counts["table_framework_commands"] = framework_names;
  counts["commands_without_entries"] = counts["commands"] - app_names;
  for (const auto& [name, want] : expected) {
    auto it = counts.find(name);
    if (it == counts.end()) die("unknown count " + name);
    if (it->second != want)
      die("count " + name + " is " + std::to_string(it->second) + ", expected " +
          std::to_string(want));
  }

  // Policies.
  auto policy = [&](const json& directives) {
    std::string text;
    for (const auto& directive : directives) {
      auto parts = strings(directive, "policy directive");
      if (parts.size() < 2) die("a policy directive needs a name and sources");
      if (!text.empty()) text += "; ";
      for (size_t i = 0; i < parts.size(); ++i) {
        std::string part =
            replace_all(parts[i], "{staging_front_origin}", "https://" + staging_host);
        part = replace_all(part, "{production_front_origin}", "https://" + production_host);
        text += (i ? " " : "") + part;
      }
    }
    return text;
  };

  Writer w;
  auto& out = w.body();
  out << "// Generated by vessa-config-gen from config/*.json. Do not edit.\n"
         "#include \"app_config/app_config.hpp\"\n\n#include <algorithm>\n\n"
         "namespace vessa::app_config {\nnamespace {\n\n";

  // Commands.
  std::vector<std::string> command_rows;
  for (const auto& [name, command] : commands) {
    std::string perms = w.texts(command.permissions);
    command_rows.push_back("{" + lit(name) + ", " + lit(command.mode) + ", " + perms + ", " +
                           lit(command.json_text) + "}");
  }
  out << "constexpr CommandRecord kCommands[] = {\n";
  for (const auto& row : command_rows) out << "    " << row << ",\n";
  out << "};\n\n";

  // Access table.
  std::vector<std::string> list_rows;
  int list_counter = 0;
  for (const auto& [key, entries] : table) {
    std::vector<std::string> rows;
    for (const auto& entry : entries) {
      std::string windows = w.texts(entry.windows), webviews = w.texts(entry.webviews);
      rows.push_back(std::string("{") + (entry.local ? "true" : "false") + ", " +
                     lit(entry.pattern) + ", " + windows + ", " + webviews + "}");
    }
    std::string name = "e" + std::to_string(list_counter++);
    out << "constexpr AccessEntry " << name << "[] = {\n";
    for (const auto& row : rows) out << "    " << row << ",\n";
    out << "};\n";
    list_rows.push_back("{" + lit(key) + ", " + name + "}");
  }
  out << "constexpr AccessList kTable[] = {\n";
  for (const auto& row : list_rows) out << "    " << row << ",\n";
  out << "};\n\n";

  // Permissions.
  std::vector<std::string> permission_rows;
  for (const auto& [id, keys] : allows)
    permission_rows.push_back("{" + lit(id) + ", " + w.texts(keys) + "}");
  out << "constexpr Permission kPermissions[] = {\n";
  for (const auto& row : permission_rows) out << "    " << row << ",\n";
  out << "};\n\n";

  // Capabilities.
  std::vector<std::string> capability_rows;
  for (const auto& cap : capabilities) {
    capability_rows.push_back("{" + lit(cap.identifier) + ", " + lit(cap.description) + ", " +
                              (cap.inline_definition ? "true" : "false") + ", " +
                              (cap.local ? "true" : "false") + ", " + w.texts(cap.remote) + ", " +
                              w.texts(cap.windows) + ", " + w.texts(cap.webviews) + ", " +
                              w.texts(cap.permissions) + "}");
  }
  out << "constexpr Capability kCapabilities[] = {\n";
  for (const auto& row : capability_rows) out << "    " << row << ",\n";
  out << "};\n\n";

  std::vector<std::string> schemes =
      strings(app.value("registered_schemes", json()), "registered_schemes");
  std::string scheme_array = w.texts(schemes);
  const json& package = app.at("package");
  out << "}  // namespace\n\n"
      << "std::span<const CommandRecord> commands() { return kCommands; }\n"
      << "const CommandRecord* find_command(std::string_view name) {\n"
         "  auto it = std::lower_bound(std::begin(kCommands), std::end(kCommands), name,\n"
         "                             [](const CommandRecord& r, std::string_view n) { return "
         "r.name < n; });\n"
         "  return it != std::end(kCommands) && it->name == name ? &*it : nullptr;\n}\n"
      << "std::span<const AccessList> access_table() { return kTable; }\n"
      << "std::span<const Permission> permissions() { return kPermissions; }\n"
      << "const Permission* find_permission(std::string_view id) {\n"
         "  auto it = std::lower_bound(std::begin(kPermissions), std::end(kPermissions), id,\n"
         "                             [](const Permission& r, std::string_view n) { return "
         "r.identifier < n; });\n"
         "  return it != std::end(kPermissions) && it->identifier == id ? &*it : nullptr;\n}\n"
      << "std::span<const Capability> capabilities() { return kCapabilities; }\n"
      << "Identity identity() {\n  return Identity{"
      << lit(app.at("product_name").get<std::string>()) << ", "
      << lit(app.at("version").get<std::string>()) << ", "
      << lit(app.at("identifier").get<std::string>()) << ",\n    "
      << lit(package.at("name").get<std::string>()) << ", "
      << lit(package.at("authors").get<std::string>()) << ", "
      << lit(package.at("description").get<std::string>()) << ", "
      << lit(package.at("package_name").get<std::string>()) << "};\n}\n"
      << "std::string_view plugin_config_json() { return " << lit(app.at("plugins").dump())
      << "; }\n"
      << "std::span<const std::string_view> registered_schemes() { return " << scheme_array
      << "; }\n"
      << "std::string_view release_policy() { return " << lit(policy(app.at("csp").at("release")))
      << "; }\n"
      << "std::string_view development_policy() { return "
      << lit(policy(app.at("csp").at("development"))) << "; }\n"
      << "std::string_view production_front_host() { return " << lit(production_host) << "; }\n"
      << "std::string_view staging_front_host() { return " << lit(staging_host) << "; }\n"
      << "\n}  // namespace vessa::app_config\n";

  std::ofstream file(out_path + ".tmp");
  file << out.str();
  file.close();
  if (!file || std::rename((out_path + ".tmp").c_str(), out_path.c_str()) != 0)
    die("cannot write " + out_path);
  return 0;
}
