/*
 * Drives the two JSON entry points for Adobe requests, dispatch and electron_dispatch, and
 * compares complete answers as text. A temporary home, a simulated process list and a redirected
 * applications folder stand in for the machine. The single test changes that world as it goes, so
 * its order matters: requests needing a home come before HOME is cleared, and the empty
 * applications folder is queried before a host is installed.
 */
#include "adobe/dispatch/dispatch.hpp"

#include <gtest/gtest.h>

#include "adobe/paths.hpp"
#include "base/env.hpp"
#include "support/host_world.hpp"
#include "support/temp_dir.hpp"

namespace vessa::adobe::dispatch {
namespace {

using nlohmann::json;
using test::HostWorld;

// Folds success and failure into one comparable string. A JSON string keeps its quotes in dump(),
// so a returned text cannot be mistaken for an "error " line.
std::string shown(const Result<json>& answer) {
  return answer ? answer->dump() : "error " + answer.error();
}

TEST(AdobeDispatch, Requests) {
  test::TempDir dir;
  base::env::ScopedOverride env;
  env.set("HOME", (dir / "home").string()).set("USERPROFILE", std::nullopt);
  HostWorld world(dir / "world");
  ScopedApplicationsRoot root(dir / "Applications");
  // Built through json and dump() so that the expected path carries the same quotes and escapes as
  // the answer.
  const std::string cep =
      json((dir / "home/Library/Application Support/Adobe/CEP/extensions").string()).dump();
  const std::string media_core =
      json((dir / "home/Library/Application Support/Adobe/Common/Plug-ins/7.0/MediaCore" /
            std::string(kVendorFolder))
               .string())
          .dump();
  // A target that is not a string counts as absent and gives the CEP folder, while an unknown
  // string such as "AEFT" is an error. Method names are case-sensitive.
  const std::vector<std::tuple<std::string, json, std::string>> rows = {
      {"getPath", json::object(), cep},
      {"getPath", {{"target", 1}}, cep},
      {"getPath", {{"target", nullptr}}, cep},
      {"getPath", {{"target", "aeft"}}, media_core},
      {"getPath", {{"target", "AEFT"}}, "error unsupported Adobe directory access target"},
      {"getPath", json::array(), "error Adobe path request must be an object"},
      {"check", "x", "error Adobe directory access request must be an object"},
      {"check", json::object(),
       "error Vessa Premiere Pro CEP directory repair is unavailable; use the scoped extension "
       "installer"},
      {"Check", json::object(), "error adobeDirectoryAccess.Check is not allowlisted"},
      {"getpath", json::object(), "error adobeDirectoryAccess.getpath is not allowlisted"},
      {"migrateLegacyAeft", 5, R"({"migrated":false})"},
      {"isAfterEffectsRunning", "not an object", "false"},
  };
  for (const auto& [method, args, answer] : rows) {
    EXPECT_EQ(shown(dispatch(method, args)), answer) << method << " " << args.dump();
  }
  world.start(HostWorld::process_line("Adobe After Effects 2025"));
  EXPECT_EQ(shown(dispatch("isAfterEffectsRunning", json::object())), "true");
  // A failed process listing must surface as an error, not as "false", which would claim that the
  // host is closed.
  world.set_mode("ps", "fail");
  EXPECT_EQ(shown(dispatch("isAfterEffectsRunning", json::object())), "error ps: listing failed\n");

  env.set("HOME", std::nullopt);
  EXPECT_EQ(shown(dispatch("getPath", json::object())), "error home directory is unavailable");

  // An empty optional means the method is not one this entry point handles, as distinct from a
  // handled call that failed.
  EXPECT_EQ(electron_dispatch("getPath", json::array()), std::nullopt);
  // The host is the first array element and later ones are ignored, so ["ppro", 1] is a valid
  // query.
  const std::vector<std::pair<json, std::string>> statuses = {
      {json::array(), "error Adobe host must be aeft or ppro"},
      {{1}, "error Adobe host must be aeft or ppro"},
      {json::object(), "error Adobe host must be aeft or ppro"},
      {{"premiere"}, "error unsupported Adobe directory access target"},
      {{"ppro", 1}, R"({"installed":false})"},
  };
  for (const auto& [args, answer] : statuses) {
    EXPECT_EQ(shown(electron_dispatch("getAdobeHostInstallationStatus", args).value()), answer)
        << args.dump();
  }
  auto executable = HostWorld::install(dir / "Applications", "Adobe After Effects 2025");
  EXPECT_EQ(shown(electron_dispatch("getAdobeHostInstallationStatus", {"aeft"}).value()),
            json({{"installation",
                   {{"executablePath", executable.string()}, {"version", "25.0"}, {"year", 2025}}},
                  {"installed", true}})
                .dump());
}

}  // namespace
}  // namespace vessa::adobe::dispatch
