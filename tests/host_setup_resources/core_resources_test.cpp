// The Core media resources: the manifest's reading and writing, and a preparation that installs
// exactly what is missing or outdated.
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_setup_resources/core_resources.hpp"
#include "host_setup_resources/world.hpp"
#include "support/zip_builder.hpp"

namespace vessa::host_setup_resources::core_resources {
namespace {

namespace fs = std::filesystem;
using test_world::Json;
using test_world::read;
using test_world::World;
using test_world::write;

constexpr const char* kNotRegular =
    "Core resource manifest must be a regular non-symbolic-link file";

// Names of the set-aside copies in a folder, matched against the whole file name: digits, then 32
// lowercase hex characters. A live manifest.json or a copy named any other way is left out, so the
// counts below also check the naming.
std::vector<std::string> corrupt_copies(const fs::path& folder) {
  std::vector<std::string> names;
  const std::regex pattern("manifest\\.corrupt-[0-9]+-[0-9a-f]{32}\\.json");
  if (!fs::exists(folder)) return names;
  for (const auto& e : fs::directory_iterator(folder)) {
    std::string name = e.path().filename().string();
    if (std::regex_match(name, pattern)) names.push_back(name);
  }
  return names;
}

// Turns either outcome of a read into one string, so a table row can expect an error or a manifest
// in the same field.
std::string describe(const Result<CoreManifest>& r) {
  if (!r) return "error: " + r.error();
  Json object = Json::object();
  for (const auto& [k, v] : *r) object[k] = v;
  return object.dump();
}

TEST(CoreManifest, ReadingMovesDamagedFilesAside) {
  struct Row {
    std::string label;
    std::function<void(const fs::path&)> make;
    std::string want;
    // True when the damaged file must be renamed to a corrupt copy; a refused link or folder stays
    // in place and answers an error instead.
    bool moved_aside;
  };
  // Damage that is moved aside reads as an empty manifest, not as an error. The too large row
  // holds valid JSON of 65,544 bytes (6 before the value, 65,536 in it, 2 after), so only its size
  // can condemn it.
  const std::vector<Row> rows = {
      {"missing", [](const fs::path&) {}, "{}", false},
      {"valid, foreign members kept",
       [](const fs::path& p) { write(p, R"({"ffmpeg":"6","aeft-main-extension":{"x":[1]}})"); },
       R"({"aeft-main-extension":{"x":[1]},"ffmpeg":"6"})", false},
      {"array", [](const fs::path& p) { write(p, "[]"); }, "{}", true},
      {"number", [](const fs::path& p) { write(p, "7"); }, "{}", true},
      {"not JSON", [](const fs::path& p) { write(p, "{\"a\":"); }, "{}", true},
      {"too large",
       [](const fs::path& p) { write(p, "{\"a\":\"" + std::string(65'536, 'x') + "\"}"); }, "{}",
       true},
      {"link",
       [](const fs::path& p) {
         // The target is a valid manifest, so the refusal can only come from the link itself.
         write(p.parent_path() / "real.json", "{}");
         fs::create_symlink("real.json", p);
       },
       std::string("error: ") + kNotRegular, false},
      {"folder", [](const fs::path& p) { fs::create_directories(p); },
       std::string("error: ") + kNotRegular, false},
  };
  for (const auto& row : rows) {
    // A world for each row, so a corrupt copy left by one row is not counted in the next.
    World w;
    const fs::path path = w.manifest_path();
    fs::create_directories(path.parent_path());
    row.make(path);
    EXPECT_EQ(describe(read_core_manifest_from(path)), row.want) << row.label;
    auto copies = corrupt_copies(path.parent_path());
    ASSERT_EQ(copies.size(), row.moved_aside ? 1u : 0u) << row.label;
    if (row.moved_aside) {
      struct stat st {};
      ASSERT_EQ(::stat((path.parent_path() / copies[0]).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u) << row.label;
      EXPECT_FALSE(fs::exists(path)) << row.label;
    } else if (row.label != "missing") {
      EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << row.label;  // left where it is
    }
  }
}

TEST(CoreManifest, WritingIsPrettySortedAndBounded) {
  World w;
  const fs::path path = w.manifest_path();
  ASSERT_TRUE(write_core_manifest_to(path, {}));
  EXPECT_EQ(read(path), "{}");
  CoreManifest manifest{{"wav-epr", "1"}, {"ffmpeg", "6.1"}, {"other", Json{{"n", 2}}}};
  ASSERT_TRUE(write_core_manifest_to(path, manifest));
  EXPECT_EQ(
      read(path),
      "{\n  \"ffmpeg\": \"6.1\",\n  \"other\": {\n    \"n\": 2\n  },\n  \"wav-epr\": \"1\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // One entry in the folder: after two writes the manifest is there and no temporary file is left
  // beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);

  // 65,536 bytes of pretty text is the most a manifest may hold.
  const std::size_t frame = std::string("{\n  \"a\": \"\"\n}").size();
  // The frame is 13 bytes, so 65,523 letters make exactly 65,536 and are accepted; one more letter
  // makes 65,537 and is refused.
  ASSERT_TRUE(write_core_manifest_to(path, {{"a", std::string(65'536 - frame, 'x')}}));
  EXPECT_EQ(fs::file_size(path), 65'536u);
  EXPECT_EQ(write_core_manifest_to(path, {{"a", std::string(65'537 - frame, 'x')}}).error(),
            "Core resource manifest exceeds the 64 KiB limit");
  // Still the size of the accepted write: a refused one leaves the old file in place.
  EXPECT_EQ(fs::file_size(path), 65'536u);

  EXPECT_EQ(write_core_manifest_to("manifest.json", {}).error(),
            "Core resource manifest has no parent");
  // The link leads to a real folder and is refused all the same: the parent is judged without
  // following links.
  fs::create_directories(w.base / "real");
  fs::create_symlink(w.base / "real", w.base / "linked");
  EXPECT_EQ(write_core_manifest_to(w.base / "linked" / "manifest.json", {}).error(),
            "Core resource root must be a regular non-symbolic-link directory");
  fs::create_directories(w.base / "dir" / "manifest.json");
  EXPECT_EQ(write_core_manifest_to(w.base / "dir" / "manifest.json", {}).error(), kNotRegular);
  EXPECT_EQ(std::distance(fs::directory_iterator(w.base / "dir"), fs::directory_iterator()), 1);
}

// A world whose catalog offers the three Core resources. A test that changes a slot calls
// activate() again before prepare().
struct CoreWorld : World {
  CoreWorld() {
    add_core_tools();
    activate();
  }
  Status prepare() { return prepare_core_resources(setup_root() / "core"); }
  std::string manifest() { return describe(read_core_manifest_from(manifest_path())); }
  std::size_t downloads() const { return core_downloads(); }
};

TEST(CoreResources, PreparationInstallsWhatIsNotCurrent) {
  CoreWorld w;
  write(w.manifest_path(), R"({"aeft-main-extension":"9"})");
  ASSERT_TRUE(w.prepare());
  EXPECT_EQ(read(w.resources_folder() / "ffmpeg" / "ffmpeg"), "ffmpeg binary");
  EXPECT_EQ(read(w.resources_folder() / "ffprobe" / "ffprobe"), "ffprobe binary");
  EXPECT_EQ(read(w.resources_folder() / "io.kestro.main-manager/wav-epr/WAV_48_kHz_16_bits.epr"),
            "preset bytes");
  EXPECT_EQ(w.manifest(),
            R"({"aeft-main-extension":"9","ffmpeg":"6.1","ffprobe":"6.1","wav-epr":"2"})");
  EXPECT_EQ(w.downloads(), 3u);

  ASSERT_TRUE(w.prepare());  // everything current: no network at all
  EXPECT_EQ(w.downloads(), 3u);

  // A version held as a number, and an installed file replaced by a link, are not current.
  ASSERT_TRUE(write_core_manifest_to(w.manifest_path(),
                                     {{"ffmpeg", 6.1}, {"ffprobe", "6.1"}, {"wav-epr", "2"}}));
  const fs::path probe = w.resources_folder() / "ffprobe" / "ffprobe";
  // The copy has the same bytes, and the manifest holds the right ffprobe version, so being a link
  // is the only thing that makes ffprobe outdated. ffmpeg is fetched again for its numeric
  // version, and wav-epr, current in both respects, is not.
  fs::copy_file(probe, w.base / "probe-copy");
  fs::remove(probe);
  fs::create_symlink(w.base / "probe-copy", probe);
  ASSERT_TRUE(w.prepare());
  EXPECT_EQ(w.requests_of("/ffmpeg.zip"), 2u);
  EXPECT_EQ(w.requests_of("/ffprobe.zip"), 2u);
  EXPECT_EQ(w.requests_of("/wav.epr"), 1u);
  EXPECT_FALSE(fs::is_symlink(probe));
  EXPECT_EQ(w.manifest(), R"({"ffmpeg":"6.1","ffprobe":"6.1","wav-epr":"2"})");

  // A damaged manifest is moved aside and everything comes again.
  write(w.manifest_path(), "[1]");
  ASSERT_TRUE(w.prepare());
  // Three at first, two for ffmpeg and ffprobe, and three after the damage: 3 + 2 + 3 = 8.
  EXPECT_EQ(w.downloads(), 8u);
  EXPECT_EQ(corrupt_copies(w.resources_folder()).size(), 1u);

  fs::remove(w.manifest_path());
  // Nothing in the test creates the target, so a check that follows links would take the manifest
  // for missing and go on; the link itself must be found and refused.
  fs::create_symlink(w.base / "elsewhere.json", w.manifest_path());
  EXPECT_EQ(w.prepare().error(), kNotRegular);
  EXPECT_TRUE(fs::is_symlink(w.manifest_path()));
}

TEST(CoreResources, FailuresKeepWhatWasInstalledBefore) {
  CoreWorld w;
  // ffmpeg can still be fetched while ffprobe points at a path the server does not serve, which
  // makes the run fail in the middle.
  w.slot("app:resource:ffprobe.darwin.x64", w.url("/gone.zip"), "6.1",
         World::tool("ffprobe", "darwin", "x64"));
  w.activate();
  auto failed = w.prepare();
  ASSERT_FALSE(failed);
  // rfind from position 0 matches only at the start, so this is a prefix test that leaves the rest
  // of the message open.
  EXPECT_EQ(failed.error().rfind("resource download failed: ", 0), 0u) << failed.error();
  // ffmpeg is recorded although the run failed, so the manifest is not held back until the end.
  // wav-epr is absent because the run stops at the first failure.
  EXPECT_EQ(w.manifest(), R"({"ffmpeg":"6.1"})");
  EXPECT_TRUE(fs::exists(w.resources_folder() / "ffmpeg" / "ffmpeg"));

  w.slot("app:resource:ffprobe.darwin.x64", w.ffprobe, "6.1",
         World::tool("ffprobe", "darwin", "x64"));
  w.activate();
  ASSERT_TRUE(w.prepare());
  EXPECT_EQ(w.requests_of("/ffmpeg.zip"), 1u);  // recorded before the failure: skipped now

  // ffmpeg only for arm64: refused before anything is fetched.
  test::resources::slots(w.document).erase("app:resource:ffmpeg.darwin.x64");
  w.slot("app:resource:ffmpeg.darwin.arm64", w.ffmpeg, "7",
         World::tool("ffmpeg", "darwin", "arm64"));
  w.activate();
  const std::size_t before = w.downloads();
  EXPECT_EQ(w.prepare().error(), "ffmpeg resource is unavailable for this platform");
  EXPECT_EQ(w.downloads(), before);

  // An archive without the file the resource must install is refused by the install.
  w.slot("app:resource:ffmpeg.darwin.x64", w.serve("/wrong.zip", test::build_zip({{"other", "x"}})),
         "8", World::tool("ffmpeg", "darwin", "x64"));
  w.activate();
  EXPECT_FALSE(w.prepare());
  // The manifest still says 6.1, so a later run would see ffmpeg as outdated and try again, and
  // the old binary stays in place until then.
  EXPECT_EQ(w.manifest(), R"({"ffmpeg":"6.1","ffprobe":"6.1","wav-epr":"2"})");
  EXPECT_EQ(read(w.resources_folder() / "ffmpeg" / "ffmpeg"), "ffmpeg binary");
}

}  // namespace
}  // namespace vessa::host_setup_resources::core_resources
