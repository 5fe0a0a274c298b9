#include "app/directories/directories.hpp"

#include <gtest/gtest.h>

#include "base/env.hpp"
#include "runtime_paths/runtime_paths.hpp"

namespace vessa::app {
namespace {

using framework::BaseDirectory;

// The directories pages are told are the shell's own: the folder setup resolves the user data
// from, and the runtime folders the shell writes its logs and temporary files to.
TEST(ShellDirectories, PagesAreToldTheFoldersTheShellUses) {
  base::env::ScopedOverride env;
  env.set("HOME", "/home/editor")
      .set("TEMP_FOLDER_PATH", "/var/tmp/kestro-runtime")
      .set("LOG_FOLDER_PATH", std::nullopt);
  auto resolve = shell_directories("io.kestro.vessa");
  struct Row {
    BaseDirectory directory;
    std::string path;
  };
  const std::vector<Row> rows = {
      {BaseDirectory::app_data, "/home/editor/Library/Application Support/io.kestro.vessa"},
      {BaseDirectory::app_config, "/home/editor/Library/Application Support/io.kestro.vessa"},
      {BaseDirectory::app_local_data, "/home/editor/Library/Application Support/io.kestro.vessa"},
      {BaseDirectory::app_cache, "/home/editor/Library/Caches/io.kestro.vessa"},
      {BaseDirectory::app_log, "/var/tmp/kestro-runtime/logs"},
      {BaseDirectory::temp, "/var/tmp/kestro-runtime"},
      {BaseDirectory::home, "/home/editor"},
      {BaseDirectory::document, "/home/editor/Documents"},
      {BaseDirectory::video, "/home/editor/Movies"},
      {BaseDirectory::font, "/home/editor/Library/Fonts"},
  };
  for (const auto& row : rows) {
    auto path = resolve(row.directory);
    ASSERT_TRUE(path) << static_cast<int>(row.directory) << ": " << path.error();
    EXPECT_EQ(*path, row.path) << static_cast<int>(row.directory);
  }
  // The same computation setup runs, and the runtime folders' own.
  EXPECT_EQ(*resolve(BaseDirectory::app_data), app_data_directory("io.kestro.vessa")->string());
  EXPECT_EQ(*resolve(BaseDirectory::app_log), runtime_paths::log_directory().string());
  EXPECT_EQ(*resolve(BaseDirectory::temp), runtime_paths::temp_directory().string());
  // Read anew at each question: the log folder the start-up exports moves the answer.
  env.set("LOG_FOLDER_PATH", "/var/log/kestro");
  EXPECT_EQ(*resolve(BaseDirectory::app_log), "/var/log/kestro");
  for (auto none : {BaseDirectory::resource, BaseDirectory::executable, BaseDirectory::runtime,
                    BaseDirectory::templates}) {
    auto path = resolve(none);
    ASSERT_FALSE(path) << static_cast<int>(none);
    EXPECT_EQ(path.error(), "unknown path");
  }
  // Without an absolute home only the runtime folders are known.
  env.set("HOME", "relative/home");
  auto homeless = resolve(BaseDirectory::app_data);
  ASSERT_FALSE(homeless);
  EXPECT_EQ(homeless.error(), "unknown path");
  EXPECT_EQ(*resolve(BaseDirectory::temp), "/var/tmp/kestro-runtime");
}

}  // namespace
}  // namespace vessa::app
