/*
 * Checks the variables and folder paths that are handed to the page, both of which are worked out
 * from the process environment at the time of the call. The fixture pins the inputs that decide
 * the results, and each test then changes a few and calls again. The cases separate a variable
 * that is unset, which gets a default or a fallback, from one that is set but empty or blank,
 * which is passed on as it is.
 */
#include "preload/environment/environment.hpp"

#include <gtest/gtest.h>

#include "base/env.hpp"
#include "runtime_paths/runtime_paths.hpp"
#include "support/temp_dir.hpp"

namespace vessa::preload::environment {
namespace {

namespace fs = std::filesystem;

class Environment : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary directory may itself be reached through a link, and the tests compare paths as
    // text, so it is resolved first. The extra folder keeps the parent, expected as APP_DATA_PATH,
    // inside the temporary directory.
    user_data = fs::canonical(dir.path()) / "ud";
    fs::create_directories(user_data);
    env.set("KESTRO_USER_DATA_DIR", user_data.string())
        .set("HOME", "/home/u")
        .set("USERPROFILE", std::nullopt)
        .set("TEMP_FOLDER_PATH", std::nullopt)
        .set("TMPDIR", "/var/tmp/t")
        .set("LOG_FOLDER_PATH", std::nullopt)
        .set("LOG_FILE_PATH", std::nullopt);
    // Unset rather than empty, since an empty value would count as given and hide the default.
    for (const char* name :
         {"FRONT_URL", "APP_ID", "APP_NAME", "KESTRO_APP_VERSION", "API_URL", "PANEL_ENV"}) {
      env.set(name, std::nullopt);
    }
  }
  // The source is shared by the whole process, so one left in place would leak into the next test.
  void TearDown() override { set_focused_hosts_source(nullptr); }
  test::TempDir dir;
  base::env::ScopedOverride env;
  fs::path user_data;
};

TEST_F(Environment, SharedVariablesHoldAll34TextEntries) {
  // The byte FF cannot occur in UTF-8. Such a value becomes an empty text and does not make the
  // whole call fail.
  env.set("API_URL", "https://api.example").set("PANEL_ENV", std::string("\xff", 1));
  auto vars = shared_variables();
  ASSERT_TRUE(vars) << vars.error();
  ASSERT_EQ(vars->size(), 34u);
  for (const auto& [key, value] : vars->items()) EXPECT_TRUE(value.is_string()) << key;
  EXPECT_EQ((*vars)["API_URL"], "https://api.example");
  EXPECT_EQ((*vars)["PANEL_ENV"], "");  // not valid Unicode
  EXPECT_EQ((*vars)["ACADEMY_URL"], "");
  EXPECT_EQ((*vars)["APP_ID"], "io.kestro");
  EXPECT_EQ((*vars)["APP_NAME"], "Kestro");
  EXPECT_EQ((*vars)["VERSION"], "2.4.0");
  EXPECT_EQ((*vars)["FRONT_URL"], "https://staging.app.kestro.example/io.kestro/");
  EXPECT_EQ((*vars)["APP_RESOURCE_ID"], "");
  EXPECT_EQ((*vars)["APP_RESOURCE_RESOLUTION_SOURCE"], "official");
  EXPECT_EQ((*vars)["FOCUSED_HOSTS_MRU"], "[]");
  EXPECT_EQ((*vars)["USER_DATA_PATH"], user_data.string());
  EXPECT_EQ((*vars)["APP_DATA_PATH"], user_data.parent_path().string());
  EXPECT_EQ((*vars)["RESOURCES_PATH"], (user_data / "resources").string());
  EXPECT_EQ((*vars)["HOME_DIR_PATH"], "/home/u");
  EXPECT_EQ((*vars)["TEMP_FOLDER_PATH"], runtime_paths::temp_directory().string());
  // rfind with position 0 succeeds only when the text starts with the prefix, so this checks for
  // TMPDIR followed by a folder named after the application id.
  EXPECT_EQ((*vars)["TEMP_FOLDER_PATH"].get<std::string>().rfind("/var/tmp/t/io.kestro/", 0), 0u);
  auto logs = get_path("logs");
  EXPECT_EQ((*vars)["LOG_FOLDER_PATH"], *logs);
  // The shared variable names the application's own temporary folder, while get_path gives the
  // plain TMPDIR.
  EXPECT_NE((*vars)["TEMP_FOLDER_PATH"], *get_path("temp"));

  env.set("FRONT_URL", "").set("APP_ID", " ").set("KESTRO_APP_VERSION", "9");
  // The source's text is handed on unchanged; without a source the value is "[]".
  set_focused_hosts_source([] { return std::string(R"(["ppro","aeft"])"); });
  vars = shared_variables();
  EXPECT_EQ((*vars)["FRONT_URL"], "");
  EXPECT_EQ((*vars)["APP_ID"], " ");
  EXPECT_EQ((*vars)["VERSION"], "9");
  EXPECT_EQ((*vars)["FOCUSED_HOSTS_MRU"], R"(["ppro","aeft"])");
}

TEST_F(Environment, GetPath) {
  struct Row {
    std::string name;
    std::string answer;
  };
  // Here appData is built from HOME, unlike APP_DATA_PATH in the shared variables, which is the
  // parent of the user-data directory. Names are matched with case, so UserData is refused.
  const std::vector<Row> rows = {
      {"userData", user_data.string()},
      {"appData", "/home/u/Library/Application Support/Kestro"},
      {"temp", "/var/tmp/t"},
      {"home", "/home/u"},
      {"UserData", "error: electron.getPath(UserData) is not allowlisted"},
  };
  for (const auto& row : rows) {
    auto path = get_path(row.name);
    EXPECT_EQ(path ? path->get<std::string>() : "error: " + path.error(), row.answer) << row.name;
  }
  // USERPROFILE is used once HOME is gone.
  env.set("HOME", std::nullopt).set("USERPROFILE", "/profile");
  EXPECT_EQ(*get_path("home"), "/profile");
  EXPECT_EQ((*shared_variables())["HOME_DIR_PATH"], "/profile");
  // With no home at all the two calls differ: get_path reports an error for home and falls back to
  // the user-data directory for appData, while the shared variables carry an empty text.
  env.set("USERPROFILE", std::nullopt);
  EXPECT_EQ(get_path("home").error(), "home directory is unavailable");
  EXPECT_EQ((*shared_variables())["HOME_DIR_PATH"], "");
  EXPECT_EQ(*get_path("appData"), user_data.string());
  env.set("KESTRO_USER_DATA_DIR", std::nullopt);
  const std::string broken =
      "Vessa setup invariant violated: Kestro user-data directory has not been initialized";
  EXPECT_EQ(shared_variables().error(), broken);
  EXPECT_EQ(get_path("userData").error(), broken);
}

}  // namespace
}  // namespace vessa::preload::environment
