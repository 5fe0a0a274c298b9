// Build-time generator of the application configuration tables: the one reader of
// config/commands.json.
//
//   vessa-config-gen --config DIR --production-front-host HOST --staging-front-host HOST
//                    --app-version VERSION --out FILE.cpp
//                    --command-table-out FILE.cpp --command-header-out FILE.hpp
//
// Reads DIR/app.json, DIR/commands.json, DIR/permissions.json, DIR/capabilities.json and the
// reviewed fixed shape DIR/table-shape.json. Writes the C++ definitions behind
// app_config/app_config.hpp (access table, identity, policies), the dispatcher's command table
// behind command_table/command_table.hpp, and the typed header command_table/commands.hpp (a name
// constant, a parameter struct and its reader per command). Any inconsistency (unknown
// permission, duplicate command, a command no permission lists, a count or name outside the
// shape, a worker-failure text whose placeholders differ from its fills, a version that differs
// from the build's) fails the build with a message.
#include <algorithm>
#include <cctype>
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

using vessa::app_config::gen::braced;
using vessa::app_config::gen::lit;

[[noreturn]] void die(const std::string& message) {
  std::cerr << "vessa-config-gen: " << message << "\n";
  std::exit(1);  // NOLINT(concurrency-mt-unsafe): the generator runs on one thread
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

// ---- the reviewed fixed shape (config/table-shape.json) ----

struct Shape {
  std::map<std::string, long> counts;
  size_t min_length = 0, max_length = 0;
  std::set<size_t> absent_lengths;
};

Shape read_shape(const json& doc) {
  Shape shape;
  auto reviewed = [](const json& item, const std::string& name) -> const json& {
    if (!item.is_object() || !item.contains("value") || !item.contains("why") ||
        !item["why"].is_string() || item["why"].get<std::string>().empty()) {
      die("table-shape.json: " + name + " needs a value and a \"why\"");
    }
    return item["value"];
  };
  for (auto it = doc.at("counts").begin(); it != doc.at("counts").end(); ++it) {
    shape.counts[it.key()] = reviewed(it.value(), it.key()).get<long>();
  }
  const json& names = doc.at("names");
  shape.min_length = reviewed(names.at("min_length"), "min_length").get<size_t>();
  shape.max_length = reviewed(names.at("max_length"), "max_length").get<size_t>();
  for (const auto& n : reviewed(names.at("absent_lengths"), "absent_lengths"))
    shape.absent_lengths.insert(n.get<size_t>());
  return shape;
}

bool valid_command_name(const std::string& name, const Shape& shape) {
  if (name.size() < shape.min_length || name.size() > shape.max_length ||
      shape.absent_lengths.contains(name.size()))
    return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

// ---- the dispatcher's table ----

struct Param {
  std::string key, kind, type = "none", type_name;
  bool optional = false;
};

struct Fill {
  std::string name, default_value;
};

struct DispatchEntry {
  std::string name, mode, gate, worker_failure;
  std::vector<Param> params;
  std::vector<Fill> fills;
};

const std::set<std::string> kValueTypes = {"text",      "boolean", "number", "u64",
                                           "text_list", "json",    "record"};

bool identifier(const std::string& text) {
  if (text.empty() || !(std::isalpha(static_cast<unsigned char>(text[0])) || text[0] == '_'))
    return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
}

// The "{}" placeholders of a text; any other brace makes it unusable as a template.
long placeholders(const std::string& text, const std::string& where) {
  long count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '{' && i + 1 < text.size() && text[i + 1] == '}') {
      ++count;
      ++i;
    } else if (text[i] == '{' || text[i] == '}') {
      die(where + ": a worker-failure text may hold only \"{}\" placeholders");
    }
  }
  return count;
}

DispatchEntry read_dispatch_entry(const json& record, const std::string& name,
                                  const std::string& mode) {
  DispatchEntry entry;
  entry.name = name;
  entry.mode = mode;
  if (!record.contains("parameters") || !record["parameters"].is_array())
    die(name + ": no parameters list");
  std::set<std::string> keys;
  for (const auto& p : record["parameters"]) {
    Param param;
    param.key = p.at("key").get<std::string>();
    if (!keys.insert(param.key).second) die(name + ": duplicate parameter " + param.key);
    param.kind = p.at("kind").get<std::string>();
    param.optional = p.value("optional", false);
    if (param.kind == "json") {
      param.type = p.at("type").get<std::string>();
      if (!kValueTypes.contains(param.type)) die(name + ": unknown type " + param.type);
      if (param.type == "record") param.type_name = p.at("record").get<std::string>();
    } else if (param.kind == "state") {
      param.type_name = p.at("type").get<std::string>();
    } else if (param.kind != "window") {
      die(name + ": unknown parameter kind " + param.kind);
    }
    if (param.optional && param.kind != "json")
      die(name + ": only JSON parameters can be optional");
    entry.params.push_back(std::move(param));
  }
  entry.gate = record.value("gate", std::string("none"));
  if (entry.gate == "none") entry.gate.clear();
  if (!entry.gate.empty() && !identifier(entry.gate)) die(name + ": malformed gate name");

  entry.worker_failure = record.value("worker_failure", std::string());
  if (record.contains("worker_failure_fills")) {
    for (const auto& f : record["worker_failure_fills"]) {
      Fill fill{f.at("name").get<std::string>(), f.value("default", std::string())};
      if (!identifier(fill.name)) die(name + ": malformed worker-failure fill name");
      if (fill.name != "reason" && fill.default_value.empty())
        die(name + ": the fill " + fill.name + " needs a default for a body that throws");
      entry.fills.push_back(std::move(fill));
    }
  } else if (!entry.worker_failure.empty()) {
    entry.fills.push_back({"reason", ""});  // the usual "… worker failed: {}"
  }
  if (!entry.worker_failure.empty()) {
    if (mode != "async-blocking") die(name + ": only blocking-pool commands have a worker text");
    long count = placeholders(entry.worker_failure, name);
    if (count != static_cast<long>(entry.fills.size())) {
      die(name + ": the worker-failure text has " + std::to_string(count) +
          " placeholders but is filled with " + std::to_string(entry.fills.size()));
    }
  } else if (!entry.fills.empty()) {
    die(name + ": worker-failure fills without a text");
  }
  return entry;
}

const std::set<std::string> kKeywords = {
    "alignas",  "alignof",   "and",      "asm",      "auto",     "bool",     "break",    "case",
    "catch",    "char",      "class",    "concept",  "const",    "continue", "default",  "delete",
    "do",       "double",    "else",     "enum",     "explicit", "export",   "extern",   "false",
    "float",    "for",       "friend",   "goto",     "if",       "inline",   "int",      "long",
    "mutable",  "namespace", "new",      "noexcept", "not",      "nullptr",  "operator", "or",
    "private",  "protected", "public",   "register", "requires", "return",   "short",    "signed",
    "sizeof",   "static",    "struct",   "switch",   "template", "this",     "throw",    "true",
    "try",      "typedef",   "typename", "union",    "unsigned", "using",    "virtual",  "void",
    "volatile", "while",     "xor"};

// camelCase key to the snake_case member name; C++ keywords get a trailing "_".
std::string member_name(const std::string& key) {
  std::string out;
  for (char c : key) {
    if (c >= 'A' && c <= 'Z') {
      out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  if (kKeywords.contains(out)) out += '_';
  return out;
}

std::string tag_name(const std::string& type_name) {
  return replace_all(type_name, "::", "_");
}

std::string value_type(const std::string& type) {
  if (type == "text") return "std::string";
  if (type == "boolean") return "bool";
  if (type == "number") return "double";
  if (type == "u64") return "std::uint64_t";
  if (type == "text_list") return "std::vector<std::string>";
  return "nlohmann::json";
}

// The bodies of the readers the typed header declares, compiled once in the command table's
// module rather than in every unit that registers a command.
std::string command_readers(const std::vector<DispatchEntry>& entries) {
  std::ostringstream out;
  out << "\nnamespace cmd {\n";
  for (const auto& e : entries) {
    out << "\nResult<" << e.name << "::Params> " << e.name
        << "::read([[maybe_unused]] const ParamReader& r) {\n"
        << "  Params p;\n";
    for (const auto& p : e.params) {
      std::string member = member_name(p.key);
      if (p.kind == "window") {
        out << "  p." << member << " = r.window();\n";
        continue;
      }
      std::string call;
      if (p.kind == "state") {
        call = "r.state<states::" + tag_name(p.type_name) + ">(" + lit(p.key) + ")";
      } else if (p.type == "record") {
        call = std::string(p.optional ? "r.optional_record" : "r.record") +
               "<records::" + tag_name(p.type_name) + ">(" + lit(p.key) + ")";
      } else {
        call = std::string(p.optional ? "r.optional" : "r.required") + "<" + value_type(p.type) +
               ">(" + lit(p.key) + ")";
      }
      out << "  if (auto v = " << call << ") p." << member
          << " = std::move(*v); else return fail(std::move(v).error());\n";
    }
    out << "  return p;\n}\n";
  }
  out << "\n}  // namespace cmd\n";
  return out.str();
}

std::string command_table_source(const std::vector<DispatchEntry>& entries) {
  std::ostringstream out;
  out << "// Generated from config/commands.json by vessa-config-gen. Do not edit.\n"
      << "#include \"command_table/command_table.hpp\"\n"
      << "#include \"command_table/commands.hpp\"\n\n"
      << "namespace vessa::command_table {\nnamespace {\n\n";
  for (const auto& e : entries) {
    if (!e.params.empty()) {
      out << "constexpr ParamSpec k_" << e.name << "_params[] = {\n";
      for (const auto& p : e.params) {
        out << "    {" << lit(p.key) << ", ParamKind::" << p.kind << ", ValueType::" << p.type
            << ", " << (p.optional ? "true" : "false") << ", " << lit(p.type_name) << "},\n";
      }
      out << "};\n";
    }
    if (!e.fills.empty()) {
      out << "constexpr WorkerFill k_" << e.name << "_fills[] = {\n";
      for (const auto& f : e.fills)
        out << "    {" << lit(f.name) << ", " << lit(f.default_value) << "},\n";
      out << "};\n";
    }
  }
  out << "\nconstexpr CommandSpec kCommands[] = {\n";
  for (const auto& e : entries) {
    bool pool = e.mode == "async-blocking";
    out << "    {" << lit(e.name) << ", Mode::" << (pool ? std::string("async") : e.mode) << ", "
        << (pool ? "true" : "false") << ", "
        << (e.params.empty() ? std::string("{}") : "k_" + e.name + "_params") << ", " << lit(e.gate)
        << ", " << lit(e.worker_failure) << ", "
        << (e.fills.empty() ? std::string("{}") : "k_" + e.name + "_fills") << "},\n";
  }
  out << "};\n\n}  // namespace\n\n"
      << "std::span<const CommandSpec> commands() { return kCommands; }\n"
      << command_readers(entries) << "\n}  // namespace vessa::command_table\n";
  return out.str();
}

std::string command_header(const std::vector<DispatchEntry>& entries) {
  std::set<std::string> records, states;
  for (const auto& e : entries) {
    for (const auto& p : e.params) {
      if (p.type == "record") records.insert(p.type_name);
      if (p.kind == "state") states.insert(p.type_name);
    }
  }
  std::ostringstream out;
  out << "// Generated from config/commands.json by vessa-config-gen. Do not edit.\n"
      << "//\n"
      << "// One struct per page command: `name`, the parameter struct `Params` in declaration "
         "order\n"
      << "// and its reader, and `WorkerFills`, the values a body gives its worker-failure text.\n"
      << "#pragma once\n\n#include <array>\n#include <cstdint>\n#include <optional>\n"
      << "#include <string>\n#include <string_view>\n#include <vector>\n\n"
      << "#include \"command_table/params.hpp\"\n\n"
      << "namespace vessa::command_table {\n\n"
      << "// Tags of the records the owning subsystems read.\nnamespace records {\n";
  for (const auto& r : records)
    out << "struct " << tag_name(r) << " {\n  static constexpr std::string_view name = " << lit(r)
        << ";\n};\n";
  out << "}  // namespace records\n\n// Tags of the injected state objects.\nnamespace states {\n";
  for (const auto& st : states)
    out << "struct " << tag_name(st) << " {\n  static constexpr std::string_view name = " << lit(st)
        << ";\n};\n";
  out << "}  // namespace states\n\nnamespace cmd {\n";
  for (const auto& e : entries) {
    std::vector<std::string> record_names;
    out << "\nstruct " << e.name << " {\n"
        << "  static constexpr std::string_view name = " << lit(e.name) << ";\n"
        << "  struct Params {\n";
    for (const auto& p : e.params) {
      std::string type;
      if (p.kind == "window") {
        type = "CallingWindow";
      } else if (p.kind == "state") {
        type = "State<states::" + tag_name(p.type_name) + ">";
      } else if (p.type == "record") {
        type = "Record<records::" + tag_name(p.type_name) + ">";
        record_names.push_back(p.type_name);
      } else {
        type = value_type(p.type);
      }
      if (p.optional) type.insert(0, "std::optional<").append(">");
      std::string init =
          (type == "bool" || type == "double" || type == "std::uint64_t") ? "{}" : "";
      out << "    " << type << " " << member_name(p.key) << init << ";\n";
    }
    out << "  };\n  struct WorkerFills {\n";
    std::vector<std::string> fill_members;
    for (const auto& f : e.fills) {
      if (f.name == "reason") continue;
      out << "    std::string " << member_name(f.name) << " = std::string(" << lit(f.default_value)
          << ");\n";
      fill_members.push_back(member_name(f.name));
    }
    out << "    std::vector<std::string> values() const { return {";
    for (size_t i = 0; i < fill_members.size(); ++i) out << (i ? ", " : "") << fill_members[i];
    out << "}; }\n  };\n";
    out << "  static constexpr std::array<std::string_view, " << record_names.size()
        << "> record_types = {";
    for (size_t i = 0; i < record_names.size(); ++i) out << (i ? ", " : "") << lit(record_names[i]);
    out << "};\n";
    // Only the reader's declaration: its body instantiates the typed readers and the result
    // types of every parameter, which each unit including this header would otherwise compile
    // for all the commands (command_readers writes the bodies, compiled once).
    out << "  static Result<Params> read(const ParamReader& r);\n};\n";
  }
  out << "\n}  // namespace cmd\n}  // namespace vessa::command_table\n";
  return out.str();
}

// Written to a temporary sibling and renamed, so a failed run never leaves half a file behind.
void write_whole(const std::string& path, const std::string& text) {
  std::ofstream file(path + ".tmp");
  file << text;
  file.close();
  if (!file || std::rename((path + ".tmp").c_str(), path.c_str()) != 0) die("cannot write " + path);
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

// ---- the run ----

struct Options {
  std::string config_dir, out_path, production_host, staging_host, app_version, table_out,
      header_out;
};

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value after " + arg);
      return argv[++i];
    };
    if (arg == "--config")
      o.config_dir = next();
    else if (arg == "--out")
      o.out_path = next();
    else if (arg == "--production-front-host")
      o.production_host = next();
    else if (arg == "--staging-front-host")
      o.staging_host = next();
    else if (arg == "--app-version")
      o.app_version = next();
    else if (arg == "--command-table-out")
      o.table_out = next();
    else if (arg == "--command-header-out")
      o.header_out = next();
    else
      die("unknown argument " + arg);
  }
  if (o.config_dir.empty() || o.out_path.empty() || o.production_host.empty() ||
      o.staging_host.empty() || o.app_version.empty() || o.table_out.empty() ||
      o.header_out.empty()) {
    die("usage: --config DIR --production-front-host HOST --staging-front-host HOST "
        "--app-version VERSION --out FILE --command-table-out FILE --command-header-out FILE");
  }
  return o;
}

struct Command {
  std::string name, mode, json_text;
  std::vector<std::string> permissions;
};

// The commands and the permissions, application and framework, that allow them.
struct Commands {
  std::vector<std::string> app_permission_ids;
  std::set<std::string> app_permission_set;
  std::map<std::string, std::vector<std::string>> allows;  // permission -> table keys, stored order
  std::map<std::string, Command> commands;
  std::vector<DispatchEntry> dispatch_entries;
};

Commands read_commands(const json& commands_json, const json& permissions_json,
                       const Shape& shape) {
  Commands c;
  c.app_permission_ids = strings(permissions_json.at("application"), "application permissions");
  c.app_permission_set = {c.app_permission_ids.begin(), c.app_permission_ids.end()};
  if (c.app_permission_set.size() != c.app_permission_ids.size())
    die("duplicate application permission");
  for (const auto& id : c.app_permission_ids) c.allows[id];

  if (!commands_json.is_array()) die("commands.json must be a list of records");
  for (const auto& record : commands_json) {
    if (!record.is_object() || !record.contains("name") || !record["name"].is_string()) {
      die("every command record needs a \"name\" text");
    }
    Command command;
    command.name = record["name"].get<std::string>();
    if (!valid_command_name(command.name, shape))
      die("command name out of shape (lower-case letters and '_', lengths of table-shape.json): " +
          command.name);
    if (c.commands.count(command.name)) die("command listed twice: " + command.name);
    command.mode = record.value("mode", std::string());
    static const std::set<std::string> modes = {"dispatcher", "sync", "async", "async-blocking"};
    if (!modes.count(command.mode)) die("command " + command.name + " has no valid \"mode\"");
    command.permissions =
        strings(record.value("permissions", json()), "permissions of " + command.name);
    if (command.permissions.empty())
      die("command " + command.name + " is allowed by no permission");
    for (const auto& permission : command.permissions) {
      if (!c.app_permission_set.count(permission))
        die("command " + command.name + " names unknown permission " + permission);
      c.allows[permission].push_back(command.name);
    }
    command.json_text = record.dump();
    c.dispatch_entries.push_back(read_dispatch_entry(record, command.name, command.mode));
    c.commands.emplace(command.name, std::move(command));
  }
  return c;
}

// Framework permissions, with sets expanded into their members' commands.
void add_framework_permissions(const json& framework, Commands& c) {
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
          const std::string prefix = "plugin:" + def.at("plugin").get<std::string>() + "|";
          for (const auto& command : strings(def.at("commands"), id))
            keys.push_back(prefix + command);
        }
        return keys;
      };
  for (auto it = framework.begin(); it != framework.end(); ++it) {
    if (it.key() == "comment") continue;
    if (c.app_permission_set.count(it.key()))
      die("framework permission shadows an application one: " + it.key());
    c.allows[it.key()] = expand(it.key(), 0);
  }
}

std::vector<Capability> read_capabilities(const json& capabilities_json, const Commands& commands,
                                          const std::string& production_host) {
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
    for (const auto& pattern : strings(c.value("remote", json()), cap.identifier + " remote")) {
      cap.remote.push_back(replace_all(pattern, "{production_front_host}", production_host));
    }
    cap.windows = strings(c.value("windows", json()), cap.identifier + " windows");
    cap.webviews = strings(c.value("webviews", json()), cap.identifier + " webviews");
    cap.permissions = strings(c.at("permissions"), cap.identifier + " permissions");
    for (const auto& p : cap.permissions) {
      if (!commands.allows.count(p))
        die("capability " + cap.identifier + " grants unknown permission " + p);
    }
    capabilities.push_back(std::move(cap));
  }
  return capabilities;
}

using AccessTable = std::map<std::string, std::vector<Entry>>;

// Expansion: capabilities in ascending identifier order, their permissions in listed order,
// Local before the remote patterns; nothing merged.
AccessTable expand_access_table(const std::vector<Capability>& capabilities,
                                const Commands& commands) {
  std::vector<const Capability*> sorted;
  sorted.reserve(capabilities.size());
  for (const auto& cap : capabilities) sorted.push_back(&cap);
  std::sort(sorted.begin(), sorted.end(),
            [](auto* a, auto* b) { return a->identifier < b->identifier; });
  AccessTable table;
  for (const Capability* cap : sorted) {
    auto windows = cap->windows, webviews = cap->webviews;
    std::sort(windows.begin(), windows.end());
    std::sort(webviews.begin(), webviews.end());
    std::vector<Entry> contexts;
    if (cap->local) contexts.push_back(Entry{true, "", windows, webviews});
    for (const auto& pattern : cap->remote)
      contexts.push_back(Entry{false, pattern, windows, webviews});
    for (const auto& permission : cap->permissions) {
      for (const auto& key : commands.allows.at(permission)) {
        auto& list = table[key];
        list.insert(list.end(), contexts.begin(), contexts.end());
      }
    }
  }
  return table;
}

// The counts of the tables against the reviewed shape.
void check_counts(const Shape& shape, const Commands& c, std::size_t capability_count,
                  const AccessTable& table) {
  std::map<std::string, long> counts;
  counts["commands"] = static_cast<long>(c.commands.size());
  counts["application_permissions"] = static_cast<long>(c.app_permission_ids.size());
  counts["capabilities"] = static_cast<long>(capability_count);
  long app_names = 0, app_entries = 0, framework_names = 0;
  for (const auto& [key, entries] : table) {
    if (key.rfind("plugin:", 0) == 0) {
      ++framework_names;
    } else {
      if (!c.commands.count(key))
        die("access table admits a command the dispatcher does not know: " + key);
      ++app_names;
      app_entries += static_cast<long>(entries.size());
    }
  }
  counts["table_application_commands"] = app_names;
  counts["table_application_entries"] = app_entries;
  counts["table_framework_commands"] = framework_names;
  counts["commands_without_entries"] = counts["commands"] - app_names;
  for (const auto& entry : c.dispatch_entries) {
    ++counts["mode_" + (entry.mode == "async-blocking" ? std::string("async") : entry.mode)];
    if (entry.mode == "async-blocking") ++counts["mode_async_blocking"];
  }
  for (const auto& [name, value] : counts) {
    if (!shape.counts.contains(name)) die("table-shape.json has no count " + name);
  }
  for (const auto& [name, want] : shape.counts) {
    auto it = counts.find(name);
    long have = it == counts.end() ? 0 : it->second;
    if (have != want)
      die("count " + name + " is " + std::to_string(have) + ", table-shape.json says " +
          std::to_string(want));
  }
}

// A content security policy from its directives, the front origins filled in.
std::string policy_text(const json& directives, const Options& options) {
  std::string text;
  for (const auto& directive : directives) {
    auto parts = strings(directive, "policy directive");
    if (parts.size() < 2) die("a policy directive needs a name and sources");
    if (!text.empty()) text += "; ";
    for (size_t i = 0; i < parts.size(); ++i) {
      std::string part =
          replace_all(parts[i], "{staging_front_origin}", "https://" + options.staging_host);
      part = replace_all(part, "{production_front_origin}", "https://" + options.production_host);
      text += (i ? " " : "") + part;
    }
  }
  return text;
}

// Writes `rows` as the static array `declaration` (its type and name).
void emit_rows(std::ostringstream& out, const std::string& declaration,
               const std::vector<std::string>& rows) {
  out << "constexpr " << declaration << "[] = {\n";
  for (const auto& row : rows) out << "    " << row << ",\n";
  out << "};\n";
}

// The definitions behind app_config/app_config.hpp.
std::string app_config_source(const json& app, const Options& options, const Commands& c,
                              const std::vector<Capability>& capabilities,
                              const AccessTable& table) {
  Writer w;
  auto& out = w.body();
  out << "// Generated by vessa-config-gen from config/*.json. Do not edit.\n"
         "#include \"app_config/app_config.hpp\"\n\n#include <algorithm>\n\n"
         "namespace vessa::app_config {\nnamespace {\n\n";

  // Commands.
  std::vector<std::string> command_rows;
  for (const auto& [name, command] : c.commands) {
    std::string perms = w.texts(command.permissions);
    command_rows.push_back("{" + lit(name) + ", " + lit(command.mode) + ", " + perms + ", " +
                           lit(command.json_text) + "}");
  }
  emit_rows(out, "CommandRecord kCommands", command_rows);
  out << "\n";

  // Access table.
  std::vector<std::string> list_rows;
  int list_counter = 0;
  for (const auto& [key, entries] : table) {
    std::vector<std::string> rows;
    for (const auto& entry : entries) {
      std::string windows = w.texts(entry.windows), webviews = w.texts(entry.webviews);
      rows.push_back(
          braced({entry.local ? "true" : "false", lit(entry.pattern), windows, webviews}));
    }
    std::string name = "e" + std::to_string(list_counter++);
    emit_rows(out, "AccessEntry " + name, rows);
    list_rows.push_back("{" + lit(key) + ", " + name + "}");
  }
  emit_rows(out, "AccessList kTable", list_rows);
  out << "\n";

  // Permissions.
  std::vector<std::string> permission_rows;
  for (const auto& [id, keys] : c.allows)
    permission_rows.push_back("{" + lit(id) + ", " + w.texts(keys) + "}");
  emit_rows(out, "Permission kPermissions", permission_rows);
  out << "\n";

  // Capabilities.
  std::vector<std::string> capability_rows;
  capability_rows.reserve(capabilities.size());
  for (const auto& cap : capabilities) {
    capability_rows.push_back(
        braced({lit(cap.identifier), lit(cap.description), cap.inline_definition ? "true" : "false",
                cap.local ? "true" : "false", w.texts(cap.remote), w.texts(cap.windows),
                w.texts(cap.webviews), w.texts(cap.permissions)}));
  }
  emit_rows(out, "Capability kCapabilities", capability_rows);
  out << "\n";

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
      << "std::string_view release_policy() { return "
      << lit(policy_text(app.at("csp").at("release"), options)) << "; }\n"
      << "std::string_view development_policy() { return "
      << lit(policy_text(app.at("csp").at("development"), options)) << "; }\n"
      << "std::string_view production_front_host() { return " << lit(options.production_host)
      << "; }\n"
      << "std::string_view staging_front_host() { return " << lit(options.staging_host) << "; }\n"
      << "\n}  // namespace vessa::app_config\n";

  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  const std::string& dir = options.config_dir;
  const json app = read_json(dir + "/app.json");
  const json commands_json = read_json(dir + "/commands.json");
  const json permissions_json = read_json(dir + "/permissions.json");
  const json capabilities_json = read_json(dir + "/capabilities.json");
  const Shape shape = read_shape(read_json(dir + "/table-shape.json"));

  // The build's version (CMake's project version) is the one source; the context must agree.
  if (app.value("version", std::string()) != options.app_version) {
    die("config/app.json gives version " + app.value("version", std::string()) +
        " but the build is version " + options.app_version + "; change both together");
  }

  Commands commands = read_commands(commands_json, permissions_json, shape);
  add_framework_permissions(permissions_json.at("framework"), commands);
  const std::vector<Capability> capabilities =
      read_capabilities(capabilities_json, commands, options.production_host);
  const AccessTable table = expand_access_table(capabilities, commands);
  check_counts(shape, commands, capabilities.size(), table);

  write_whole(options.out_path, app_config_source(app, options, commands, capabilities, table));
  std::sort(commands.dispatch_entries.begin(), commands.dispatch_entries.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  write_whole(options.table_out, command_table_source(commands.dispatch_entries));
  write_whole(options.header_out, command_header(commands.dispatch_entries));
  return 0;
}
