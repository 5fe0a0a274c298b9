/*
 * Exercises choosing an installed application bundle, and the project to open with it, and then
 * handing both to the system's open tool. Each test builds a throwaway applications folder and
 * home folder, so the answers depend on the bundles and preference files that test creates. The
 * fixture's recent() feeds the project lookup by rewriting a preference file and setting file
 * times, and bundle() gives the path expected back. Tests that launch also create a HostWorld,
 * whose recorded calls show which arguments reached the tool.
 */
#include "host_application/launch.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "base/env.hpp"
#include "support/host_world.hpp"
#include "support/temp_dir.hpp"

namespace vessa::host_application {
namespace {

namespace fs = std::filesystem;
using adobe::AdobeHost;
using test::HostWorld;

class Launch : public ::testing::Test {
 protected:
  // The home folder lies inside the temporary directory, where recent() writes its preference
  // files. USERPROFILE is unset so that a value from the machine cannot take part in the lookup.
  Launch() { env.set("HOME", (dir / "home").string()).set("USERPROFILE", std::nullopt); }

  fs::path bundle(const std::string& name) { return root / name / (name + ".app"); }
  // A Premiere Pro project recorded under a preference version folder.
  fs::path recent(const std::string& version, const std::string& name, std::int64_t seconds) {
    auto path = dir.write("projects/" + name, "p");
    // Sets access and modification time to the same whole second, so tests order projects by the
    // seconds they pass rather than by the moment of creation.
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    // Entries pile up per version because the write below replaces the whole preference file.
    // Calls for one version therefore appear in the file in call order, which matters when two
    // projects have equal times.
    references[version] +=
        "<BE.Prefs.MRU.Document.0>" + path.string() + "</BE.Prefs.MRU.Document.0>";
    dir.write(
        "home/Documents/Adobe/Premiere Pro/" + version + "/Profile-1/Adobe Premiere Pro Prefs",
        references[version]);
    // The lookup answers with canonical paths, so a temporary directory reached through a symlink
    // would otherwise make the comparison fail.
    return fs::canonical(path);
  }

  test::TempDir dir;
  // Declaration order matters here: root is built from dir, and the applications override is built
  // from root.
  fs::path root = dir / "Applications";
  adobe::ScopedApplicationsRoot applications{root};
  base::env::ScopedOverride env;
  std::map<std::string, std::string> references;
};

TEST_F(Launch, TargetsFromTheInstalledBundles) {
  struct Row {
    std::string name;
    std::vector<std::string> bundles;  // relative to the applications folder
    AdobeHost host;
    std::string answer;  // the bundle chosen, or the error
  } rows[] = {
      {"bundle directly in the folder",
       {"Adobe After Effects 2025.app"},
       AdobeHost::after_effects,
       "Adobe After Effects 2025.app"},
      {"the folder's bundle first",
       {"Adobe Premiere Pro 2025.app", "Adobe Premiere Pro 2025/Adobe Premiere Pro 2025.app"},
       AdobeHost::premiere_pro,
       "Adobe Premiere Pro 2025/Adobe Premiere Pro 2025.app"},
      {"highest version",
       {"Adobe Premiere Pro 2024.app", "Adobe Premiere Pro 2026.app"},
       AdobeHost::premiere_pro,
       "Adobe Premiere Pro 2026.app"},
      {"too old",
       {"Adobe Premiere Pro 2023.app"},
       AdobeHost::premiere_pro,
       "No installed Adobe Premiere Pro version found (2024+)"},
      {"After Effects 2024 does not count",
       {"Adobe After Effects 2024.app"},
       AdobeHost::after_effects,
       "No installed Adobe After Effects version found (2025+)"},
  };
  for (const auto& row : rows) {
    // Each row starts from an empty applications folder; a bundle left by an earlier row could win
    // the version choice.
    fs::remove_all(root);
    for (const auto& bundle_path : row.bundles) fs::create_directories(root / bundle_path);
    auto target = find_target(row.host);
    // Success and failure are folded into one string: the bundle path relative to the root, or the
    // error text.
    EXPECT_EQ(target ? fs::relative(target->app_bundle, root).string() : target.error(), row.answer)
        << row.name;
    if (target) {
      // No preference file exists in this test, so a bundle is chosen without a project.
      EXPECT_EQ(target->project_file, std::nullopt) << row.name;
    }
  }
  fs::create_directories(root / "Adobe Premiere Pro 2026.app");
  // A version maps to a bundle through its major number: 26 gives the 2026 bundle, and neither the
  // leading plus nor the minor 1 gets in the way.
  EXPECT_EQ(installed_target(AdobeHost::premiere_pro, "+26.1"),
            root / "Adobe Premiere Pro 2026.app");
  // Each of these must give no bundle rather than a wrong one. 4294967295 is the largest unsigned
  // 32-bit value, so adding 2000 to it for a year would not fit in 32 bits.
  for (const char* version : {"", "x.0", "-26.0", "4294967295.0", "26a"}) {
    EXPECT_EQ(installed_target(AdobeHost::premiere_pro, version), std::nullopt) << version;
  }
}

TEST_F(Launch, TheNewestProjectWithAnInstalledVersionChoosesTheBundle) {
  fs::create_directories(bundle("Adobe Premiere Pro 2024"));
  fs::create_directories(bundle("Adobe Premiere Pro 2025"));
  recent("26.0", "newest.prproj", 3000);  // no 2026 installed: passed over
  // Second newest at 2000 seconds, yet the winner: 3000 belongs to a version with no bundle, and
  // 1000 is older although its 2025 bundle is the higher version.
  auto in_2024 = recent("24.0", "older.prproj", 2000);
  recent("25.0", "oldest.prproj", 1000);
  EXPECT_EQ(find_target(AdobeHost::premiere_pro).value(),
            (LaunchTarget{bundle("Adobe Premiere Pro 2024"), in_2024}));
}

TEST_F(Launch, DetectedExecutables) {
  auto executable = HostWorld::install(root, "Adobe After Effects 2025");
  dir.write("plain/file.app", "not a bundle");
  // The upper-case extension shows that the bundle suffix is matched by case: the file inside
  // exists, but no enclosing folder ends in ".app".
  fs::create_directories(root / "Upper.APP/Contents/MacOS");
  dir.write("Applications/Upper.APP/Contents/MacOS/x", "x");
  // The rows separate two refusals. A relative path, a missing path and a directory count as
  // unavailable; an existing file with no ".app" folder above it is reported as outside a bundle.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {executable.string(), bundle("Adobe After Effects 2025").string()},
      {"Applications/Adobe After Effects 2025", "Detected Adobe executable is unavailable"},
      {(root / "missing").string(), "Detected Adobe executable is unavailable"},
      {bundle("Adobe After Effects 2025").string(), "Detected Adobe executable is unavailable"},
      {(dir / "plain/file.app").string(),
       "Detected Adobe executable is not inside an application bundle"},
      {(root / "Upper.APP/Contents/MacOS/x").string(),
       "Detected Adobe executable is not inside an application bundle"},
  };
  for (const auto& [path, answer] : rows) {
    auto target = detected_launch_target(path);
    EXPECT_EQ(target ? target->app_bundle.string() : target.error(), answer) << path;
  }
}

TEST_F(Launch, OpenGetsEachPathAsOneArgument) {
  HostWorld world(dir / "world");
  const auto app = bundle("Adobe Premiere Pro 2025");
  // Quotes, a command substitution and backticks would be altered by a shell. The recorded call
  // must hold the name unchanged as one argument.
  const fs::path project = dir / "it's \"$(x)\" `y`.prproj";
  EXPECT_TRUE(launch({app, project}));
  EXPECT_TRUE(launch({app, std::nullopt}));
  EXPECT_EQ(world.calls("open"),
            (std::vector<std::vector<std::string>>{{"-a", app.string(), project.string()},
                                                   {"-a", app.string()}}));
  EXPECT_EQ(world.processes().back(), HostWorld::process_line("Adobe Premiere Pro 2025"));

  world.set_mode("open", "fail");
  EXPECT_EQ(launch({app, std::nullopt}).error(), "LSOpenURLsWithRole() failed");
  // With nothing printed by the tool, the error falls back to a message naming the bundle; the
  // mode before it had text to pass on.
  world.set_mode("open", "fail-quiet");
  EXPECT_EQ(launch({app, std::nullopt}).error(),
            "failed to open Adobe application " + app.string());
  // Starts from the paths in force, so that only the open tool goes missing.
  system_tools::Paths gone = system_tools::paths();
  gone.open = dir / "no-such-tool";
  system_tools::ScopedPaths scoped(gone);
  EXPECT_FALSE(launch({app, std::nullopt}));
}

TEST_F(Launch, DetectedPremiereOpensTheNewestProjectOfItsVersion) {
  HostWorld world(dir / "world");
  auto executable = HostWorld::install(root, "Adobe Premiere Pro 2025");
  const adobe::installations::AdobeHostInstallation installed{executable.string(), "25.0", 2025};
  recent("25.0", "first.prproj", 2000);
  auto later = recent("25.0", "later.prproj", 2000);  // the same time, later in the list
  recent("25.0", "older.prproj", 1000);
  // Newest of all at 9000 seconds, but recorded under 24.0, so it must not be opened with the 25.0
  // installation.
  recent("24.0", "other-version.prproj", 9000);
  EXPECT_TRUE(launch_detected_premiere_with_recent_project(installed));
  // The plain launch passes no project even though recent ones exist, hence the second recorded
  // call has only the bundle.
  EXPECT_TRUE(launch_detected_installation(installed));
  const auto app = bundle("Adobe Premiere Pro 2025").string();
  EXPECT_EQ(world.calls("open"),
            (std::vector<std::vector<std::string>>{{"-a", app, later.string()}, {"-a", app}}));

  // An unreadable recent list opens the home screen; an unavailable executable opens nothing.
  dir.write("home/Documents/Adobe/Premiere Pro/25.0/Profile-1/Adobe Premiere Pro Prefs", "\xFF");
  // The byte 0xFF never occurs in UTF-8, so reading the list fails, and the launch still succeeds
  // without a project.
  EXPECT_TRUE(launch_detected_premiere_with_recent_project(installed));
  EXPECT_EQ(launch_detected_premiere_with_recent_project({"relative", "25.0", 2025}).error(),
            "Detected Adobe executable is unavailable");
  // Two calls from before plus the home screen launch; the relative executable added none.
  EXPECT_EQ(world.calls("open").size(), 3u);
  EXPECT_EQ(world.calls("open").back(), (std::vector<std::string>{"-a", app}));
}

}  // namespace
}  // namespace vessa::host_application
