// Turns config/commands.json into the dispatcher's command table (a C++ source of constant data)
// and refuses a configuration that breaks the table's fixed shape.
//
//   vessa-command-table-gen --commands config/commands.json --out command_table_data.cpp

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

[[noreturn]] void die(const std::string& message) {
  std::cerr << "command table: " << message << "\n";
  std::exit(1);
}

std::string literal(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string ident(const std::string& name) {
  return "k_" + name;
}

const std::map<std::string, std::string> kValueTypes = {
    {"text", "text"},           {"boolean", "boolean"}, {"number", "number"}, {"u64", "u64"},
    {"text_list", "text_list"}, {"json", "json"},       {"record", "record"},
};

const std::set<std::string> kGates = {"none",       "window_main",     "window_onboarding",
                                      "main_front", "migration_setup", "release_channel"};

bool valid_name(const std::string& name) {
  static const std::set<size_t> kAbsentLengths = {7, 9, 10, 38, 42};
  if (name.size() < 5 || name.size() > 43 || kAbsentLengths.contains(name.size())) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

}  // namespace

int main(int argc, char** argv) {
  std::string input, output;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--commands")
      input = argv[i + 1];
    else if (flag == "--out")
      output = argv[i + 1];
    else
      die("unknown argument " + flag);
  }
  if (input.empty() || output.empty()) die("usage: --commands FILE --out FILE");

  std::ifstream in(input);
  if (!in) die("cannot read " + input);
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(in);
  } catch (const std::exception& e) {
    die(input + ": " + e.what());
  }
  if (!doc.is_array()) die("the command list must be a JSON array");

  struct Entry {
    std::string name;
    nlohmann::json spec;
  };
  std::vector<Entry> entries;
  std::set<std::string> seen;
  std::map<std::string, int> modes;
  int blocking = 0;
  for (const auto& command : doc) {
    std::string name = command.at("name").get<std::string>();
    if (!valid_name(name)) die("command name out of shape: " + name);
    if (!seen.insert(name).second) die("duplicate command " + name);
    std::string mode = command.at("mode").get<std::string>();
    if (mode == "async-blocking") ++blocking;
    if (mode != "dispatcher" && mode != "sync" && mode != "async" && mode != "async-blocking") {
      die(name + ": unknown mode " + mode);
    }
    ++modes[mode == "async-blocking" ? "async" : mode];
    if (!command.contains("parameters")) die(name + ": no parameters list");
    entries.push_back({name, command});
  }
  if (entries.size() != 129) die("expected 129 commands, found " + std::to_string(entries.size()));
  if (modes["dispatcher"] != 8 || modes["sync"] != 77 || modes["async"] != 44 || blocking != 38) {
    die("mode counts differ from 8 dispatcher, 77 sync, 44 async of which 38 on the blocking pool");
  }
  std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.name < b.name; });

  std::ostringstream out;
  out << "// Generated from config/commands.json by vessa-command-table-gen. Do not edit.\n"
      << "#include \"command_table/command_table.hpp\"\n\n"
      << "namespace vessa::command_table {\nnamespace {\n\n";
  for (const auto& [name, spec] : entries) {
    const auto& params = spec.at("parameters");
    if (params.empty()) continue;
    out << "constexpr ParamSpec " << ident(name) << "[] = {\n";
    std::set<std::string> keys;
    for (const auto& p : params) {
      std::string key = p.at("key").get<std::string>();
      if (!keys.insert(key).second) die(name + ": duplicate parameter " + key);
      std::string kind = p.at("kind").get<std::string>();
      std::string type = "none", type_name;
      bool optional = p.value("optional", false);
      if (kind == "json") {
        type = p.at("type").get<std::string>();
        if (!kValueTypes.contains(type)) die(name + ": unknown type " + type);
        if (type == "record") type_name = p.at("record").get<std::string>();
      } else if (kind == "state") {
        type_name = p.at("type").get<std::string>();
      } else if (kind != "window") {
        die(name + ": unknown parameter kind " + kind);
      }
      if (optional && kind != "json") die(name + ": only JSON parameters can be optional");
      out << "    {" << literal(key) << ", ParamKind::" << kind << ", ValueType::" << type << ", "
          << (optional ? "true" : "false") << ", " << literal(type_name) << "},\n";
    }
    out << "};\n";
  }
  out << "\nconstexpr CommandSpec kCommands[] = {\n";
  for (const auto& [name, spec] : entries) {
    std::string mode = spec.at("mode").get<std::string>();
    bool on_pool = mode == "async-blocking";
    std::string gate = spec.value("gate", "none");
    if (!kGates.contains(gate)) die(name + ": unknown gate " + gate);
    std::string worker = spec.value("worker_failure", "");
    if (!worker.empty() && (!on_pool || worker.find("worker failed: {}") == std::string::npos)) {
      die(name +
          ": a worker-failure text belongs to a blocking-pool command and ends in \"worker failed: "
          "{}\"");
    }
    out << "    {" << literal(name) << ", Mode::" << (on_pool ? "async" : mode) << ", "
        << (on_pool ? "true" : "false") << ", "
        << (spec.at("parameters").empty() ? std::string("{}") : ident(name)) << ", Gate::" << gate
        << ", " << literal(worker) << "},\n";
  }
  out << "};\n\n}  // namespace\n\n"
      << "std::span<const CommandSpec> commands() { return kCommands; }\n\n"
      << "}  // namespace vessa::command_table\n";

  std::ofstream file(output);
  file << out.str();
  if (!file) die("cannot write " + output);
  return 0;
}
