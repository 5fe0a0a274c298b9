// The rules and folder operations of compute task bundles: task router keys, path sets, the
// check of an unpacked bundle, the folder chain below the task root, the staged swap and the
// bounded parallel job runner.
#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/env.hpp"
#include "base/thread.hpp"
#include "resources/activation.hpp"
#include "resources/compute_prepare.hpp"
#include "resources/migration_download.hpp"
#include "support/temp_dir.hpp"

namespace vessa::resources {
namespace {
namespace fs = std::filesystem;
using namespace compute_prepare;
using namespace migration_download;

// A key needs a target and at least one more segment, with no empty segment at the front, middle
// or end. "ppro/con" has the right shape but is refused all the same; "con" is a reserved device
// name on Windows.
TEST(ComputeBundleRules, TaskRouterKeys) {
  const std::vector<std::pair<std::string, bool>> rows = {
      {"ppro/render", true},   {"ppro/render/a/b", true}, {"ppro", false},
      {"ppro//render", false}, {"/ppro/render", false},   {"ppro/render/", false},
      {"ppro/con", false},     {"ppro/a b", false},
  };
  for (const auto& [key, ok] : rows) {
    auto result = validate_task_router_key(key);
    EXPECT_EQ(static_cast<bool>(result), ok) << key;
    // The message is read only when there is one, so a key wrongly accepted fails the expectation
    // above and the loop goes on to the next row.
    if (!ok && !result) {
      EXPECT_EQ(result.error(), ResourceError::Manifest("task router key " + key +
                                                        " must be target/slug[/segment...]"));
    }
  }
  // The loop appends 16 segments to the target, giving 17 in total, which is the longest key
  // accepted; the eighteenth segment tips it over.
  std::string seventeen = "t";
  for (int i = 1; i < 17; ++i) seventeen += "/s";
  EXPECT_TRUE(validate_task_router_key(seventeen));
  EXPECT_FALSE(validate_task_router_key(seventeen + "/s"));
}

TEST(ComputeBundleRules, PortableUniquenessAndOverlap) {
  using Paths = std::vector<std::string>;
  // Paths that differ only in case count as the same, as they would on a file system that ignores
  // case. A path may also not be the parent folder of another, and that comparison ignores case
  // too. The "a.cjs" and "ab.cjs" pair shares a text prefix but no folder relation, so it passes.
  const std::vector<std::pair<Paths, bool>> rows = {
      {{}, true},
      {{"tasks/a.cjs", "tasks/ab.cjs"}, true},
      {{"tasks/A.cjs", "tasks/a.cjs"}, false},
      {{"tasks", "tasks/a.cjs"}, false},
      {{"Tasks", "tasks/a.cjs"}, false},
      {{"tasks/a.cjs", "tasks/a.cjs"}, false},
  };
  for (const auto& [paths, ok] : rows) {
    EXPECT_EQ(portable_compute_paths_are_unique_and_non_overlapping(paths), ok)
        << ::testing::PrintToString(paths);
  }
}

// The result is meant to serve as a single folder name, so a slash is replaced like other
// characters outside letters, digits, dot, dash and underscore.
TEST(ComputeBundleRules, SafePathComponentReplacesEachCharacterOnce) {
  EXPECT_EQ(safe_path_component("1.2.0+7"), "1.2.0_7");
  EXPECT_EQ(safe_path_component("a/b c"), "a_b_c");
  // The two-byte and the three-byte character each shrink to one underscore, so the replacement
  // counts decoded characters; going byte by byte would give five underscores.
  EXPECT_EQ(safe_path_component("v\xc3\xa9x\xe2\x82\xac"), "v_x_");  // two characters, two "_"
  // A byte that is not valid UTF-8 still yields one underscore instead of being dropped or
  // failing.
  EXPECT_EQ(safe_path_component("x\xff"), "x_");
  EXPECT_EQ(safe_path_component("Az09-._"), "Az09-._");
}

// The base ends in a slash and names one version folder. Staying below it takes the same scheme,
// host and port as well as a path under that folder.
TEST(ComputeBundleRules, UrlStaysBelowItsBase) {
  auto u = [](const char* text) { return url::Url::parse(text).value(); };
  const url::Url base = u("https://s.kestro.example/compute/render/1.2.0/");
  // The query plays no part in the comparison.
  EXPECT_TRUE(
      migration_url_stays_below(u("https://s.kestro.example/compute/render/1.2.0/a.cjs?x"), base));
  // Port 443 is the default for https, so writing it out does not make this a different origin.
  EXPECT_TRUE(migration_url_stays_below(
      u("https://s.kestro.example:443/compute/render/1.2.0/tasks/a.cjs"), base));
  EXPECT_FALSE(migration_url_stays_below(
      u("https://s.kestro.example:8443/compute/render/1.2.0/a.cjs"), base));
  EXPECT_FALSE(
      migration_url_stays_below(u("http://s.kestro.example/compute/render/1.2.0/a.cjs"), base));
  // Only the last folder differs, 1.2.1 against 1.2.0, so a comparison that stopped at the shared
  // parent would wrongly accept it.
  EXPECT_FALSE(
      migration_url_stays_below(u("https://s.kestro.example/compute/render/1.2.1/a.cjs"), base));
  // The path is below the base here, yet file URLs are refused: a matching path alone is not
  // enough.
  EXPECT_FALSE(migration_url_stays_below(u("file:///compute/render/1.2.0/a.cjs"),
                                         u("file:///compute/render/1.2.0/")));
}

// A bundle folder with a router naming `tasks` and the given files.
fs::path make_bundle(const test::TempDir& dir, const std::string& name, const Json& router,
                     const std::vector<std::string>& scripts) {
  const std::string folder = name + "/";
  dir.write(folder + "task-router.json", router.dump());
  // The script text is a placeholder; the expected results depend on the router and on where the
  // files lie, not on what the scripts do.
  for (const auto& s : scripts) dir.write(folder + s, "module.exports = 1;\n");
  return dir / name;
}

// Each row changes the good router in one respect and expects the message for that change. The
// later cases need links or folders on disk, so they are built by hand.
TEST(ExtractedTaskBundle, ChecksTheRouterAgainstTheFolder) {
  test::TempDir dir;
  // This file sits beside the bundle folders, so the row that climbs out names a file that really
  // exists and is refused for where it lies, not for being absent.
  dir.write("outside.cjs", "x");
  const Json good{{"scope", "render"}, {"tasks", {{"ppro/cut", "tasks/cut.cjs"}}}};
  struct Row {
    const char* label;
    Json router;
    std::vector<std::string> scripts;
    std::string want;  // empty: passes
  };
  // The ".js" row also writes the script it names, so the extension alone causes the refusal. The
  // absolute row points to an existing .cjs file, which leaves only its absolute form to object
  // to.
  const std::vector<Row> rows = {
      {"good", good, {"tasks/cut.cjs"}, ""},
      {"scope in another case",
       {{"scope", "Render"}, {"tasks", good["tasks"]}},
       {"tasks/cut.cjs"},
       "task-router.json scope does not match render"},
      {"tasks not an object",
       {{"scope", "render"}, {"tasks", Json::array()}},
       {},
       "task-router.json.tasks must be an object"},
      {"no tasks",
       {{"scope", "render"}, {"tasks", Json::object()}},
       {},
       "task-router.json must contain 1-16384 tasks"},
      {"bad key",
       {{"scope", "render"}, {"tasks", {{"ppro", "tasks/cut.cjs"}}}},
       {"tasks/cut.cjs"},
       "task router key ppro must be target/slug[/segment...]"},
      {"value not a string",
       {{"scope", "render"}, {"tasks", {{"ppro/cut", 3}}}},
       {},
       "task router entry ppro/cut must be a string"},
      {"a .js file",
       {{"scope", "render"}, {"tasks", {{"ppro/cut", "tasks/cut.js"}}}},
       {"tasks/cut.js"},
       "task router entry ppro/cut must point to a relative .cjs file"},
      {"absolute",
       {{"scope", "render"}, {"tasks", {{"ppro/cut", (dir / "outside.cjs").string()}}}},
       {},
       "task router entry ppro/cut must point to a relative .cjs file"},
      {"climbs out",
       {{"scope", "render"}, {"tasks", {{"ppro/cut", "../outside.cjs"}}}},
       {},
       "task router entry ppro/cut escapes its verified bundle"},
  };
  // The counter gives each row a fresh folder, b0, b1 and so on, so scripts from one row cannot
  // satisfy the router of the next.
  int n = 0;
  for (const auto& row : rows) {
    fs::path folder = make_bundle(dir, "b" + std::to_string(n++), row.router, row.scripts);
    auto result = validate_extracted_task_bundle("render", folder);
    if (row.want.empty()) {
      EXPECT_TRUE(result) << row.label << ": " << result.error().text;
    } else {
      // Stops the test before the error of a passing bundle would be read.
      ASSERT_FALSE(result) << row.label;
      EXPECT_EQ(result.error(), ResourceError::Manifest(row.want)) << row.label;
    }
  }

  // A link inside the folder pointing outside, a missing script, a missing router and a folder
  // in the router's place.
  fs::path linked = make_bundle(dir, "linked", good, {});
  // With no scripts given, the helper has not made this folder, and the link below needs it.
  fs::create_directories(linked / "tasks");
  // The router entry is the same as in the good row, so its text gives nothing away. Only
  // resolving the link shows that the script lies outside the bundle.
  fs::create_symlink(dir / "outside.cjs", linked / "tasks/cut.cjs");
  EXPECT_EQ(validate_extracted_task_bundle("render", linked).error(),
            ResourceError::Manifest("task router entry ppro/cut escapes its verified bundle"));
  fs::path missing_script = make_bundle(dir, "missing", good, {});
  auto unresolved = validate_extracted_task_bundle("render", missing_script);
  ASSERT_FALSE(unresolved);
  // A script that cannot be found is an io error, unlike the rule violations above, which are
  // manifest errors. Callers can tell the two apart by kind.
  EXPECT_EQ(unresolved.error().kind, ResourceError::Kind::io);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // rest of the message is left open because it is not fixed by the test.
  EXPECT_EQ(unresolved.error().text.rfind("task ppro/cut cannot be resolved: ", 0), 0u);
  // Without a router entry the check ends in an io error, while a folder of that name, tested
  // next, gives the manifest error about a missing or oversized router.
  fs::create_directories(dir / "empty");
  EXPECT_EQ(validate_extracted_task_bundle("render", dir / "empty").error().kind,
            ResourceError::Kind::io);
  fs::create_directories(dir / "dir-router/task-router.json");
  EXPECT_EQ(validate_extracted_task_bundle("render", dir / "dir-router").error(),
            ResourceError::Manifest("task-router.json is missing or exceeds 2 MiB"));
}

// The last argument turns creation of missing folders on. The refusals cover both the text of the
// path and what is found on disk along the way.
TEST(ComputeCacheDirectoryChain, HoldsTheWayFromRootToFolder) {
  test::TempDir dir;
  const fs::path root = dir / "compute-tasks";
  fs::create_directories(root / "real");
  fs::create_symlink(root / "real", root / "link");
  fs::create_symlink(root, dir / "root-link");

  // Folds success and error text into one string, so each case below is a single comparison.
  auto text = [](const ResourceStatus& s) { return s ? std::string("ok") : s.error().text; };
  EXPECT_EQ(text(check_compute_cache_directory_chain(root, root, false)), "ok");
  EXPECT_EQ(text(check_compute_cache_directory_chain(root, root / "real", false)), "ok");
  // The parent step is refused as a path component, before the question of where it would lead;
  // the next case is a plain path outside the root and gets the other message.
  EXPECT_EQ(text(check_compute_cache_directory_chain(root, root / ".." / "x", false)),
            "compute cache directory must use normal path components");
  EXPECT_EQ(text(check_compute_cache_directory_chain(root, dir / "elsewhere", false)),
            "compute cache directory escaped its task root");
  // Creation is on and the link leads to a real folder, so going through it would succeed and make
  // "v" there. The check that follows shows the walk stopped at the link.
  EXPECT_EQ(text(check_compute_cache_directory_chain(root, root / "link" / "v", true)),
            "compute cache directory is not regular");
  EXPECT_FALSE(fs::exists(root / "real" / "v"));
  // The root is held to the same rule as the folders below it: a link is refused even when it
  // leads to a good directory.
  EXPECT_EQ(text(check_compute_cache_directory_chain(dir / "root-link", dir / "root-link", false)),
            "compute cache directory is not regular");
  EXPECT_EQ(check_compute_cache_directory_chain(root, root / "absent", false).error().kind,
            ResourceError::Kind::io);
  // With creation, missing folders in the middle are made one at a time.
  EXPECT_EQ(text(check_compute_cache_directory_chain(root, root / "a" / "b" / "c", true)), "ok");
  EXPECT_TRUE(fs::is_directory(root / "a" / "b" / "c"));
}

// Returns files, folders and links by path relative to the given folder. Links to directories are
// listed but not entered. Comparing the whole set also catches leftovers such as a staging or
// backup folder.
std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    out.insert(fs::relative(it->path(), dir).string());
  }
  return out;
}

TEST(PromoteComputeDirectory, SwapsWholeFoldersAndMovesLinksAsLinks) {
  test::TempDir dir;
  const fs::path root = dir / "root";
  const fs::path bundle = root / "render" / "1.2.0";
  dir.write("root/.incoming-1/task-router.json", "new");
  // The "render" parent does not exist yet, so this first promotion also has to create the way to
  // the bundle.
  ASSERT_TRUE(promote_migration_compute_directory(root, root / ".incoming-1", bundle));
  EXPECT_EQ(test::read_file(bundle / "task-router.json"), "new");
  // The staging folder is missing from the set because it was moved into place, not copied.
  EXPECT_EQ(listing(root),
            (std::set<std::string>{"render", "render/1.2.0", "render/1.2.0/task-router.json"}));

  // Over a previous folder: the old content is gone, no backup remains.
  dir.write("root/.incoming-2/other.cjs", "second");
  ASSERT_TRUE(promote_migration_compute_directory(root, root / ".incoming-2", bundle));
  // The router from the first promotion must be gone: the folders are swapped whole, and merging
  // them would leave both files.
  EXPECT_EQ(listing(root),
            (std::set<std::string>{"render", "render/1.2.0", "render/1.2.0/other.cjs"}));

  // Over a link to a good copy: the link goes, its target stays untouched.
  dir.write("copy/task-router.json", "kept");
  // The folder has to go first, because a link cannot be created over an existing entry.
  fs::remove_all(bundle);
  fs::create_symlink(dir / "copy", bundle);
  dir.write("root/.incoming-3/task-router.json", "third");
  ASSERT_TRUE(promote_migration_compute_directory(root, root / ".incoming-3", bundle));
  // This looks at the entry itself without following it, so it tells a real folder from a link
  // that leads to equal content.
  EXPECT_FALSE(fs::is_symlink(bundle));
  EXPECT_EQ(test::read_file(bundle / "task-router.json"), "third");
  EXPECT_EQ(test::read_file(dir / "copy/task-router.json"), "kept");

  // A staging folder that cannot be moved leaves the previous bundle in place.
  auto failed = promote_migration_compute_directory(root, root / ".incoming-absent", bundle);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ResourceError::Kind::io);
  EXPECT_EQ(test::read_file(bundle / "task-router.json"), "third");
  // A backup still waiting beside the bundle after the failed move would show up here as a second
  // name.
  EXPECT_EQ(listing(root / "render"), (std::set<std::string>{"1.2.0", "1.2.0/task-router.json"}));
}

// The arguments are the number of jobs, the number of workers and a factory that makes one job
// function per worker. Results come back as one list per worker, with pairs of job index and
// result.
TEST(BoundedComputeJobs, StopsPastTheLowestFailureAndNamesItsWorkers) {
  // One worker: after job 2 fails nothing later starts.
  std::vector<std::size_t> ran;
  auto one = run_bounded_compute_file_jobs(6, 1, [&]() -> ComputeFileJob {
    return [&](std::size_t i) -> ResourceResult<std::uint64_t> {
      // No lock is needed while there is a single worker; the vector is read only after the run
      // has returned.
      ran.push_back(i);
      if (i == 2) return io_error("job 2");
      return std::uint64_t{1};
    };
  });
  // The run as a whole succeeds although job 2 failed. A job's error is kept in the lists, so
  // callers must look there too.
  ASSERT_TRUE(one);
  EXPECT_EQ(ran, (std::vector<std::size_t>{0, 1, 2}));
  ASSERT_EQ(one->lists.size(), 1u);
  // The failed job has an entry as well: jobs 0, 1 and 2 make three.
  EXPECT_EQ(one->lists[0].size(), 3u);

  // Four workers, ten jobs: every job runs once, under "compute-download-0".."-3".
  std::mutex m;
  std::set<std::string> names;
  std::atomic<int> factories{0};
  auto four = run_bounded_compute_file_jobs(10, 4, [&]() -> ComputeFileJob {
    ++factories;
    {
      // The factory runs on the worker threads at the same time, so the shared set needs the lock.
      // Calling it there is also what makes the thread names visible.
      std::lock_guard g(m);
      names.insert(base::current_thread_name());
    }
    return [&](std::size_t i) -> ResourceResult<std::uint64_t> { return std::uint64_t{i}; };
  });
  ASSERT_TRUE(four);
  EXPECT_EQ(factories.load(), 4);
  std::set<std::size_t> done;
  // How the ten jobs spread over the workers depends on scheduling, so the lists are merged. A
  // repeated index fails the insert, and ten distinct ones prove that none was skipped.
  for (const auto& list : four->lists) {
    for (const auto& [i, r] : list) EXPECT_TRUE(done.insert(i).second);
  }
  EXPECT_EQ(done.size(), 10u);
  EXPECT_EQ(names, (std::set<std::string>{"compute-download-0", "compute-download-1",
                                          "compute-download-2", "compute-download-3"}));

  // A job that throws marks the outcome panicked; the other workers still end.
  auto panicking = run_bounded_compute_file_jobs(3, 2, [&]() -> ComputeFileJob {
    // The exception must not leave its worker thread, since that would end the process; it has to
    // reach the caller as a flag.
    return [](std::size_t i) -> ResourceResult<std::uint64_t> {
      if (i == 1) throw std::runtime_error("boom");
      return std::uint64_t{1};
    };
  });
  ASSERT_TRUE(panicking);
  EXPECT_TRUE(panicking->panicked);
}

TEST(ComputeFileWrite, CreatesParentsAndReplacesContent) {
  test::TempDir dir;
  ASSERT_TRUE(write_migration_compute_file(dir / "a/b/c.cjs", "first version"));
  // The second text is shorter on purpose. Writing over the old bytes without cutting the file
  // would leave "2ndst version".
  ASSERT_TRUE(write_migration_compute_file(dir / "a/b/c.cjs", "2nd"));
  EXPECT_EQ(test::read_file(dir / "a/b/c.cjs"), "2nd");
  // A regular file stands where the parent folder would have to be, so creating the parents fails
  // and the write reports an io error.
  dir.write("blocker", "file");
  EXPECT_EQ(write_migration_compute_file(dir / "blocker/x.cjs", "x").error().kind,
            ResourceError::Kind::io);
}

// The expected record is a path, a size of 3 and the digest of "abc".
TEST(ComputeFileCheck, SizeThenDigest) {
  ComputeBundleFileIntegrity file{"tasks/a.cjs", 3, activation::hex_digest("abc")};
  EXPECT_TRUE(verify_compute_bundle_download(file, "abc"));
  // "ab" has the wrong size and the wrong digest, and the error names the sizes, so the size is
  // compared first.
  EXPECT_EQ(verify_compute_bundle_download(file, "ab").error(),
            ResourceError::ChecksumMismatch("size:3", "size:2"));
  // "abd" has the right length, so only the digest can tell it from the expected content.
  EXPECT_EQ(verify_compute_bundle_download(file, "abd").error(),
            ResourceError::ChecksumMismatch(file.sha256, activation::hex_digest("abd")));
}

TEST(ComputeDataRoot, FollowsTheUserDataVariable) {
  {
    // The inner block ends this override before the next one for the same variable begins.
    base::env::ScopedOverride env{"KESTRO_USER_DATA_DIR", "/data/kestro"};
    EXPECT_EQ(compute_task_root_directory(), fs::path("/data/kestro/compute-tasks"));
  }
  // With the variable unset the root falls back to the temporary folder, with an extra "Kestro"
  // level that the configured path does not get. Both overrides must still be alive when the root
  // is computed.
  base::env::ScopedOverride env{"KESTRO_USER_DATA_DIR", std::nullopt};
  base::env::ScopedOverride tmp{"TMPDIR", "/var/tmp-test"};
  EXPECT_EQ(compute_task_root_directory(), fs::path("/var/tmp-test/Kestro/compute-tasks"));
}

}  // namespace
}  // namespace vessa::resources
