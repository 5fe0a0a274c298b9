// The one generator of the command configuration refuses a configuration that breaks the table:
// it runs here on a copy of config/ with one fault planted at a time.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "process/process.hpp"
#include "support/paths.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The parser throws on a missing or malformed file, so a case can't go on with an empty document.
json read(const fs::path& path) {
  std::ifstream in(path);
  return json::parse(in);
}

// The stream closes on return, so the whole text is written before the generator is started.
void write(const fs::path& path, const json& doc) {
  std::ofstream out(path);
  out << doc.dump(1);
}

// Returns a reference into the caller's array, so an edit through it lands in the document that is
// written back. An unknown name throws, which keeps a renamed command from leaving a case with no
// fault planted.
json& command(json& commands, const std::string& name) {
  for (auto& record : commands) {
    if (record["name"] == name) return record;
  }
  throw std::runtime_error("no command " + name);
}

// A run that could not be started or collected also counts as not succeeded, with that failure's
// text in `error`. Otherwise `error` is what the generator wrote to stderr.
struct Run {
  bool succeeded;
  std::string error;
};

// Runs the generator on a copy of config/ after `plant` has changed it.
Run generate(const std::function<void(const fs::path&)>& plant,
             const std::string& version = VESSA_PROJECT_VERSION) {
  vessa::test::TempDir dir;
  fs::copy(fs::path(vessa::test::source_dir()) / "config", dir / "config",
           fs::copy_options::recursive);
  // Must come after the copy and before the spawn, so that the generator reads the changed files
  // and the source tree stays untouched.
  plant(dir / "config");
  vessa::process::Command run;
  run.program = vessa::test::binary_dir() + "/" VESSA_CONFIG_GEN;
  run.args = {"--config",
              (dir / "config").string(),
              "--production-front-host",
              "app.kestro.example",
              "--staging-front-host",
              "staging.kestro.example",
              "--app-version",
              version,
              "--out",
              (dir / "a.cpp").string(),
              "--command-table-out",
              (dir / "t.cpp").string(),
              "--command-header-out",
              (dir / "c.hpp").string()};
  run.output = vessa::process::Redirect::pipe();
  run.error = vessa::process::Redirect::pipe();
  auto child = vessa::process::spawn(std::move(run));
  if (!child) return {false, child.error()};
  auto collected = vessa::process::collect(*child, {});
  if (!collected) return {false, collected.error()};
  return {collected->status.success(), collected->error.bytes};
}

}  // namespace

TEST(ConfigGenerator, RefusesTablesOutOfShape) {
  // The unchanged copy has to pass first, or the refusals below could come from something other
  // than the planted fault.
  ASSERT_TRUE(generate([](const fs::path&) {}).succeeded) << "the configuration as committed";
  struct Case {
    const char* fault;
    std::function<void(const fs::path&)> plant;
    const char* message;
  };
  // `change` is captured by value because the returned function outlives this call.
  auto edit_commands = [](std::function<void(json&)> change) {
    return [change](const fs::path& config) {
      auto commands = read(config / "commands.json");
      change(commands);
      write(config / "commands.json", commands);
    };
  };
  // Messages that hold numbers depend on the committed table: turning one command to async moves
  // mode_async from 46 to 47, so that text must be updated whenever the count in table-shape.json
  // changes.
  const Case cases[] = {
      {"two placeholders filled once",
       edit_commands([](json& c) { command(c, "preload_command").erase("worker_failure_fills"); }),
       "preload_command: the worker-failure text has 2 placeholders but is filled with 1"},
      {"a fixed text given a fill", edit_commands([](json& c) {
         // The braces build an array of one object, giving one fill against a text with no
         // placeholder.
         command(c, "trigger_manager_extension_restart")["worker_failure_fills"] =
             json::array({{{"name", "reason"}}});
       }),
       "has 0 placeholders but is filled with 1"},
      {"a stray brace", edit_commands([](json& c) {
         command(c, "service_stop")["worker_failure"] = "service stop worker failed: {0}";
       }),
       "may hold only \"{}\" placeholders"},
      {"a worker text on a sync command", edit_commands([](json& c) {
         command(c, "window_set_pin")["worker_failure"] = "pin worker failed: {}";
       }),
       "only blocking-pool commands have a worker text"},
      {"a body fill without a default", edit_commands([](json& c) {
         command(c, "preload_command")["worker_failure_fills"][0].erase("default");
       }),
       "the fill worker needs a default"},
      {"a mode count off",
       edit_commands([](json& c) { command(c, "window_set_pin")["mode"] = "async"; }),
       "count mode_async is 47, table-shape.json says 46"},
      {"a name of an absent length",
       edit_commands([](json& c) { command(c, "health")["name"] = "healthy"; }),
       "command name out of shape"},
      {"a count without its reason",
       [](const fs::path& config) {
         // This fault sits in the other configuration file, so `edit_commands` can't plant it.
         auto shape = read(config / "table-shape.json");
         shape["counts"]["commands"].erase("why");
         write(config / "table-shape.json", shape);
       },
       "commands needs a value and a \"why\""},
  };
  for (const auto& c : cases) {
    // Each case gets its own fresh copy, so faults never add up.
    auto run = generate(c.plant);
    EXPECT_FALSE(run.succeeded) << c.fault;
    // Failure alone proves little, since a generator that did not start fails too; the message
    // ties the refusal to the planted fault.
    EXPECT_NE(run.error.find(c.message), std::string::npos) << c.fault << ": " << run.error;
  }
}

TEST(ConfigGenerator, TheContextVersionMustBeTheBuildVersion) {
  // Nothing is planted here, so the version argument is the only difference from the run that
  // succeeds.
  auto run = generate([](const fs::path&) {}, "9.9.9");
  EXPECT_FALSE(run.succeeded);
  EXPECT_NE(run.error.find("but the build is version 9.9.9"), std::string::npos) << run.error;
}
