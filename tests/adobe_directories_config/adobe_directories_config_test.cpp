/*
 * Exercises the JSON document that records the detected Premiere Pro and After Effects extension
 * folders: parsing, saving, resolving, finalizing and failed writes. The fixture points HOME into
 * a temporary folder and creates both extension roots there, so detection has real directories to
 * find. Tests then place text in the config file or go through the save calls, and compare the
 * stored bytes, the parsed records or the error text. The failure test steers plain fake functions
 * through one global step number, so its writes run one at a time.
 */
#include "adobe_directories_config/adobe_directories_config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "adobe/paths.hpp"
#include "base/env.hpp"
#include "support/temp_dir.hpp"

namespace vessa::adobe_directories_config {
namespace {

namespace fs = std::filesystem;

// Member order matters: home and dir are built from temp, so temp has to be declared before them.
class Config : public ::testing::Test {
 protected:
  Config() {
    // Set before the lookups below, which derive both roots from HOME.
    env.set("HOME", home.string()).set("USERPROFILE", std::nullopt);
    ppro_root = adobe::paths::directory_paths(true).value().extension_root;
    aeft_root = adobe::paths::directory_paths(false).value().extension_root;
    // Only the two roots are made here; dir is left out, so the first save or finalize of a test
    // also has to cope with a missing folder.
    fs::create_directories(ppro_root);
    fs::create_directories(aeft_root);
  }
  // Folds both outcomes into one string so that a table row can expect either; the prefix keeps an
  // error apart from document text.
  std::string shown(const Result<AdobeDirectoriesConfig>& config) {
    return config ? serialize(*config) : "error " + config.error();
  }
  std::string file() const { return test::read_file(dir / std::string(kFileName)); }
  // Lists whatever is in dir, so a leftover temporary file would show up beside the config.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename());
    return out;
  }

  test::TempDir temp;
  fs::path home = temp / "home";
  fs::path dir = temp / "user";
  base::env::ScopedOverride env;
  fs::path ppro_root, aeft_root;
};

TEST_F(Config, Documents) {
  const std::string record = R"({"path":"/p","source":"native_detected","verified":true})";
  const std::string empty =
      R"({"schemaVersion":1,"premiereCep":null,"afterEffectsMediaCore":null})";
  const std::string malformed = "error Adobe directories config is malformed or unsupported";
  // Absent records read as null and surrounding whitespace is accepted, but unknown keys, repeated
  // keys, missing record fields and wrong types are refused. Version 2 gets its own message, while
  // -1 and the string "1" count as malformed.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {R"({"schemaVersion":1})", empty},
      {" {\"schemaVersion\":1}\r\n\t ", empty},
      {R"({"schemaVersion":1,"premiereCep":)" + record + "}",
       R"({"schemaVersion":1,"premiereCep":)" + record + R"(,"afterEffectsMediaCore":null})"},
      {R"({"schemaVersion":2})", "error Adobe directories config uses an unsupported version"},
      {"", malformed},
      {"{}", malformed},
      {"[]", malformed},
      {R"({"schemaVersion":1,"extra":1})", malformed},
      {R"({"schemaVersion":1,"schemaVersion":1})", malformed},
      {R"({"schemaVersion":"1"})", malformed},
      {R"({"schemaVersion":-1})", malformed},
      {R"({"schemaVersion":1} x)", malformed},
      {R"({"schemaVersion":1,"premiereCep":{"path":"/p","source":"native_detected","verified":"true"}})",
       malformed},
      {R"({"schemaVersion":1,"premiereCep":{"path":"/p","source":"user","verified":true}})",
       malformed},
      {R"({"schemaVersion":1,"premiereCep":{"path":"/p","source":"native_detected"}})", malformed},
      {R"({"schemaVersion":1,"premiereCep":{"path":"/p","path":"/q","source":"native_detected","verified":true}})",
       malformed},
      {R"({"schemaVersion":1,"premiereCep":{"path":"/p","source":"native_detected","verified":true,"x":1}})",
       malformed},
  };
  for (const auto& [text, answer] : rows) {
    temp.write("user/" + std::string(kFileName), text);
    EXPECT_EQ(shown(read(dir)), answer) << text;
  }

  // The size limit is inclusive. Trailing spaces are valid, so the two files differ only in
  // length: exactly kMaxBytes still parses, and one byte more is refused.
  const std::string padded = R"({"schemaVersion":1})";
  temp.write("user/" + std::string(kFileName),
             padded + std::string(kMaxBytes - padded.size(), ' '));
  EXPECT_EQ(shown(read(dir)), empty);
  temp.write("user/" + std::string(kFileName),
             padded + std::string(kMaxBytes + 1 - padded.size(), ' '));
  EXPECT_EQ(shown(read(dir)), "error Adobe directories config must be a bounded regular file");

  // A missing file reads as an empty config, whereas require_present_at below reports it as an
  // error.
  fs::remove(dir / std::string(kFileName));
  EXPECT_EQ(shown(read(dir)), empty);
  // The link's target is a valid document, so the refusal comes from the link and not from the
  // content.
  temp.write("elsewhere.json", R"({"schemaVersion":1})");
  fs::create_symlink(temp / "elsewhere.json", dir / std::string(kFileName));
  EXPECT_EQ(shown(read(dir)), "error Adobe directories config must be a bounded regular file");
  EXPECT_EQ(require_present_at(dir).error(),
            "Adobe directories config must be a bounded regular file");
  fs::remove(dir / std::string(kFileName));
  EXPECT_EQ(require_present_at(dir).error(), "Adobe directories config is missing");
}

TEST_F(Config, SavesKeepBothRecordsAndResolve) {
  // The fixture does not set KESTRO_USER_DATA_DIR, so this expects the test process to start
  // without it.
  EXPECT_EQ(save_detected("ppro").error(), "Kestro user-data directory is unavailable");
  env.set("KESTRO_USER_DATA_DIR", dir.string());
  EXPECT_EQ(save_detected("PPRO").error(), "Adobe directory host must be ppro or aeft");
  EXPECT_TRUE(save_detected("ppro"));
  EXPECT_EQ(file(),
            R"({"schemaVersion":1,"premiereCep":{"path":")" + ppro_root.string() +
                R"(","source":"native_detected","verified":true},"afterEffectsMediaCore":null})");

  // Many saves of both hosts at once: each read-modify-write sees the other's record.
  fs::remove(dir / std::string(kFileName));
  std::vector<std::thread> savers;
  savers.reserve(8);
  // Even threads save ppro and odd ones aeft, which makes 40 saves for each host. A save that
  // wrote back a stale read could drop the other host's record.
  for (int i = 0; i < 8; ++i) {
    savers.emplace_back([i] {
      for (int n = 0; n < 10; ++n) EXPECT_TRUE(save_detected(i % 2 == 0 ? "ppro" : "aeft"));
    });
  }
  for (auto& saver : savers) saver.join();
  auto config = read(dir).value();
  EXPECT_EQ(config.premiere_cep, (AdobeDirectoryRecord{ppro_root.string(), true}));
  EXPECT_EQ(config.after_effects_media_core, (AdobeDirectoryRecord{aeft_root.string(), true}));
  // Neither a lock file nor a temporary file may stay in the folder after the saves.
  EXPECT_EQ(names(), std::vector<std::string>{std::string(kFileName)});

  // Path equality counts a trailing slash as an extra empty element, so this also shows that the
  // caller's spelling comes back, not the recorded one.
  EXPECT_EQ(resolve_verified_at(dir, "ppro", ppro_root.string() + "/").value(),
            fs::path(ppro_root.string() + "/"));
  // No folder of this name was created, yet the answer is a mismatch and not a missing directory.
  EXPECT_EQ(resolve_verified_at(dir, "ppro", ppro_root.parent_path() / "." / "EXTENSIONS").error(),
            "Adobe directory record is stale or does not match the native destination");
  // The aeft record is still in the file and marked verified; resolving looks at the disk again
  // and does not rely on that flag.
  fs::remove_all(aeft_root);
  EXPECT_EQ(resolve_verified_at(dir, "aeft", aeft_root).error(),
            "Adobe directory is unavailable: No such file or directory (os error 2)");
  EXPECT_EQ(save_detected("aeft").error(),
            "Adobe directory is unavailable: No such file or directory (os error 2)");
  // The link leads to a real directory and is refused all the same.
  fs::create_symlink(ppro_root, aeft_root);
  EXPECT_EQ(save_detected("aeft").error(), "Adobe directory must be a regular directory");
}

// The two flags say whether Premiere Pro and After Effects were found; a host that is flagged must
// already have a record.
TEST_F(Config, FinalizeWritesOnlyWhereNothingIsFound) {
  const std::string empty =
      R"({"schemaVersion":1,"premiereCep":null,"afterEffectsMediaCore":null})";
  EXPECT_TRUE(finalize_at(dir, false, false));
  EXPECT_EQ(file(), empty);
  fs::remove(dir / std::string(kFileName));
  // The call fails, but the empty document has been written by then, as the next check shows.
  EXPECT_EQ(finalize_at(dir, true, false).error(), "Premiere Pro directory evidence is missing");
  EXPECT_EQ(file(), empty);
  EXPECT_TRUE(save_detected_at(dir, "aeft"));
  EXPECT_TRUE(finalize_at(dir, false, true));
  EXPECT_EQ(finalize_at(dir, true, true).error(), "Premiere Pro directory evidence is missing");

  // A file that cannot be inspected (a link that loops) is reported, never replaced.
  fs::remove(dir / std::string(kFileName));
  // The target is relative and names the link itself, so following it ends in ELOOP, which is 40
  // on Linux.
  fs::create_symlink(kFileName, dir / std::string(kFileName));
  EXPECT_EQ(finalize_at(dir, false, false).error(),
            "cannot inspect Adobe directories config: Too many levels of symbolic links (os error "
            "40)");
  EXPECT_TRUE(fs::is_symlink(dir / std::string(kFileName)));
}

// Each step of a write fails in turn; the previous document stays byte for byte and no
// temporary file is left.
int failing_at = 0;  // the step that fails: 1 create, 2 write, 3 close, 4 flush, 5 rename
// The fakes fail as the system calls do, with -1 and errno, because the error texts checked below
// are made from errno. With failing_at at 0 each one passes through to the real operation.
int fake_open(const char* path, int flags, unsigned mode) {
  if (failing_at == 1) {
    errno = EACCES;
    return -1;
  }
  return ::open(path, flags, mode);  // NOLINT(cppcoreguidelines-pro-type-vararg)
}
long fake_write(int fd, const void* data, unsigned long size) {
  if (failing_at == 2) {
    errno = ENOSPC;
    return -1;
  }
  return ::write(fd, data, size);
}
// The descriptor is really closed before the failure is reported, so the simulated error leaks
// nothing.
int fake_close(int fd) {
  ::close(fd);
  if (failing_at == 3) {
    errno = EIO;
    return -1;
  }
  return 0;
}
int fake_flush(int fd) {
  if (failing_at == 4) {
    errno = EIO;
    return -1;
  }
  return ::fsync(fd);
}
int fake_rename(const char* from, const char* to) {
  if (failing_at == 5) {
    errno = EXDEV;
    return -1;
  }
  return filesystem::system_file_ops().rename(from, to);
}

TEST_F(Config, AFailedWriteLeavesTheOldDocument) {
  EXPECT_TRUE(save_detected_at(dir, "ppro"));
  const auto before = file();
  // Starts from the system operations and swaps only flush and rename, so the rest of the
  // replacement runs for real.
  filesystem::FileOps replace = filesystem::system_file_ops();
  replace.full_flush = fake_flush;
  replace.rename = fake_rename;
  const WriteOps ops{fake_open, fake_write, fake_close, &replace};
  // Holds only the aeft record while the file on disk holds only ppro, so a replaced document
  // could not pass for the old one.
  AdobeDirectoriesConfig changed;
  changed.after_effects_media_core = AdobeDirectoryRecord{aeft_root.string(), true};
  // Indexed by failing_at - 1. The first three steps share the staging message; for flush and
  // rename only a fragment is matched, such as 18 for EXDEV.
  const char* texts[] = {
      "cannot stage Adobe directories config: Permission denied (os error 13)",
      "cannot stage Adobe directories config: No space left on device (os error 28)",
      "cannot stage Adobe directories config: Input/output error (os error 5)",
      "failed to flush",
      "(os error 18)",
  };
  for (failing_at = 1; failing_at <= 5; ++failing_at) {
    auto written = write_with(ops, dir, changed);
    ASSERT_FALSE(written) << failing_at;
    EXPECT_NE(written.error().find(texts[failing_at - 1]), std::string::npos) << written.error();
    EXPECT_EQ(file(), before) << failing_at;
    EXPECT_EQ(names(), std::vector<std::string>{std::string(kFileName)}) << failing_at;
  }
  // The same operations and document now succeed, so the failures above came from the chosen step.
  // The result equals changed exactly: write_with replaces the document and does not merge in the
  // old ppro record.
  failing_at = 0;
  EXPECT_TRUE(write_with(ops, dir, changed));
  EXPECT_EQ(read(dir).value(), changed);

  AdobeDirectoriesConfig huge;
  // The path alone is kMaxBytes + 1 characters, so the serialized document must be over the limit.
  // The read afterwards shows that the refusal left the stored document in place.
  huge.premiere_cep = AdobeDirectoryRecord{"/" + std::string(kMaxBytes, 'a'), true};
  EXPECT_EQ(write(dir, huge).error(), "Adobe directories config exceeds 32 KiB");
  EXPECT_EQ(read(dir).value(), changed);
}

}  // namespace
}  // namespace vessa::adobe_directories_config
