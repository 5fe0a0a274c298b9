/*
 * Runs one table of HOME and USERPROFILE values through the Adobe folder lookups and checks that
 * they agree for both hosts. A row either gives the base folder that the extension roots hang
 * from, or has no base and expects every lookup to fail.
 */
#include "adobe/paths.hpp"

#include <gtest/gtest.h>

#include "base/env.hpp"

namespace vessa::adobe {
namespace {

namespace fs = std::filesystem;

TEST(AdobePaths, HomeFolderRule) {
  struct Row {
    std::optional<std::string> home;
    std::optional<std::string> profile;
    std::optional<std::string> base;  // none: "home directory is unavailable"
  };
  // An unset HOME falls back to USERPROFILE, but an empty one does not: the third row has a usable
  // profile and still gets no base. A relative path is refused from either variable.
  const std::vector<Row> rows = {
      {"/Users/editor", "/Users/other", "/Users/editor/Library/Application Support/Adobe"},
      {std::nullopt, "/Users/other", "/Users/other/Library/Application Support/Adobe"},
      {"", "/Users/other", std::nullopt},
      {"Users/editor", std::nullopt, std::nullopt},
      {std::nullopt, "relative", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.home.value_or("<unset>"));
    base::env::ScopedOverride env;
    env.set("HOME", row.home).set("USERPROFILE", row.profile);
    auto ppro = paths::directory_paths(true);
    auto aeft = paths::directory_paths(false);
    if (!row.base) {
      EXPECT_EQ(ppro.error(), "home directory is unavailable");
      EXPECT_EQ(aeft.error(), "home directory is unavailable");
      EXPECT_EQ(host_extension_root("aeft").error(), "home directory is unavailable");
      // The same failure shows here as nullopt, without a message.
      EXPECT_EQ(paths::ppro_cep_extensions_root(), std::nullopt);
      continue;
    }
    ASSERT_TRUE(ppro && aeft);
    EXPECT_EQ(ppro->base, fs::path(*row.base));
    EXPECT_EQ(ppro->extension_root, fs::path(*row.base) / "CEP" / "extensions");
    EXPECT_EQ(aeft->extension_root,
              fs::path(*row.base) / "Common/Plug-ins/7.0/MediaCore" / std::string(kVendorFolder));
    EXPECT_EQ(paths::ppro_cep_extensions_root(), ppro->extension_root);
    EXPECT_EQ(host_extension_root("ppro").value(), ppro->extension_root);
  }
  // Host names are case sensitive.
  EXPECT_EQ(host_extension_root("PPRO").error(), "Adobe directory host must be ppro or aeft");
}

}  // namespace
}  // namespace vessa::adobe
