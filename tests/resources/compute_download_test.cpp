// Compute task bundles fetched over loopback HTTPS: the V3 bundles downloaded file by file and
// swapped in whole, and the schema-2 archives of the bundle preparation.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/env.hpp"
#include "crypto/crypto.hpp"
#include "net/net.hpp"
#include "resources/activation.hpp"
#include "resources/compute_prepare.hpp"
#include "resources/fixture.hpp"
#include "resources/migration_candidate.hpp"
#include "resources/migration_download.hpp"
#include "resources/signature.hpp"
#include "support/eventually.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace vessa::resources {
namespace {
namespace fs = std::filesystem;
using migration_candidate::migration_candidate_remote_task_bundles;
using test::HttpServer;

constexpr const char* kHost = "storage.kestro.example";

// Lists directories as well as files, with paths relative to dir, so a leftover empty folder shows
// up too. The iterator throws if dir does not exist, which fails the test that calls it.
std::set<std::string> download_listing(const fs::path& dir) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    out.insert(fs::relative(it->path(), dir).string());
  }
  return out;
}

// Keeps regular files only and returns the same type as Files, so an installed bundle can be
// compared with the published one in a single EXPECT_EQ. A stray empty directory stays invisible
// here; download_listing covers that.
std::map<std::string, std::string> contents(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->is_regular_file()) out[fs::relative(it->path(), dir).string()] = test::read_file(*it);
  }
  return out;
}

using Files = std::map<std::string, std::string>;  // path -> bytes (sorted: the router first)

// Builds a router plus `scripts` task files, each task name pointing at its file. The router is
// dumped last because it needs the finished task map. The same arguments give the same bytes,
// which lets the fault table recompute expected hashes and sizes by calling this again.
Files bundle_files(const std::string& id, int scripts) {
  Json tasks = Json::object();
  Files files;
  for (int i = 0; i < scripts; ++i) {
    std::string path = "tasks/s" + std::to_string(i) + ".cjs";
    tasks["ppro/s" + std::to_string(i)] = path;
    // The padding gives each script its own length: the first line is 20 bytes for a one-digit i,
    // so s0 is 20 bytes, s1 is 120 and s3 is 320.
    files[path] = "module.exports = " + std::to_string(i) + ";\n" +
                  std::string(std::size_t{100} * static_cast<std::size_t>(i), 'x');
  }
  files["task-router.json"] = Json{{"scope", id}, {"tasks", tasks}}.dump();
  return files;
}

// The loopback HTTPS storage host; each file below /compute/ answers its bytes unless a test
// scripts another answer for it.
struct Storage {
  // Declared before `scoped`, so the redirected network settings are dropped before the server
  // they point at goes away.
  HttpServer server{HttpServer::Scheme::https};
  std::optional<net::ScopedSettings> scoped;
  // Guards `bytes` and `scripted`, which the test thread writes while server threads read them. It
  // is not recursive, so a caller must release it before calling script() or publish().
  std::mutex mutex;
  std::map<std::string, std::string> bytes;  // URL path -> body
  std::map<std::string, HttpServer::Handler> scripted;

  Storage() {
    // One catch-all route takes every GET, so a test can add or replace an answer after the server
    // has started. A scripted answer wins over stored bytes for the same path.
    server.get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      HttpServer::Handler handler;
      {
        // The handler is copied out under the lock and called after it is released. A scripted
        // answer may block until another request has been answered, and that request needs this
        // mutex for its own lookup.
        std::lock_guard g(mutex);
        if (auto s = scripted.find(req.path); s != scripted.end()) handler = s->second;
      }
      if (handler) return handler(req, res);
      std::lock_guard g(mutex);
      auto found = bytes.find(req.path);
      if (found == bytes.end()) {
        res.status = 404;
        return;
      }
      res.set_content(found->second, "application/octet-stream");
    });
    server.start();
    // Comes after start() because the settings need the port the server listens on. They trust the
    // test certificate authority and send kHost to the loopback address, so the code under test
    // can use an ordinary HTTPS URL.
    scoped.emplace(
        net::Settings{test::test_certificates().ca, {{kHost, server.port(), "127.0.0.1"}}});
  }
  std::string url(const std::string& path) { return server.url(path, kHost); }

  // Publishes the files and answers the legacy `computes` entry naming them.
  Json publish(const std::string& id, const std::string& version, const Files& files) {
    // Size, hash and digest are all computed from the bytes that are served, so an entry is
    // consistent until a test scripts a fault. Publishing only fills the map and causes no
    // request.
    std::string folder = "/compute/" + id + "/" + version + "/";
    Json listed = Json::array();
    std::vector<migration_download::ComputeBundleFileIntegrity> declared;
    auto add = [&](const std::string& path, const std::string& body) {
      declared.push_back({path, body.size(), crypto::sha256_hex(body)});
      listed.push_back(
          {{"path", path}, {"size", body.size()}, {"sha256", crypto::sha256_hex(body)}});
      // Taken per file inside the helper, not for the whole of publish(), so hashing is done
      // without blocking the server threads for longer than one insertion.
      std::lock_guard g(mutex);
      bytes[folder + path] = body;
    };
    // The router leads the list whatever else the bundle holds, and the digest is taken over the
    // files in this same order. A Files map without a router makes at() throw.
    add("task-router.json", files.at("task-router.json"));
    for (const auto& [path, body] : files) {
      if (path != "task-router.json") add(path, body);
    }
    std::string digest =
        crypto::sha256_hex(migration_download::compute_bundle_digest_input(declared));
    // Only the router has a URL in the entry. The other files are listed by relative path and
    // served below the same folder.
    return Json{
        {"id", id},
        {"version", version},
        {"url", url(folder + "task-router.json")},
        {"metadata",
         {{"computeBundle", {{"schemaVersion", 1}, {"digest", digest}, {"files", listed}}}}}};
  }
  void script(const std::string& path, HttpServer::Handler handler) {
    std::lock_guard g(mutex);
    scripted[path] = std::move(handler);
  }
};

// Points the user data directory at a temporary folder for the life of the object. `dir` must come
// first: `env` reads its path when constructed and is undone before the folder is removed.
struct DataRoot {
  test::TempDir dir;
  base::env::ScopedOverride env{"KESTRO_USER_DATA_DIR", dir.path().string()};
  fs::path root() const { return dir / "compute-tasks"; }
};

// Spells out the exact text expected for one bundle, for example
// [{"folderPath":"/x/render/1.2.0","scope":"render"}]. Tests compare it as a string, so member
// order and spacing count too.
std::string config_of(const fs::path& folder, const std::string& scope) {
  return Json::array({Json{{"folderPath", folder.string()}, {"scope", scope}}}).dump();
}

// Follows the request counter through three runs over one entry: 10 requests for the first
// install, still 10 when the copy is exact, and 20 after the copy has become stale.
TEST(RemoteComputeBundles, DownloadsOnceReusesAnExactCopyAndReplacesAStaleOneWhole) {
  Storage storage;
  DataRoot data;
  const Files files = bundle_files("render", 9);
  const Json entry = storage.publish("render", "1.2.0", files);

  auto first = migration_candidate_remote_task_bundles({entry});
  ASSERT_TRUE(first) << first.error().message();
  const fs::path bundle = data.root() / "render" / "1.2.0";
  EXPECT_EQ(first->task_root, data.root());
  EXPECT_EQ(first->configs, config_of(bundle, "render"));
  EXPECT_EQ(contents(bundle), files);
  EXPECT_EQ(download_listing(data.root()).count("render/1.2.0/tasks"), 1u);
  // Nine scripts and the router make 10 files, and with the three directories the whole root holds
  // exactly 13 names. A leftover temporary beside the bundle would break the count.
  EXPECT_EQ(download_listing(data.root()).size(), files.size() + 3);  // render, render/1.2.0, tasks
  EXPECT_EQ(storage.server.request_count(), files.size());

  auto again = migration_candidate_remote_task_bundles({entry});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->configs, first->configs);
  EXPECT_EQ(storage.server.request_count(), files.size());  // no request for an exact copy

  // One extra file makes the copy stale: it is fetched again and replaced as a whole.
  std::ofstream(bundle / ".DS_Store") << "finder";
  auto stale = migration_candidate_remote_task_bundles({entry});
  ASSERT_TRUE(stale) << stale.error().message();
  EXPECT_EQ(contents(bundle), files);
  // All ten files are requested again although the only difference was an extra file: nothing of
  // the stale copy is reused. The equality above also shows that the extra file is gone.
  EXPECT_EQ(storage.server.request_count(), 2 * files.size());
  // Both the staging folder and the set-aside old copy must have disappeared once the swap is
  // complete, at whatever depth they were created.
  for (const auto& name : download_listing(data.root())) {
    EXPECT_EQ(name.find(".incoming-"), std::string::npos) << name;
    EXPECT_EQ(name.find(".backup-"), std::string::npos) << name;
  }
}

// One way for a download to go wrong, with the error it must produce. `inject` runs after a good
// install, so it changes only what the server answers on the second run.
struct Fault {
  const char* label;
  std::function<void(Storage&, const std::string& folder)> inject;
  ResourceError want;
  bool prefix = false;  // Io texts carrying the client's words: compare the fixed start
};

TEST(RemoteComputeBundles, AFailedDownloadLeavesThePreviousBundleAndNoTemporaries) {
  const Files files = bundle_files("render", 6);  // jobs 0..5 are tasks/s0..s5
  const std::string folder = "/compute/render/1.2.0/";
  const std::vector<Fault> faults = {
      {"jobs 2 and 5 fail, 5 first: job 2's error",
       [](Storage& s, const std::string& f) {
         // Held by shared_ptr because inject returns long before the handlers run on the server's
         // threads. The pair holds the mutex and the condition variable, and `done` is read and
         // written under that mutex.
         auto answered = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
         auto done = std::make_shared<bool>(false);
         s.script(f + "tasks/s5.cjs",
                  [answered, done](const httplib::Request&, httplib::Response& res) {
                    res.status = 404;
                    std::lock_guard g(answered->first);
                    *done = true;
                    answered->second.notify_all();
                  });
         s.script(f + "tasks/s2.cjs",
                  [answered, done](const httplib::Request&, httplib::Response& res) {
                    std::unique_lock g(answered->first);
                    // Waiting on the flag, not just on a signal, also covers s5 having answered
                    // before s2 gets here. The time limit keeps the test from hanging if s5 is
                    // never requested. The expected error names s2, so the lowest job number
                    // decides, not the first failure to arrive.
                    answered->second.wait_for(g, vessa::test::kHangGuard, [&] { return *done; });
                    res.status = 404;
                  });
       },
       ResourceError::Io("compute file render/tasks/s2.cjs download failed: 404 Not Found")},
      {"a file with other bytes",
       [](Storage& s, const std::string& f) {
         // Has the same 120 bytes in length as the published s1, with a 9 in place of the 1. The
         // size therefore matches and only the hash can tell them apart.
         s.script(f + "tasks/s1.cjs", [](const httplib::Request&, httplib::Response& res) {
           res.set_content("module.exports = 9;\n" + std::string(100, 'x'), "text/plain");
         });
       },
       ResourceError::ChecksumMismatch(
           crypto::sha256_hex(bundle_files("render", 6)["tasks/s1.cjs"]),
           crypto::sha256_hex("module.exports = 9;\n" + std::string(100, 'x')))},
      {"a short file",
       [](Storage& s, const std::string& f) {
         // Five bytes arrive where 320 were declared. The mismatch is reported in sizes,
         // "size:320" against "size:5", so the length is compared before any hash.
         s.script(f + "tasks/s3.cjs", [](const httplib::Request&, httplib::Response& res) {
           res.set_content("short", "text/plain");
         });
       },
       ResourceError::ChecksumMismatch(
           "size:" + std::to_string(bundle_files("render", 6)["tasks/s3.cjs"].size()), "size:5")},
      {"a file redirected inside its own folder",
       [](Storage& s, const std::string& f) {
         // The target is a genuine file of the same bundle, yet the redirect is refused. Its 20
         // bytes would not match s4's declared 420 either, so the expected text also shows that
         // the redirect is judged before the size.
         s.script(f + "tasks/s4.cjs", HttpServer::redirect(302, f + "tasks/s0.cjs"));
       },
       ResourceError::Manifest("compute file render/tasks/s4.cjs redirected outside its bundle")},
      {"the router redirected",
       [](Storage& s, const std::string& f) {
         // The target serves the very same router bytes.
         {
           // This block ends before script() is called, because script() locks the same mutex and
           // would otherwise block on its own thread.
           std::lock_guard g(s.mutex);
           s.bytes[f + "router-copy.json"] = s.bytes[f + "task-router.json"];
         }
         // With identical bytes behind the redirect, size and hash would both pass. Only the
         // change of URL can cause the refusal.
         s.script(f + "task-router.json", HttpServer::redirect(302, f + "router-copy.json"));
       },
       ResourceError::Manifest("compute render router redirected away from its Core V3 URL")},
      {"a file announcing more than 16 MiB",
       [](Storage& s, const std::string& f) {
         // 16'777'217 is 16 MiB plus one byte. The published s0 is only 20 bytes, yet the limit is
         // what gets reported, not a size mismatch.
         s.script(f + "tasks/s0.cjs", HttpServer::body_with_length(16'777'217, 10));
       },
       ResourceError::Manifest("compute file render/tasks/s0.cjs exceeds the 16 MiB limit")},
  };
  // Each fault gets its own server and data root, so neither a scripted answer nor a changed
  // bundle reaches the next row.
  for (const auto& fault : faults) {
    Storage storage;
    DataRoot data;
    const Json entry = storage.publish("render", "1.2.0", files);
    ASSERT_TRUE(migration_candidate_remote_task_bundles({entry})) << fault.label;
    const fs::path bundle = data.root() / "render" / "1.2.0";
    // A stale installed copy: it must be downloaded again, and must survive the failure.
    std::ofstream(bundle / "tasks" / "s0.cjs", std::ios::app) << "// edited";
    // Taken after the edit, so the comparison below demands the edited copy back byte for byte.
    // Without the edit the installed copy would be exact, no request would be made and the
    // injected fault would never be met.
    const auto before = contents(bundle);

    fault.inject(storage, folder);
    auto failed = migration_candidate_remote_task_bundles({entry});
    ASSERT_FALSE(failed) << fault.label;
    EXPECT_EQ(failed.error(), fault.want) << fault.label << ": " << failed.error().message();
    EXPECT_EQ(contents(bundle), before) << fault.label;
    // Spelled out in full because contents() skips directories: an empty staging or backup folder
    // left behind by the failed run would show only here.
    EXPECT_EQ(
        download_listing(data.root()),
        (std::set<std::string>{
            "render", "render/1.2.0", "render/1.2.0/task-router.json", "render/1.2.0/tasks",
            "render/1.2.0/tasks/s0.cjs", "render/1.2.0/tasks/s1.cjs", "render/1.2.0/tasks/s2.cjs",
            "render/1.2.0/tasks/s3.cjs", "render/1.2.0/tasks/s4.cjs", "render/1.2.0/tasks/s5.cjs"}))
        << fault.label;
  }
}

TEST(RemoteComputeBundles, RefusalsThatComeBeforeAnyRequest) {
  Storage storage;
  DataRoot data;
  const Json render = storage.publish("render", "1.2.0", bundle_files("render", 1));
  // Reduces a result to "ok" or its error text, so accepted and refused calls can be checked in
  // the same form.
  auto text = [](const ResourceResult<migration_candidate::RemoteTaskBundles>& r) {
    return r ? std::string("ok") : r.error().text;
  };
  EXPECT_EQ(text(migration_candidate_remote_task_bundles({})),
            "computes must contain 1-128 entries");
  // The 129 entries are identical, so they also break the uniqueness rule. The count is what gets
  // reported, so it is checked first.
  EXPECT_EQ(text(migration_candidate_remote_task_bundles(std::vector<Json>(129, render))),
            "computes must contain 1-128 entries");
  ASSERT_EQ(text(migration_candidate_remote_task_bundles({render})), "ok");
  // Read after the one successful install. Every refusal below is measured against this number at
  // the end of the big-bundle case.
  const std::size_t requests = storage.server.request_count();

  // The two ids differ only in case and would share one folder on a file system that ignores case,
  // so they may not appear together.
  Json upper = storage.publish("Render", "1.2.0", bundle_files("Render", 1));
  EXPECT_EQ(text(migration_candidate_remote_task_bundles({render, upper})),
            "migration compute id/version is invalid or not portable-unique");
  // The version becomes a folder name. ".." would climb out of the id folder, and a trailing dot
  // is dropped by Windows, which would make "1.2." and "1.2" the same folder.
  for (const char* version : {"1.2.", ".."}) {
    Json bad = render;
    bad["version"] = version;
    EXPECT_EQ(text(migration_candidate_remote_task_bundles({bad})),
              "migration compute id/version is invalid or not portable-unique")
        << version;
  }
  Json no_url = render;
  no_url.erase("url");
  EXPECT_EQ(text(migration_candidate_remote_task_bundles({no_url})),
            "migration compute URL is missing");
  EXPECT_EQ(text(migration_candidate_remote_task_bundles({Json(1)})),
            "migration compute id is missing");

  // Plain http is refused whatever the build, even with a good copy installed.
  Json http = render;
  http["url"] = "http://localhost/compute/render/1.2.0/task-router.json";
  EXPECT_EQ(text(migration_candidate_remote_task_bundles({http})),
            "packaged resource downloads require HTTPS");

  // A second bundle that would take the run past 512 MiB fails before it is fetched.
  std::vector<migration_download::ComputeBundleFileIntegrity> declared;
  const std::string router = Json{{"scope", "big"}, {"tasks", {{"a/b", "tasks/f00.cjs"}}}}.dump();
  declared.push_back({"task-router.json", router.size(), crypto::sha256_hex(router)});
  // The size of the installed render bundle, router and script together. It is what pushes the sum
  // over the limit once the big bundle is added.
  const std::uint64_t first_total = 0 + [&] {
    std::uint64_t t = 0;
    for (const auto& [p, b] : bundle_files("render", 1)) t += b.size();
    return t;
  }();
  // The big bundle comes to 536,870,911 bytes with its router, one below 512 MiB, so it is
  // acceptable alone. Any first bundle of at least 2 bytes takes the sum past the limit, hence the
  // check that first_total is above 1.
  std::uint64_t rest = 536'870'912 - router.size() - 1;  // within one bundle's limit
  ASSERT_GT(first_total, 1u);
  // Splits the rest into files of at most 16 MiB, the limit for one file. That gives 31 full files
  // and a shorter last one, f00 to f31. Their hashes are placeholders, since none of these files
  // is served or fetched.
  for (int i = 0; rest > 0; ++i) {
    std::uint64_t size = std::min<std::uint64_t>(rest, 16'777'216);
    declared.push_back({fmt::format("tasks/f{:02}.cjs", i), size, std::string(64, 'a')});
    rest -= size;
  }
  Json listed = Json::array();
  for (const auto& f : declared)
    listed.push_back({{"path", f.path}, {"size", f.size}, {"sha256", f.sha256}});
  // The digest is computed from the declared list, so the record is consistent in itself and the
  // total size is left as the reason for refusal.
  Json big{
      {"id", "big"},
      {"version", "1.0.0"},
      {"url", storage.url("/compute/big/1.0.0/task-router.json")},
      {"metadata",
       {{"computeBundle",
         {{"schemaVersion", 1},
          {"digest", crypto::sha256_hex(migration_download::compute_bundle_digest_input(declared))},
          {"files", listed}}}}}};
  // The render bundle is already installed and needs no download, but its declared size still
  // counts towards the total.
  EXPECT_EQ(text(migration_candidate_remote_task_bundles({render, big})),
            "migration computes exceed the 512 MiB limit");
  EXPECT_EQ(storage.server.request_count(), requests);

  // An id folder or a task root that is a link.
  fs::rename(data.root() / "render", data.dir / "render-real");
  // The link leads to the complete, unchanged bundle, so its content gives no reason to refuse.
  // What counts is that the folder is a link, and the check after the call shows the link is left
  // in place.
  fs::create_symlink(data.dir / "render-real", data.root() / "render");
  EXPECT_EQ(text(migration_candidate_remote_task_bundles({render})),
            "compute cache directory is not regular");
  EXPECT_TRUE(fs::is_symlink(data.root() / "render"));
  fs::rename(data.root(), data.dir / "root-real");
  fs::create_symlink(data.dir / "root-real", data.root());
  EXPECT_EQ(text(migration_candidate_remote_task_bundles({render})),
            "compute cache directory is not regular");
}

// ---- the schema-2 archives of the bundle preparation ----

class BundlePreparation : public ::testing::Test {
 protected:
  // The active document is state shared by the whole process. It is cleared before each test so
  // that none sees a document activated earlier, and again afterwards so that none is left for
  // other suites.
  void SetUp() override { signature::reset_active_state_for_testing(); }
  void TearDown() override { signature::reset_active_state_for_testing(); }
};

// The smallest archive that holds together: a router with one task and the script that the task
// names.
std::string task_zip(const std::string& scope) {
  return test::build_zip(
      {{"task-router.json",
        Json{{"scope", scope}, {"tasks", {{"ppro/cut", "tasks/cut.cjs"}}}}.dump()},
       {"tasks/cut.cjs", "module.exports = () => 'cut';\n"}});
}

// Size and hash are taken from the archive itself and the record is then signed, so changing a
// field afterwards would invalidate the signature. The signer must be the one whose public key is
// in the active settings.
Json bundle_manifest(const test::resources::NodeSigner& signer, const std::string& url,
                     const std::string& scope, const std::string& version, const std::string& zip,
                     const std::string& min_app = "2.0.0") {
  Json m{{"url", url},
         {"version", version},
         {"target", "any"},
         {"architecture", "any"},
         {"size", zip.size()},
         {"sha256", crypto::sha256_hex(zip)},
         {"minAppVersion", min_app},
         {"scope", scope},
         {"bundleFormat", "task-router-zip-v1"}};
  return Json::parse(signer.sign(m));
}

// Signs the document around bundle records that are already signed, so those must be finished
// first. The host server entry completes the resources and is not downloaded by these tests, as
// their request counts show.
Json download_schema2_document(const test::resources::NodeSigner& signer,
                               const std::vector<Json>& bundles) {
  Json host{{"version", "1.0.0"},
            {"target", "macos-arm64"},
            {"architecture", "arm64"},
            {"url", "https://storage.kestro.example/host-server.zip"},
            {"size", 10},
            {"sha256", std::string(64, 'b')},
            {"minAppVersion", "1.0.0"}};
  Json document{{"schemaVersion", 2},
                {"id", "ar_2024-05-01_bundles"},
                {"resources", {{"hostServer", host}, {"computeTaskBundles", bundles}}}};
  return Json::parse(signer.sign(document));
}

TEST_F(BundlePreparation, NothingActiveIsRefused) {
  // Redirects the user data directory even though a refusal is expected, so the call cannot reach
  // the real one.
  DataRoot data;
  EXPECT_EQ(compute_prepare::prepare_compute_task_bundles().error(),
            ResourceError::Manifest("no verified App Resource document is available"));
}

// Counts requests to separate the two stages: an archive is downloaded only when the stored one
// does not verify, while unpacking happens on each run.
TEST_F(BundlePreparation, Schema2ArchivesAreVerifiedKeptAndUnpackedEveryRun) {
  test::resources::NodeSigner signer;
  ScopedSettings settings(test::resources::test_settings(signer.public_key()));
  Storage storage;
  DataRoot data;
  const std::string render_zip = task_zip("render");
  const std::string export_zip = task_zip("export");
  {
    std::lock_guard g(storage.mutex);
    storage.bytes["/bundles/render.zip"] = render_zip;
    storage.bytes["/bundles/export.zip"] = export_zip;
  }
  // Shows both accepted forms of a list entry: the bare manifest for render, and one wrapped in a
  // "manifest" member for export.
  Json document = download_schema2_document(
      signer,
      {bundle_manifest(signer, storage.url("/bundles/render.zip"), "render", "1.2.0+7", render_zip),
       Json{{"manifest", bundle_manifest(signer, storage.url("/bundles/export.zip"), "export",
                                         "2.0.0", export_zip)}}});
  // Must come before any preparation, which takes no argument and works from the active document.
  // The signature is checked against the key placed in the settings above.
  ASSERT_TRUE(signature::activate_core_v3_document(
      document, signature::AppResourceResolutionSource::Official));

  auto first = compute_prepare::prepare_compute_task_bundles();
  ASSERT_TRUE(first) << first.error().message();
  const fs::path root = data.root();
  EXPECT_EQ(first->task_root, root);
  // The records follow the order of the document, render before export, not the alphabet. In the
  // folder name the "+" of version 1.2.0+7 becomes "_", and the stored archive's name is changed
  // the same way.
  EXPECT_EQ(first->configs,
            Json::array(
                {Json{{"folderPath", (root / "render" / "1.2.0_7").string()}, {"scope", "render"}},
                 Json{{"folderPath", (root / "export" / "2.0.0").string()}, {"scope", "export"}}})
                .dump());
  EXPECT_EQ(test::read_file(root / ".archives" / "render-1.2.0_7.zip"), render_zip);
  EXPECT_TRUE(fs::is_regular_file(root / "render" / "1.2.0_7" / "tasks" / "cut.cjs"));
  EXPECT_EQ(storage.server.request_count(), 2u);

  // A verified archive is not fetched again, but the folder is unpacked again.
  fs::remove(root / "render" / "1.2.0_7" / "tasks" / "cut.cjs");
  ASSERT_TRUE(compute_prepare::prepare_compute_task_bundles());
  EXPECT_EQ(storage.server.request_count(), 2u);
  EXPECT_TRUE(fs::is_regular_file(root / "render" / "1.2.0_7" / "tasks" / "cut.cjs"));

  // A damaged archive is replaced by a fresh download.
  std::string damaged = render_zip;
  // Flipping one bit keeps the length, so a size check alone would still accept the archive.
  damaged[damaged.size() / 2] ^= 0x01;
  std::ofstream(root / ".archives" / "render-1.2.0_7.zip", std::ios::binary) << damaged;
  ASSERT_TRUE(compute_prepare::prepare_compute_task_bundles());
  // Only one request is added, from 2 to 3: the intact export archive is kept while render is
  // fetched again.
  EXPECT_EQ(storage.server.request_count(), 3u);
  EXPECT_EQ(test::read_file(root / ".archives" / "render-1.2.0_7.zip"), render_zip);
}

TEST_F(BundlePreparation, AppVersionWindowStopsTheRunBeforeTheArchiveIsTouched) {
  test::resources::NodeSigner signer;
  ScopedSettings settings(test::resources::test_settings(signer.public_key()));
  Storage storage;
  DataRoot data;
  const std::string zip = task_zip("later");
  {
    std::lock_guard g(storage.mutex);
    storage.bytes["/bundles/later.zip"] = zip;
  }
  // The minimum of 2.5.0 lies above the app version these settings give, whereas the default of
  // 2.0.0 used in the previous test is met. Archive, hash and signatures are all valid, which
  // leaves the version as the only obstacle.
  Json document = download_schema2_document(
      signer,
      {bundle_manifest(signer, storage.url("/bundles/later.zip"), "later", "1.0.0", zip, "2.5.0")});
  ASSERT_TRUE(signature::activate_core_v3_document(
      document, signature::AppResourceResolutionSource::Official));
  EXPECT_EQ(compute_prepare::prepare_compute_task_bundles().error(),
            ResourceError::Manifest("compute task bundle later requires app version >= 2.5.0"));
  EXPECT_EQ(storage.server.request_count(), 0u);
  EXPECT_FALSE(fs::exists(data.root() / ".archives" / "later-1.0.0.zip"));
}

TEST_F(BundlePreparation, ConfigurationTextIsCappedAtOneMebibyte) {
  // Pad the folder path so that one record is exactly 1 MiB, then one byte more.
  const std::string frame = config_of(fs::path(""), "s");
  std::string path(1'048'576 - frame.size(), 'p');
  auto exact = compute_prepare::task_bundle_config_text({{fs::path(path), "s"}}, "too large");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), 1'048'576u);
  // One more letter makes 1,048,577 bytes. The error carries the text passed in by the caller, so
  // each caller can name its own limit.
  EXPECT_EQ(
      compute_prepare::task_bundle_config_text({{fs::path(path + "p"), "s"}}, "too large").error(),
      ResourceError::Manifest("too large"));
  // A folder that is not UTF-8 is written with replacement characters.
  auto lossy = compute_prepare::task_bundle_config_text({{fs::path("/a\xff"), "s"}}, "x");
  ASSERT_TRUE(lossy);
  // The byte 0xff cannot occur in UTF-8 and is written as U+FFFD, the three bytes ef bf bd. The
  // call succeeds, but the text no longer names the original folder.
  EXPECT_EQ(*lossy, "[{\"folderPath\":\"/a\xef\xbf\xbd\",\"scope\":\"s\"}]");
}

}  // namespace
}  // namespace vessa::resources
