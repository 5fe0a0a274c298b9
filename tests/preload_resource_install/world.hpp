/*
 * A scratch world for tests of resource installs, with helpers that write and read files and turn
 * results into comparable text. Constructing a World lays out the folders and points the
 * environment at them; destroying it empties the shared model of installs, so one test's entries
 * don't reach the next.
 */
#pragma once
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/env.hpp"
#include "preload/paths/install_model.hpp"
#include "support/temp_dir.hpp"

namespace vessa::preload::resource_install::test_world {

namespace fs = std::filesystem;

inline const std::string kSuffix = ".kestro-staging-resource-candidate";

// A user-data directory (its resources root not created) and a temporary folder of our own.
class World {
 public:
  World() {
    // Resolved first, so the paths built from it hold no symbolic links.
    base = fs::canonical(dir.path());
    user_data = base / "ud";
    root = user_data / "resources";
    temp = base / "tmp";
    fs::create_directories(user_data);
    fs::create_directories(temp);
    env.set("KESTRO_USER_DATA_DIR", user_data.string()).set("TEMP_FOLDER_PATH", temp.string());
  }
  ~World() {
    auto installs = model::resource_installs().lock("poisoned");
    if (installs) (*installs)->clear();
  }
  static void write(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Declared before env, so the folder outlives the overrides on destruction.
  test::TempDir dir;
  base::env::ScopedOverride env;
  fs::path base, user_data, root, temp;
};

inline nlohmann::json one(nlohmann::json object) {
  return nlohmann::json::array({std::move(object)});
}

// Success and failure become one string, so a single comparison covers both.
inline std::string outcome(const Result<nlohmann::json>& result) {
  return result ? result->dump() : "error: " + result.error();
}

}  // namespace vessa::preload::resource_install::test_world
