#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base/env.hpp"
#include "support/temp_dir.hpp"
#include "system_tools/system_tools.hpp"

namespace vessa::macos_install::test_tools {

// Stand-ins for codesign, ditto and open, driven by files in a control folder:
//  codesign reads a bundle's signing details from <bundle>/Contents/signature and fails the
//    verification when <bundle>/Contents/verify-fail exists, or when the bundle is the
//    installed target and carries Contents/fail-when-installed;
//  ditto copies the source's contents into the destination; control files make it fail, drop
//    the copy's signature, mark the copy to fail once installed, or plant another
//    application at the target while it copies;
//  open records its arguments and fails when the control file open-fail exists.
class FakeTools {
 public:
  explicit FakeTools(const ::vessa::test::TempDir& dir) : control_(dir.path() / "control") {
    std::filesystem::create_directories(control_);
    auto tool = [&](const char* name, const std::string& body) {
      return dir.write("tools/" + std::string(name), "#!/bin/sh\n" + body,
                       std::filesystem::perms::owner_all);
    };
    system_tools::Paths paths;
    paths.codesign = tool("codesign", R"SH(
if [ "$1" = "--verify" ]; then b="$5"
  if [ -f "$b/Contents/verify-fail" ]; then cat "$b/Contents/verify-fail" >&2; exit 1; fi
  if [ -f "$b/Contents/fail-when-installed" ] && [ "$b" = "$FAKE_TARGET" ]; then
    echo "$b: a sealed resource is missing or invalid" >&2; exit 1; fi
  exit 0
fi
if [ "$1" = "--display" ]; then b="$3"
  if [ ! -f "$b/Contents/signature" ]; then echo "$b: code object is not signed at all" >&2; exit 1; fi
  printf 'Executable=%s/Contents/MacOS/Kestro Vessa\n' "$b" >&2
  cat "$b/Contents/signature" >&2
  exit 0
fi
exit 64
)SH");
    paths.ditto = tool("ditto", R"SH(
c="$FAKE_CONTROL"
if [ -f "$c/ditto-fail" ]; then echo "ditto: No space left on device" >&2; exit 1; fi
cp -a "$5/." "$6/" || exit 1
if [ -f "$c/ditto-drop-signature" ]; then rm "$6/Contents/signature"; fi
if [ -f "$c/ditto-mark-installed-fail" ]; then : > "$6/Contents/fail-when-installed"; fi
if [ -f "$c/ditto-plant-other" ]; then cp -a "$(cat "$c/ditto-plant-other")" "$FAKE_TARGET"; fi
exit 0
)SH");
    paths.open = tool("open", R"SH(
for a in "$@"; do printf '%s\n' "$a"; done > "$FAKE_CONTROL/open-args"
if [ -f "$FAKE_CONTROL/open-fail" ]; then exit 3; fi
exit 0
)SH");
    paths_.emplace(paths);
    env_.set("FAKE_CONTROL", control_.string());
  }

  void target(const std::filesystem::path& target) { env_.set("FAKE_TARGET", target.string()); }
  void set(const std::string& name, const std::string& content = "") const {
    std::ofstream(control_ / name, std::ios::binary) << content;
  }
  const std::filesystem::path& control() const { return control_; }

 private:
  std::filesystem::path control_;
  std::optional<system_tools::ScopedPaths> paths_;
  base::env::ScopedOverride env_;
};

}  // namespace vessa::macos_install::test_tools
